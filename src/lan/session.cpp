// The session protocol: one TLS connection, one signed challenge-bound request, one reply.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>

#include "elmavor/core/encoding.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/files.h"
#include "elmavor/core/paths.h"
#include "elmavor/core/sha256.h"
#include "elmavor/core/uuid.h"
#include "elmavor/lan/address.h"
#include "elmavor/lan/canonical.h"
#include "elmavor/lan/engine.h"
#include "elmavor/lan/identity.h"
#include "elmavor/lan/signature.h"
#include "elmavor/lan/text.h"
#include "elmavor/lan/values.h"
#include "elmavor/net/tls.h"

namespace elmavor::lan {
namespace {

using nlohmann::json;

// 32 hex digits of either case; hyphens anywhere between them are ignored.
bool uuid_text(const std::string* text) {
    // A null pointer is simply no UUID, so callers can pass the result of text_member straight in.
    // The usual 36-character form has 4 hyphens, which leaves 32 digits.
    if (text == nullptr) return false;
    std::size_t digits = 0;
    for (char c : *text) {
        if (c == '-') continue;
        // Without the cast a byte above 127 could be a negative char, for which isxdigit is
        // undefined.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        ++digits;
    }
    return digits == 32;
}

// Ends answer by throwing. The reason is not sent to the requester: handle swallows it and closes
// the connection, while a caller of serve gets the exception.
[[noreturn]] void refuse(const char* reason) {
    throw InvalidValue(reason);
}

// Gives 64 hex digits, drawn anew for each session in handle. answer demands the same text inside
// the signed body, so a request signed for one session does not fit another. check_fits counts on
// this length when it measures its probe.
std::string challenge() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw Failure("The system random generator failed");
    return to_hex({reinterpret_cast<const char*>(bytes), sizeof bytes});
}

// Removes the temporary download file unless it was moved into place.
struct PartFile {
    std::filesystem::path path;
    FilePtr file;
    // The file is closed first because Windows usually cannot remove an open one. After a
    // successful rename the path is gone and the removal does nothing.
    ~PartFile() {
        file.reset();
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

// Reads the raw bytes that follow the reply on the same stream. Nothing appears under the
// destination name until the byte count and the digest have both matched; a failure on the way
// throws and leaves the cleanup to PartFile.
void save_download(net::TlsStream& stream, const json& reply,
                   const std::filesystem::path& destination, const Progress& progress, bool sync) {
    const json* size = member(reply, "size");
    const std::string* expected = text_member(reply, "sha");
    if (size == nullptr || !size->is_number_integer() || *size < 0 || *size > MAX_FILE) {
        throw InvalidValue("Invalid file size");
    }
    if (expected == nullptr) throw InvalidValue("LAN file integrity check failed");
    const auto total = size->get<std::int64_t>();

    PartFile part;
    // The temporary file sits in the destination's own folder, so the final rename stays within
    // one file system. The random name keeps parallel downloads apart.
    part.path = destination.parent_path() / (".elmavor-" + uuid_hex(uuid4()) + ".part");
    part.file = create_exclusive(part.path);
    if (!part.file) throw InvalidValue("Cannot write " + utf8(destination.filename()));

    Sha256 digest;
    // A size of zero is valid: the buffer is empty, the loop does not run, and the digest of no
    // bytes must match.
    std::string buffer(static_cast<std::size_t>(std::min<std::int64_t>(total, CHUNK)), '\0');
    std::int64_t received = 0;
    // With a CHUNK of 100 and a total of 250 the rounds want 100, 100 and 50, so bytes beyond the
    // announced size are not asked for.
    while (received < total) {
        // Fill one chunk (TLS hands out one record at a time), then write and hash it.
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(CHUNK, total - received));
        std::size_t have = 0;
        while (have < want) {
            const std::size_t n = stream.read_some(buffer.data() + have, want - have);
            if (n == 0) throw ConnectionError("LAN file interrupted; retry while sender is online");
            have += n;
        }
        if (std::fwrite(buffer.data(), 1, have, part.file.get()) != have) {
            throw InvalidValue("Cannot write " + utf8(destination.filename()));
        }
        digest.update(buffer.data(), have);
        received += static_cast<std::int64_t>(have);
        if (progress) progress(received, std::max<std::int64_t>(total, 1));
    }
    if (digest.hex_digest() != *expected) throw InvalidValue("LAN file integrity check failed");
    // The flush needs the file still open, so it comes before the close. The result of the close
    // counts too, since buffered bytes may only be written then; release keeps FilePtr from
    // closing the file a second time.
    const bool flushed = !sync || flush_to_disk(part.file.get());
    const bool closed = std::fclose(part.file.release()) == 0;
    std::error_code error;
    // Replaces an existing file at the destination in one step, and only after the new content was
    // written without error.
    if (flushed && closed) std::filesystem::rename(part.path, destination, error);
    if (!flushed || !closed || error) {
        throw InvalidValue("Cannot write " + utf8(destination.filename()));
    }
}

}  // namespace

// Runs one exchange as the calling side: check the peer, take its challenge, sign a body bound to
// it, read the reply and, if a destination is given, the file behind it. Failures throw, and
// flush_queue then leaves the row pending, so a normal return means the peer answered ok.
json Engine::request(const Peer& peer, const std::string& action, const json& payload,
                     const std::optional<std::filesystem::path>& download, const Progress& progress,
                     bool sync) {
    if (!local_ip(peer.ip)) throw InvalidValue("LAN mode accepts private IPv4 peers only");
    auto stream = net::TlsStream::connect(peer.ip, peer.port, CONNECT_TIMEOUT);
    stream->set_timeout(IO_TIMEOUT);
    const ssl::X509Ptr presented = stream->peer_certificate();
    // The id is worked out from the presented certificate, so another device that now has this
    // address is turned away before the name or payload goes out.
    if (!presented || lan::device_id(presented.get()) != peer.id) {
        throw InvalidValue("LAN device identity mismatch; nothing sent");
    }

    const json hello = read_packet(*stream);
    const json* receiver = member(hello, "receiver");
    if (receiver == nullptr || *receiver != peer.id) throw InvalidValue("Wrong LAN receiver");
    const json* nonce = member(hello, "challenge");
    // Only the presence is checked: whatever value came is echoed unchanged, and answer compares
    // it with the one handle sent.
    if (nonce == nullptr) throw InvalidValue("Invalid LAN challenge");

    const json body = {{"action", action},   {"name", name_},        {"nonce", *nonce},
                       {"payload", payload}, {"recipient", peer.id}, {"sender", id_}};
    // answer verifies over the canonical form of the body it parsed, so a signature over any other
    // rendering would be refused.
    const std::string signature = base64_encode(sign(key_.get(), canonical(body)));
    packet(*stream, {{"body", body}, {"certificate", pem_}, {"signature", signature}});

    const json reply = read_packet(*stream);
    const json* ok = member(reply, "ok");
    // Only the JSON value true passes; a missing field, 1 or the text "true" counts as a failure.
    if (ok == nullptr || *ok != true) {
        const std::string* error = text_member(reply, "error");
        throw InvalidValue(error ? *error : "LAN request failed");
    }
    if (download) save_download(*stream, reply, *download, progress, sync);
    return reply;
}

// A session may give way to a connection from another address until its signed request
// has arrived: before that it is nothing but an open connection, and one neighbour's silent
// connections must not keep everyone else out.
struct Engine::Inbound {
    // Apart from give_way, the fields are shared between threads and used under inbound_lock_.
    std::string address;
    bool settled = false;              // its request arrived: it keeps the slot to the end
    bool released = false;             // its slot is free again, or someone else's now
    net::TlsStream* stream = nullptr;  // from its TLS handshake until it settles
    // Atomic because the handshake reads it without the lock while take_slot or end_sessions may
    // set it from another thread.
    std::atomic<bool> give_way{false};
};

// Returns null when the connection must be turned away. Otherwise the new session is in the table,
// and the caller has to see that release_slot is called for it.
std::shared_ptr<Engine::Inbound> Engine::take_slot(const std::string& address) {
    std::lock_guard guard(inbound_lock_);
    std::map<std::string, int> held;
    for (const auto& session : inbound_)
        ++held[session->address];
    const int own = held[address];
    // This limit holds even while the table still has free slots.
    if (own >= ADDRESS_SLOTS) return nullptr;
    if (inbound_.size() >= static_cast<std::size_t>(SESSION_SLOTS)) {
        // The oldest unsettled session of the address holding the most slots gives way, if
        // that address holds more than this one; equal shares never push each other out.
        auto victim = inbound_.end();
        // Example: the table is full, address A holds 3 slots and this address 1. The search
        // starts at 1, finds A with 3 and drops one of its unsettled sessions, so both end up with
        // 2.
        int most = own;
        for (auto session = inbound_.begin(); session != inbound_.end(); ++session) {
            const int count = held[(*session)->address];
            // New sessions are appended, so the list runs from oldest to newest. The strict
            // comparison keeps the first match of the highest count, which is the oldest.
            if (!(*session)->settled && count > most) {
                victim = session;
                most = count;
            }
        }
        if (victim == inbound_.end()) return nullptr;
        Inbound& leaving = **victim;
        // The session's own thread still runs and cleans up after itself. released tells it the
        // slot is gone, give_way ends a handshake, and the shutdown ends a wait for the request.
        leaving.released = true;
        leaving.give_way = true;
        if (leaving.stream) leaving.stream->shutdown();
        inbound_.erase(victim);
    }
    auto session = std::make_shared<Inbound>();
    session->address = address;
    inbound_.push_back(session);
    return session;
}

void Engine::release_slot(Inbound& session) {
    std::lock_guard guard(inbound_lock_);
    session.stream = nullptr;
    if (session.released) return;
    session.released = true;
    // Matched by object and not by address, since one address may hold several slots.
    std::erase_if(inbound_, [&](const auto& entry) { return entry.get() == &session; });
}

// Decides under the lock whether the request or the eviction came first. After true, take_slot
// passes the session over and no longer has a stream to shut down; after false, the request must
// not be answered.
bool Engine::settle(Inbound& session) {
    std::lock_guard guard(inbound_lock_);
    session.stream = nullptr;
    if (session.released) return false;
    session.settled = true;
    return true;
}

void Engine::accept_loop() {
    while (!stop_.is_set()) {
        std::optional<std::pair<platform::Socket, std::string>> accepted;
        try {
            accepted = listener_->accept(SOCKET_WAIT);
        } catch (const platform::SocketError&) {
            if (stop_.is_set()) return;  // the listener was closed
            // Out of descriptors or memory for the moment: the connection stays in the
            // backlog for a later round, and the loop must not end with it.
            stop_.wait(SOCKET_WAIT);
            continue;
        }
        // The wait ran out without a connection; the next round looks at stop_ again.
        if (!accepted) continue;
        auto& [connection, address] = *accepted;
        // Anything else is closed at once, with nothing sent: the socket goes out of scope.
        if (!active || stop_.is_set() || !local_ip(address)) continue;
        auto session = take_slot(address);
        if (!session) continue;
        {
            // Counted before the thread starts, so end_sessions cannot see zero while a handler is
            // just about to run.
            std::lock_guard guard(inbound_lock_);
            ++handlers_;
        }
        try {
            // The thread holds a shared pointer to the engine, which therefore outlives a detached
            // session.
            std::thread(&Engine::handle, shared_from_this(), std::move(connection), session)
                .detach();
        } catch (const std::exception&) {
            // No thread could be started, so handle will not run: its slot and its count are given
            // back here.
            release_slot(*session);
            std::lock_guard guard(inbound_lock_);
            --handlers_;
        }
    }
}

void Engine::handle(platform::Socket connection, std::shared_ptr<Inbound> session) {
    // A session needs no more than the signed request tells; the address only counts slots.
    try {
        // During the handshake the table has no stream to shut down, so the callback is the way to
        // end it early.
        auto stream = net::TlsStream::accept(std::move(connection), *context_, HANDSHAKE_TIMEOUT,
                                             [&] { return session->give_way.load(); });
        {
            std::lock_guard guard(inbound_lock_);
            // The slot may have been lost during the handshake. Test and assignment share one
            // lock, so an eviction either shows here or finds the stream to shut down.
            if (session->released) throw ConnectionError("gave way");
            session->stream = stream.get();
        }
        // The stream must leave the table before it is destroyed.
        struct Unlisted {
            // Declared after stream and so destroyed before it, also when an exception leaves the
            // block.
            Engine& engine;
            Inbound& session;
            ~Unlisted() {
                std::lock_guard guard(engine.inbound_lock_);
                session.stream = nullptr;
            }
        } unlisted{*this, *session};
        stream->set_timeout(IO_TIMEOUT);
        const std::string nonce = challenge();
        packet(*stream, {{"challenge", nonce}, {"receiver", id_}});
        const json request = read_packet(*stream);
        if (settle(*session)) answer(*stream, nonce, request);
    } catch (...) {
        // A refused or failed session just ends; the requester sees the stream close.
    }
    // Runs after success and failure alike; a session that was evicted has no entry left to
    // remove.
    release_slot(*session);
    // The thread is detached: its OpenSSL state goes now, not at some moment after `close`
    // has stopped waiting for it.
    OPENSSL_thread_stop();
    // The count drops as the last step, so zero tells end_sessions that the handlers have finished
    // their cleanup.
    std::lock_guard guard(inbound_lock_);
    --handlers_;
    handled_.notify_all();
}

void Engine::end_sessions() {
    std::unique_lock guard(inbound_lock_);
    // Sessions still in their handshake or waiting for their request end at once; one that
    // is answering gets a moment to finish, then runs on by itself, holding the engine.
    for (const auto& session : inbound_) {
        session->give_way = true;
        if (session->stream) session->stream->shutdown();
    }
    // Waiting lets go of the lock, which the handlers need to release their slots and count
    // themselves out.
    handled_.wait_for(guard, SESSION_END_WAIT, [&] { return handlers_ == 0; });
}

// Takes no slot and sends no challenge: the caller supplies the nonce that the request has to
// echo.
void Engine::serve(ByteStream& stream, const std::string& nonce) {
    answer(stream, nonce, read_packet(stream));
}

// Nothing in the request is acted on until identity, challenge and signature have passed. The
// sender is the id derived from the certificate, and the name claimed in the body must equal it.
void Engine::answer(ByteStream& stream, const std::string& nonce, const json& request) {
    const json* body = member(request, "body");
    const std::string* pem = text_member(request, "certificate");
    if (body == nullptr || !body->is_object() || pem == nullptr) refuse("Invalid LAN request");
    const auto certificate = certificates_.parse(*pem);
    const std::string& sender = certificate->id;

    const json* claimed = member(*body, "sender");
    const json* recipient = member(*body, "recipient");
    const json* challenge_echo = member(*body, "nonce");
    if (!claimed || *claimed != sender || !recipient || *recipient != id_ || !challenge_echo ||
        *challenge_echo != nonce) {
        refuse("Invalid LAN identity challenge");
    }
    const std::string* signature_text = text_member(request, "signature");
    const auto signature = signature_text ? base64_decode(*signature_text) : std::nullopt;
    // The key comes from the certificate in the request, the one the sender id was derived from,
    // which ties the signature to that id.
    if (!signature ||
        !verify(X509_get0_pubkey(certificate->certificate.get()), canonical(*body), *signature)) {
        refuse("Invalid LAN signature");
    }
    if (!active) refuse("Recipient is not in LAN mode");

    // A missing payload acts as an empty object, so the lookups below end in an ordinary refusal.
    // It is static because payload is only a reference.
    static const json no_payload = json::object();
    const json* payload_value = member(*body, "payload");
    const json& payload = payload_value ? *payload_value : no_payload;
    const json* action = member(*body, "action");

    if (action && *action == "message") {
        const std::string* message_nonce = text_member(payload, "nonce");
        if (!uuid_text(message_nonce)) refuse("Invalid message");
        const std::string* text = text_member(payload, "body");
        if (text == nullptr) refuse("Invalid message");
        const std::size_t length = code_points(*text);
        if (length < 1 || length > MESSAGE_LIMIT) refuse("Invalid message");

        std::string sender_name = "Device";
        // A missing, null or empty name leaves "Device"; a value that is not text is shown in its
        // canonical form.
        if (const json* given = member(*body, "name"); given && !given->is_null()) {
            const std::string name_text =
                given->is_string() ? given->get<std::string>() : canonical(*given);
            if (!name_text.empty()) sender_name = first_code_points(name_text, NAME_LIMIT);
        }
        const json* room_flag = member(payload, "room");
        const bool room = room_flag && truthy(*room_flag);
        // The sender's nonce becomes the id, so a row that is delivered again arrives under the
        // same id.
        json m = {{"id", *message_nonce},
                  {"nonce", *message_nonce},
                  {"sender", sender},
                  {"sender_name", sender_name},
                  {"recipient", room ? std::string("*") : id_},
                  {"body", *text},
                  {"created", now()},
                  {"file_id", nullptr}};

        if (const json* file = member(payload, "file"); file && truthy(*file)) {
            const std::string* file_id = text_member(*file, "id");
            if (!uuid_text(file_id)) refuse("Invalid file offer");
            if (room) refuse("Files need a named recipient");
            const std::string* offered = text_member(*file, "name");
            if (offered == nullptr) refuse("Invalid file offer");
            const std::string name = kept_file_name(*offered);
            const json* size = member(*file, "size");
            // offer makes the same name checks before queueing, on the result of the same
            // kept_file_name.
            if (name.empty() || code_points(name) > FILE_NAME_LIMIT || has_control(name) ||
                size == nullptr || !size->is_number_integer() || *size < 0 || *size > MAX_FILE) {
                refuse("Invalid file offer");
            }
            const json* sha = member(*file, "sha");
            m["file_id"] = *file_id;
            m["filename"] = name;
            m["size"] = *size;
            m["sha"] = sha ? *sha : json();
            m["state"] = "pending";
        }
        // Stored before it is acknowledged: the sender deletes its pending row on this reply, so
        // the other order could lose a message when storing fails.
        record(m);
        packet(stream, {{"ok", true}});
        return;
    }

    if (action && *action == "download") {
        const std::string* file_id = text_member(payload, "id");
        if (file_id == nullptr) refuse("This file was not offered to this device");
        struct Offer {
            std::string path, name, sha;
            std::int64_t size = 0;
        };
        const auto offer = db([&](Database& store) -> std::optional<Offer> {
            // The row must match both file id and sender, so an offer made to another device gets
            // the same refusal as an unknown id.
            Statement row =
                store.prepare("SELECT path, name, size, sha FROM offers WHERE id = ? AND peer = ?");
            row.bind(1, *file_id).bind(2, sender);
            if (!row.step()) return std::nullopt;
            // Offer holds sha before size but the query selects size first, hence columns 3 and 2
            // in this order.
            return Offer{row.text(0), row.text(1), row.text(3), row.integer(2)};
        });
        if (!offer) refuse("This file was not offered to this device");
        const std::filesystem::path path = utf8_path(offer->path);
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error))
            refuse("Sender no longer has this file");
        std::ifstream in(path, std::ios::binary);
        if (!in) refuse("Sender no longer has this file");

        packet(stream,
               {{"name", offer->name}, {"ok", true}, {"sha", offer->sha}, {"size", offer->size}});
        std::string buffer(static_cast<std::size_t>(std::min<std::int64_t>(offer->size, CHUNK)),
                           '\0');
        std::int64_t due = offer->size;
        while (due > 0) {
            // Sends no more than the offered size even if the file has grown: with 100 bytes
            // offered and 120 on disk, the last 20 stay behind.
            const auto want = static_cast<std::streamsize>(std::min<std::int64_t>(CHUNK, due));
            in.read(buffer.data(), want);
            const std::streamsize got = in.gcount();
            if (got <= 0) break;  // the file shrank: the requester sees the stream end early
            stream.write_all(buffer.data(), static_cast<std::size_t>(got));
            due -= got;
        }
        return;
    }

    refuse("Unknown LAN action");
}

}  // namespace elmavor::lan
