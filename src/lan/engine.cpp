// Construction, the store operations, start and close.
#include "elmavor/lan/engine.h"

#include "elmavor/core/errors.h"
#include "elmavor/core/local_time.h"
#include "elmavor/lan/canonical.h"
#include "elmavor/lan/identity.h"
#include "elmavor/lan/text.h"
#include "elmavor/net/tls.h"
#include "elmavor/platform/network.h"

namespace elmavor::lan {

void to_json(nlohmann::json& out, const Peer& peer) {
    out = {{"id", peer.id},     {"name", peer.name}, {"ip", peer.ip},
           {"port", peer.port}, {"seen", peer.seen}, {"online", peer.online}};
}

Engine::Engine(const std::filesystem::path& app_home, std::shared_ptr<EventQueue> events,
               const std::string& name, int tcp_port, int udp_port)
    : home_(app_home / "lan"),
      events_(std::move(events)),
      port_(tcp_port),
      udp_port_(udp_port),
      clock_(now_seconds) {
    if (tcp_port < 0 || tcp_port > 65535 || udp_port < 0 || udp_port > 65535) {
        throw InvalidValue("Invalid LAN port");
    }
    std::filesystem::create_directories(home_);
    name_ = first_code_points(name.empty() ? platform::host_name() : name, NAME_LIMIT);
    canonical(name_);  // announcements and requests carry it: it must be valid UTF-8

    Identity own = identity(home_);
    cert_ = std::move(own.certificate);
    key_ = std::move(own.key);
    pem_ = ssl::certificate_pem(cert_.get());
    id_ = lan::device_id(cert_.get());
    context_ = std::make_shared<net::TlsServerContext>(cert_.get(), key_.get());

    db([this](Database& store) {
        create_schema(store);
        // The devices heard last, as many as the table holds while running, in row order.
        Statement rows = store.prepare(
            "SELECT id, name, ip, port FROM (SELECT rowid, * FROM devices ORDER BY rowid DESC"
            " LIMIT ?) ORDER BY rowid");
        rows.bind(1, static_cast<std::int64_t>(PEER_LIMIT + 1));
        while (rows.step()) {
            peers_.push_back({rows.text(0), rows.text(1), rows.text(2),
                              static_cast<int>(rows.integer(3)), 0.0, false});
        }
    });
}

Engine::~Engine() {
    close();
}

void Engine::set_clock(Clock clock) {
    clock_ = std::move(clock);
}

Database& Engine::store(Commit commit) {
    if (!store_) {
        auto connection = std::make_unique<Database>(home_ / "history.db");
        // Readers and the writer no longer block each other, and a commit writes its log
        // once instead of a journal, the database and the journal's removal, each synced.
        // A file system without shared memory for the log keeps the store in its old mode.
        try {
            connection->exec("PRAGMA journal_mode = WAL");
        } catch (const Failure&) {
        }
        connection->exec("PRAGMA synchronous = FULL");
        store_ = std::move(connection);
        store_commit_ = Commit::synced;
    }
    if (commit != store_commit_) {
        store_->exec(commit == Commit::synced ? "PRAGMA synchronous = FULL"
                                              : "PRAGMA synchronous = NORMAL");
        store_commit_ = commit;
    }
    return *store_;
}

std::vector<nlohmann::json> Engine::history() {
    return db([](Database& store) {
        std::vector<nlohmann::json> out;
        Statement rows = store.prepare("SELECT message FROM history ORDER BY rowid");
        while (rows.step()) {
            auto message = nlohmann::json::parse(rows.text(0), nullptr, false);
            if (!message.is_discarded()) out.push_back(std::move(message));
        }
        return out;
    });
}

void Engine::record(const nlohmann::json& m) {
    const auto nonce = m.find("nonce");
    if (nonce == m.end() || !nonce->is_string()) throw InvalidValue("Invalid message");
    const std::string text = stored_json(m);
    const auto filename = m.find("filename");
    const bool part = m.contains("file_id") && filename != m.end() && filename->is_string() &&
                      filename->get_ref<const std::string&>().starts_with(PART_OFFER_PREFIX);
    const bool added = db(
        [&](Database& store) {
            return store.run("INSERT OR IGNORE INTO history (nonce, message) VALUES (?, ?)",
                             nonce->get_ref<const std::string&>(), text) > 0;
        },
        part ? Commit::unsynced : Commit::synced);
    if (added) events_->put(events::LanMessage{m});
}

void Engine::start() {
    std::lock_guard guard(lifecycle_);
    if (closed_) throw Failure("The LAN engine is closed");
    if (started_) return;
    if (weak_from_this().expired()) throw Failure("The LAN engine must be held by a shared_ptr");
    try {
        auto listener = std::make_shared<platform::Socket>(platform::Socket::tcp());
        listener->reuse_address();  // a restarted program binds at once
        listener->bind("0.0.0.0", port_);
        listener->listen(16);
        port_ = listener->local_port();
        auto udp = std::make_shared<platform::Socket>(platform::Socket::udp());
        udp->enable_broadcast();
        udp->bind("0.0.0.0", udp_port_);
        listener_ = std::move(listener);
        udp_ = std::move(udp);
    } catch (const platform::SocketError& error) {
        throw ConnectionError(error.what());  // both sockets are closed by now
    }
    socket_threads_.emplace_back([this] { accept_loop(); });
    socket_threads_.emplace_back([this] { discovery_loop(); });
    socket_threads_.emplace_back([this] { broadcast_loop(); });
    // The delivery thread may sit in a long session; it keeps the engine alive, and `close`
    // waits for it only a moment.
    std::thread([self = shared_from_this(), ended = delivery_ended_]() mutable {
        self->delivery_loop();
        self.reset();
        ended->set();
    }).detach();
    started_ = true;
}

void Engine::close() {
    active = false;
    std::vector<std::thread> threads;
    bool started = false;
    {
        std::lock_guard guard(lifecycle_);
        if (closed_) return;
        closed_ = true;
        started = started_;
        stop_.set();
        {
            std::lock_guard wake(wake_lock_);  // the delivery thread waits under this lock
        }
        woken_.notify_all();
        // Wakes the accept and receive calls at once; the sockets close once their loops
        // have let go of them, so no loop ever touches a closed (or reused) descriptor.
        if (listener_) listener_->shutdown();
        if (udp_) udp_->shutdown();
        threads = std::move(socket_threads_);
    }
    for (auto& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
    end_sessions();
    // Ended here, the engine is not left to a thread that may still be running while the
    // process exits. (Closing on the delivery thread itself finds the engine closed already.)
    if (started) delivery_ended_->wait(SESSION_END_WAIT);
    std::lock_guard guard(lifecycle_);
    listener_.reset();
    udp_.reset();
}

}  // namespace elmavor::lan
