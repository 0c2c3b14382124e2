#pragma once
// The LAN side of the program: the device identity, a small SQLite store (history, offers,
// known devices, outbox), discovery by UDP broadcast, signed challenge-bound sessions over
// TLS, and the outbox with its delivery loop.
//
// One engine per running program. It must be owned by a std::shared_ptr (start() needs
// that): the session threads and the delivery thread keep it alive until they end, so
// dropping the last outside reference never pulls the engine from under a running thread.
// Call close() when done; the threads then end on their own.
//
// Nothing is broadcast, accepted or delivered until `active` is set. All methods may be
// called from any thread; send, offer, download, request and flush_queue block on network
// and disk work and belong on worker threads.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "elmavor/core/event_queue.h"
#include "elmavor/core/openssl.h"
#include "elmavor/core/stop_signal.h"
#include "elmavor/lan/constants.h"
#include "elmavor/lan/framing.h"
#include "elmavor/lan/known_certificates.h"
#include "elmavor/lan/store.h"

namespace elmavor::platform {
class Socket;
}
namespace elmavor::net {
class TlsServerContext;
}

namespace elmavor::lan {

// progress(done, total): called after each chunk of a copy, hash or download.
using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

// One entry of the peer table: a device heard by announcement (or loaded from the store).
struct Peer {
    std::string id;       // device id
    std::string name;     // device name from its last accepted announcement
    std::string ip;       // source address of that announcement
    int port = 0;         // its announced TCP port
    double seen = 0;      // time of that announcement; 0 when loaded from the store
    bool online = false;  // set by list_peers only: heard less than ONLINE_WINDOW ago
};

// {"id", "name", "ip", "port", "seen", "online"}
void to_json(nlohmann::json& out, const Peer& peer);

class Engine : public std::enable_shared_from_this<Engine> {
public:
    // Seconds since the epoch, with a fraction. Replaceable for tests.
    using Clock = std::function<double()>;

    // Builds the engine in `app_home`/"lan": identity, TLS server context, store schema and
    // the peer table from the store (the PEER_LIMIT + 1 devices heard last, all offline). An empty
    // `name` means the host name; either is cut to NAME_LIMIT characters. Opens no socket. Fails
    // when the identity cannot be loaded or made or the store cannot be opened. The engine and its
    // threads share `events` with whoever reads it, so it lives as long as either needs it.
    Engine(const std::filesystem::path& app_home, std::shared_ptr<EventQueue> events,
           const std::string& name = {}, int tcp_port = TCP_PORT, int udp_port = UDP_PORT);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Binds the TCP listener (0.0.0.0:port; port 0 picks a free one, read back into port())
    // and the UDP discovery socket (0.0.0.0:udp_port), then starts the accept, discovery,
    // broadcast and delivery threads. A port that cannot be bound fails with a
    // ConnectionError carrying the system's message, and no socket stays open.
    void start();
    // Stops everything: clears `active`, ends the loops and closes both sockets. Sessions
    // already running finish on their own. Safe to call more than once, or without start.
    void close();

    // LAN mode on or off. Written by the application, read by every LAN thread.
    std::atomic<bool> active{false};

    const std::string& id() const noexcept { return id_; }
    const std::string& name() const noexcept { return name_; }
    const std::string& pem() const noexcept { return pem_; }
    const std::filesystem::path& home() const noexcept { return home_; }
    // The TCP port; after start(), the port actually bound.
    int port() const noexcept { return port_.load(); }
    int udp_port() const noexcept { return udp_port_; }

    // ---- store ----

    // What a store operation's commit promises. `synced`: on disk before db returns, so
    // nothing a caller or a peer was told is kept can be lost to a power cut. `unsynced`:
    // kept across a crash of the program, and on disk with the next synced commit (the
    // store's log is written in order); only for rows whose loss after a power cut costs
    // nothing but a repeat (a delivery acknowledged again, an offers row queued right after).
    enum class Commit { synced, unsynced };

    // Runs `operation(Database&)` as one transaction on the engine's connection to
    // "history.db" (write-ahead log, 15 s busy time-out for other connections): committed
    // when it returns, rolled back when it throws (the failure passes on, and the next
    // operation opens the file afresh). The engine's threads take turns on the connection.
    // Returns what the operation returns.
    template <class Operation>
    decltype(auto) db(Operation&& operation, Commit commit = Commit::synced) {
        std::lock_guard guard(store_lock_);
        try {
            Database& connection = store(commit);
            Transaction transaction(connection);
            if constexpr (std::is_void_v<decltype(operation(connection))>) {
                operation(connection);
                transaction.commit();
            } else {
                decltype(auto) result = operation(connection);
                transaction.commit();
                return result;
            }
        } catch (...) {
            store_.reset();
            throw;
        }
    }

    // Every stored message record, in the order first stored.
    std::vector<nlohmann::json> history();
    // Stores a received record unless its "nonce" is stored already; only a new row puts a
    // "lan-message" event with the record on the event queue, after the commit. The commit
    // is synced (the sender forgets what was acknowledged) except for a folder's part offer:
    // nothing fetches a part but through the folder's index, whose synced commit puts the
    // parts before it on disk too.
    void record(const nlohmann::json& m);

    // ---- discovery ----

    // Copies of the peer table's entries in table order (store entries first), with
    // "online" set; only the online ones unless include_offline.
    std::vector<Peer> list_peers(bool include_offline = false) const;
    // The entry of device `fid`; InvalidValue "LAN recipient is offline" when unknown or
    // not heard for more than ONLINE_WINDOW.
    Peer peer(const std::string& fid) const;
    // Handles one received datagram from `address` (dotted IPv4); drops anything that is
    // not an acceptable announcement. The entry is always brought up to date; the device's
    // store row only when its name, address or port changed or DEVICE_ROW_INTERVAL passed
    // since it was last written, so a flood of announcements costs no flood of commits.
    // Never fails.
    void announce(std::string_view raw, const std::string& address);
    // The canonical bytes of this device's announcement.
    std::string announcement() const;

    // ---- sessions ----

    // Runs one session as requester: checks the receiver's certificate against peer.id,
    // answers its challenge with a signed request and returns the reply. With `download`
    // set, the file that follows the reply is saved there (atomically, digest checked),
    // calling progress(received, max(total, 1)) after each chunk. `sync` as for download().
    nlohmann::json request(const Peer& peer, const std::string& action,
                           const nlohmann::json& payload,
                           const std::optional<std::filesystem::path>& download = std::nullopt,
                           const Progress& progress = {}, bool sync = true);
    // The receiver's half of a session after its hello went out with `challenge`: reads
    // the signed request from `stream`, checks it and serves it. A refusal raises an
    // InvalidValue carrying its reason; the caller closes the stream without a reply.
    void serve(ByteStream& stream, const std::string& challenge);

    // ---- outbox ----

    // Queues a chat message to the common room ("*") or one device id, under the caller's
    // nonce, a UUID (reuse it on a retry of the same text to the same target), and runs a
    // delivery pass. Returns {"queued": whether some target still has to be reached}.
    // Refuses, storing nothing, what no receiver would take.
    nlohmann::json send(const std::string& target, const std::string& text,
                        const std::string& nonce);
    // How queue() takes up what it stores. `now`: a synced commit, then a delivery pass on
    // the caller's thread. `leading`: for a run of offers that only matter once a last one
    // is queued `now` (a folder's parts before its index). Their commits stay unsynced, as
    // the last one's synced commit puts them on disk, and the delivery thread takes them up
    // while the caller goes on with the next one; rows go out in the order queued all the
    // same, the last one after them.
    enum class Queueing { now, leading };

    // Offers one file to one device: copied into the outbox unless it lies there already,
    // hashed, recorded and queued. A non-empty `name` replaces the file's own name in the
    // offer. Returns the queue result with "file_id", "sha" and "size". Refuses, before
    // copying, a name that no receiver would take.
    nlohmann::json offer(const std::filesystem::path& path, const std::string& target,
                         const Progress& progress = {}, const std::string& name = {},
                         Queueing queueing = Queueing::now);
    // Fetches the file of a received offer record from its sender into `destination`,
    // flushed to disk before it takes that name. Without `sync` the flush is left to the
    // caller: a folder whose files are all put on disk before the folder takes its name.
    nlohmann::json download(const nlohmann::json& message, const std::filesystem::path& destination,
                            const Progress& progress = {}, bool sync = true);
    // Stores `m` (as "queued") and one pending row per target holding `payload`, puts a
    // "lan-message" event with m, runs a delivery pass and returns {"queued": bool}.
    nlohmann::json queue(nlohmann::json m, const std::vector<Peer>& targets,
                         const nlohmann::json& payload, Queueing queueing = Queueing::now);
    // One delivery pass over at most PASS_ROWS pending rows of devices online now, oldest
    // first; returns at once when another pass runs. Undeliverable rows, and the rows of
    // devices that are away, stay for a later pass.
    void flush_queue();

    // Replaces the clock used for "seen" and the online rule. Call before start().
    void set_clock(Clock clock);

private:
    double now() const { return clock_(); }
    // The open store connection (opened when there is none), its commits set to `commit`.
    // Called under store_lock_.
    Database& store(Commit commit);
    void accept_loop();
    void discovery_loop();
    void broadcast_loop();
    void delivery_loop();
    // An inbound session's hold on one of the SESSION_SLOTS (session.cpp).
    struct Inbound;
    // A slot for a connection from `address`, or null when it must be closed at once: its
    // address holds ADDRESS_SLOTS already, or every slot is taken and none can give way.
    std::shared_ptr<Inbound> take_slot(const std::string& address);
    void release_slot(Inbound& session);
    // Whether `session` still has its slot; from now on it keeps it to the end.
    bool settle(Inbound& session);
    void handle(platform::Socket connection, std::shared_ptr<Inbound> session);
    // Part of `close`: ends the sessions that have not sent their request and waits up to
    // SESSION_END_WAIT for every session thread.
    void end_sessions();
    static constexpr std::chrono::seconds SESSION_END_WAIT{2};
    // serve() for a signed request already read.
    void answer(ByteStream& stream, const std::string& challenge, const nlohmann::json& request);
    void delivered(const std::string& nonce, const std::string& peer_id);
    // Has the delivery thread run a pass now, or right after the one it runs.
    void wake_delivery();
    // Fails with "LAN request too large" when the signed request carrying a "message"
    // with `payload` would not fit in one packet.
    void check_fits(const nlohmann::json& payload) const;

    std::filesystem::path home_;
    std::shared_ptr<EventQueue> events_;
    std::string name_;
    ssl::X509Ptr cert_;
    ssl::PKeyPtr key_;
    std::string pem_;
    std::string id_;
    std::atomic<int> port_;
    int udp_port_;
    Clock clock_;

    std::mutex store_lock_;            // one store operation at a time on store_
    std::unique_ptr<Database> store_;  // absent until the first operation, and after a failure
    Commit store_commit_ = Commit::synced;

    mutable std::mutex lock_;  // guards peers_
    std::vector<Peer> peers_;  // in insertion order; at most PEER_LIMIT + 1 entries
    // When each device's row was last written this run (guarded by lock_ too): unchanged
    // announcements rewrite it only every DEVICE_ROW_INTERVAL.
    std::unordered_map<std::string, double> device_rows_;
    std::mutex inbound_lock_;                        // guards inbound_, its entries, handlers_
    std::vector<std::shared_ptr<Inbound>> inbound_;  // sessions holding a slot, oldest first
    int handlers_ = 0;                 // session threads still running, given way or not
    std::condition_variable handled_;  // a session thread ended
    std::mutex delivery_lock_;
    std::mutex wake_lock_;  // guards wake_
    std::condition_variable woken_;
    bool wake_ = false;
    StopSignal stop_;
    std::shared_ptr<net::TlsServerContext> context_;
    KnownCertificates certificates_;  // of requesters, shared by the session threads

    std::mutex lifecycle_;  // start and close
    bool started_ = false;
    bool closed_ = false;
    std::shared_ptr<platform::Socket> listener_;
    std::shared_ptr<platform::Socket> udp_;
    std::vector<std::thread> socket_threads_;  // accept, discovery, broadcast: joined by close
    // Set by the delivery thread once it has let go of the engine; apart from the engine,
    // since the engine may end on that thread.
    std::shared_ptr<StopSignal> delivery_ended_ = std::make_shared<StopSignal>();
};

}  // namespace elmavor::lan
