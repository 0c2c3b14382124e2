// The outbox: every message and offer waits in the pending table, one row per target device,
// until that device acknowledges it.
#include <cstdio>
#include <fstream>
#include <optional>

#include "elmavor/core/errors.h"
#include "elmavor/core/files.h"
#include "elmavor/core/paths.h"
#include "elmavor/core/sha256.h"
#include "elmavor/core/uuid.h"
#include "elmavor/lan/canonical.h"
#include "elmavor/lan/engine.h"
#include "elmavor/lan/text.h"

namespace elmavor::lan {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

[[noreturn]] void too_large() {
    throw InvalidValue("Maximum file size is 2 GiB");
}

std::int64_t regular_size(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error || !fs::is_regular_file(path, error)) {
        throw InvalidValue("Cannot read " + utf8(path.filename()));
    }
    return static_cast<std::int64_t>(size);
}

bool inside(const fs::path& path, const fs::path& folder) {
    auto part = path.begin();
    for (auto step = folder.begin(); step != folder.end(); ++step, ++part) {
        if (part == path.end() || *part != *step) return false;
    }
    return part != path.end();
}

// What copy_into read from the source: the copy must hold exactly these bytes.
struct Copy {
    fs::path path;
    std::int64_t size = 0;
    std::string sha;
};

// Copies `source` into a new folder of its own in the outbox; the folder is removed again
// when the copying fails. The first failed write ends the copy (a full disk), and a source
// that did not hold `size` bytes while it was read is refused rather than offered in part.
Copy copy_into(const fs::path& outbox, const fs::path& source, std::int64_t size,
               const Progress& progress) {
    const fs::path folder = outbox / uuid_hex(uuid4());
    if (!fs::create_directory(folder)) throw InvalidValue("Cannot write to the LAN outbox");
    Copy made{folder / source.filename(), 0, {}};
    try {
        std::ifstream in(source, std::ios::binary);
        if (!in) throw InvalidValue("Cannot read " + utf8(source.filename()));
        FilePtr out = create_exclusive(made.path);
        if (!out) throw InvalidValue("Cannot write to the LAN outbox");
        Sha256 digest;
        std::string buffer(CHUNK, '\0');
        for (;;) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const auto got = static_cast<std::size_t>(in.gcount());
            if (got == 0) break;
            if (std::fwrite(buffer.data(), 1, got, out.get()) != got) {
                throw InvalidValue("Cannot write to the LAN outbox");
            }
            digest.update(buffer.data(), got);
            made.size += static_cast<std::int64_t>(got);
            if (progress) progress(made.size, std::max<std::int64_t>(size, 1));
        }
        // No flush to disk: a copy cut short by a crash fails the receiver's digest check.
        if (std::fclose(out.release()) != 0) throw InvalidValue("Cannot write to the LAN outbox");
        if (in.bad() || made.size != size) {
            throw InvalidValue("Cannot read " + utf8(source.filename()));
        }
        made.sha = digest.hex_digest();
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        throw;
    }
    return made;
}

std::string hash(const fs::path& path, std::int64_t size, const Progress& progress) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InvalidValue("Cannot read " + utf8(path.filename()));
    Sha256 digest;
    std::string buffer(CHUNK, '\0');
    std::int64_t done = 0;
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())), in.gcount() > 0) {
        digest.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
        done += in.gcount();
        if (progress) progress(done, std::max<std::int64_t>(size, 1));
    }
    // The size goes into the offer beside the digest; both must describe the same bytes.
    if (in.bad() || done != size) throw InvalidValue("Cannot read " + utf8(path.filename()));
    return digest.hex_digest();
}

}  // namespace

json Engine::send(const std::string& target, const std::string& text, const std::string& nonce) {
    // Receivers refuse anything else, so such a message could never leave the outbox.
    const std::size_t length = code_points(text);
    if (length < 1 || length > MESSAGE_LIMIT) {
        throw InvalidValue("A LAN message holds 1 to 8000 characters");
    }
    if (!parse_uuid(nonce)) throw InvalidValue("A LAN message needs a UUID as its nonce");
    const std::vector<Peer> known = list_peers(true);
    std::vector<Peer> targets;
    for (const Peer& entry : known) {
        if (target == "*" || entry.id == target) targets.push_back(entry);
    }
    json m = {{"id", nonce},         {"nonce", nonce}, {"sender", id_},    {"sender_name", name_},
              {"recipient", target}, {"body", text},   {"created", now()}, {"file_id", nullptr}};
    const json payload = {{"body", text}, {"nonce", nonce}, {"room", target == "*"}};
    check_fits(payload);
    return queue(std::move(m), targets, payload);
}

void Engine::check_fits(const json& payload) const {
    // The signed request around the payload must fit in one packet (escapes can make a
    // long text several times its length).
    const json probe = {{"body",
                         {{"action", "message"},
                          {"name", name_},
                          {"nonce", std::string(64, '0')},
                          {"payload", payload},
                          {"recipient", id_},
                          {"sender", id_}}},
                        {"certificate", pem_},
                        {"signature", std::string(344, 'A')}};
    if (canonical(probe).size() > MAX_PACKET) throw InvalidValue("LAN request too large");
}

json Engine::queue(json m, const std::vector<Peer>& targets, const json& payload,
                   Queueing queueing) {
    if (targets.empty()) {
        throw InvalidValue("No known LAN devices. Open Elmavor on the other PC at least once.");
    }
    m["delivery"] = "queued";
    const std::string nonce = m.at("nonce").get<std::string>();
    const std::string message_text = stored_json(m);
    const std::string payload_text = stored_json(payload);
    std::int64_t waiting = 0;
    db(
        [&](Database& store) {
            Statement count = store.prepare("SELECT COUNT(*) FROM pending");
            count.step();
            waiting = count.integer(0);
            if (waiting + static_cast<std::int64_t>(targets.size()) > OUTBOX_LIMIT) {
                throw InvalidValue("LAN outbox is full. Wait for queued deliveries.");
            }
            store.run("INSERT OR IGNORE INTO history (nonce, message) VALUES (?, ?)", nonce,
                      message_text);
            for (const Peer& target : targets) {
                store.run("INSERT OR IGNORE INTO pending (nonce, peer, payload) VALUES (?, ?, ?)",
                          nonce, target.id, payload_text);
            }
        },
        queueing == Queueing::now ? Commit::synced : Commit::unsynced);
    events_->put(events::LanMessage{m});
    if (queueing == Queueing::now) {
        flush_queue();
    } else if (waiting < PASS_ROWS) {
        wake_delivery();
    } else {
        // Far enough ahead: the caller waits for the running pass and runs the next one
        // itself, so that a long run never fills the outbox faster than it empties.
        { std::lock_guard running(delivery_lock_); }
        flush_queue();
    }
    const bool queued = db([&](Database& store) {
        Statement row = store.prepare("SELECT 1 FROM pending WHERE nonce = ? LIMIT 1");
        row.bind(1, nonce);
        return row.step();
    });
    // When another pass held the lock, the delivery thread takes the rows up right after it
    // instead of an interval later.
    if (queued) wake_delivery();
    return {{"queued", queued}};
}

void Engine::flush_queue() {
    std::unique_lock guard(delivery_lock_, std::try_to_lock);
    if (!guard) return;  // the running pass, or the next one, takes the new rows up
    struct Row {
        std::string nonce, peer, payload;
    };
    // Only rows for devices online now: rows for devices that are away (or were never there)
    // wait without holding back anyone else, however many of them sit at the outbox's head.
    std::vector<std::string> online;
    for (const Peer& entry : list_peers())
        online.push_back(entry.id);
    if (online.empty()) return;
    std::string sql = "SELECT nonce, peer, payload FROM pending WHERE peer IN (?";
    for (std::size_t i = 1; i < online.size(); ++i)
        sql += ", ?";
    sql += ") ORDER BY rowid LIMIT ?";
    const auto rows = db([&](Database& store) {
        std::vector<Row> out;
        Statement row = store.prepare(sql);
        for (const std::string& id : online)
            row.bind(id);
        row.bind(PASS_ROWS);
        while (row.step())
            out.push_back({row.text(0), row.text(1), row.text(2)});
        return out;
    });
    bool progressed = false;
    for (const Row& row : rows) {
        if (!active) return;
        try {
            request(peer(row.peer), "message", json::parse(row.payload));
        } catch (const std::exception&) {
            continue;  // offline, unreachable or refused: the row waits for a later pass
        }
        delivered(row.nonce, row.peer);
        progressed = true;
    }
    // More rows may wait behind a full pass that got somewhere.
    if (progressed && rows.size() == static_cast<std::size_t>(PASS_ROWS)) wake_delivery();
}

void Engine::wake_delivery() {
    {
        std::lock_guard guard(wake_lock_);
        wake_ = true;
    }
    woken_.notify_all();
}

void Engine::delivered(const std::string& nonce, const std::string& peer_id) {
    const auto updated = db(
        [&](Database& store) -> std::optional<json> {
            store.run("DELETE FROM pending WHERE nonce = ? AND peer = ?", nonce, peer_id);
            Statement left = store.prepare("SELECT 1 FROM pending WHERE nonce = ? LIMIT 1");
            left.bind(1, nonce);
            if (left.step()) return std::nullopt;
            Statement stored = store.prepare("SELECT message FROM history WHERE nonce = ?");
            stored.bind(1, nonce);
            if (!stored.step()) return std::nullopt;
            json m = json::parse(stored.text(0), nullptr, false);
            if (!m.is_object()) return std::nullopt;
            m["delivery"] = "delivered";
            store.run("UPDATE history SET message = ? WHERE nonce = ?", stored_json(m), nonce);
            return m;
        },
        // Lost to a power cut, the row is delivered again, and the receiver acknowledges it
        // without storing it twice.
        Commit::unsynced);
    if (updated) events_->put(events::LanDelivery{*updated});
}

void Engine::delivery_loop() {
    while (!stop_.is_set()) {
        {
            std::lock_guard guard(wake_lock_);
            wake_ = false;  // what is queued from now on wakes the next round
        }
        if (active) {
            try {
                flush_queue();
            } catch (const std::exception&) {
                // the rows stay; the next pass tries again
            }
        }
        // Rows queued while a pass ran, or waiting behind a full one, go at once instead of
        // a whole interval later.
        std::unique_lock guard(wake_lock_);
        woken_.wait_for(guard, LOOP_INTERVAL, [this] { return wake_ || stop_.is_set(); });
    }
}

json Engine::offer(const fs::path& path, const std::string& target, const Progress& progress,
                   const std::string& name, Queueing queueing) {
    if (regular_size(path) > MAX_FILE) too_large();
    std::vector<Peer> targets;
    for (const Peer& entry : list_peers(true)) {
        if (entry.id == target) targets.push_back(entry);
    }
    if (targets.empty()) throw InvalidValue("Unknown LAN recipient");

    // Receivers refuse names they cannot keep; such an offer could never be delivered.
    const std::string offered_name = name.empty() ? utf8(path.filename()) : name;
    const std::string kept = kept_file_name(offered_name);
    const std::string text = "File offered: " + offered_name;
    if (kept.empty() || code_points(kept) > FILE_NAME_LIMIT || has_control(kept) ||
        code_points(text) > MESSAGE_LIMIT) {
        throw InvalidValue("Invalid file name for a LAN offer");
    }
    const auto payload_for = [&](const std::string& file_id, const std::string& nonce,
                                 std::int64_t size, const std::string& sha) {
        return json{
            {"body", text},
            {"nonce", nonce},
            {"file", {{"id", file_id}, {"name", offered_name}, {"size", size}, {"sha", sha}}}};
    };
    check_fits(payload_for(uuid4(), uuid4(), MAX_FILE, std::string(64, '0')));

    fs::create_directories(home_ / "outbox");
    const fs::path outbox_folder = fs::canonical(home_ / "outbox");
    fs::path offered = fs::canonical(path);
    fs::path made;  // the folder of a copy made here
    std::optional<Copy> copy;
    if (!inside(offered, outbox_folder)) {
        copy = copy_into(outbox_folder, offered, regular_size(offered), progress);
        offered = copy->path;
        made = offered.parent_path();
    }
    const std::string file_id = uuid4();
    const std::string nonce = uuid4();
    std::int64_t size = 0;
    std::string sha;
    try {
        size = regular_size(offered);
        if (size > MAX_FILE) too_large();
        sha = hash(offered, size, progress);
        // The offer describes the copy; it must be the source's bytes, or it is not offered.
        if (copy && (size != copy->size || sha != copy->sha)) {
            throw InvalidValue("Cannot write to the LAN outbox");
        }
        // On disk with the synced commit of the queue that follows; when queueing fails,
        // nothing refers to the row anyway.
        db(
            [&](Database& store) {
                store.run(
                    "INSERT INTO offers (id, peer, path, name, size, sha) VALUES (?, ?, ?, ?, ?, "
                    "?)",
                    file_id, target, utf8(offered), utf8(offered.filename()), size, sha);
            },
            Commit::unsynced);
    } catch (...) {
        // Until the offers row exists nothing refers to the copy, and nothing would ever
        // remove it.
        std::error_code ignored;
        if (!made.empty()) fs::remove_all(made, ignored);
        throw;
    }

    json m = {{"id", nonce},          {"nonce", nonce},      {"sender", id_},
              {"sender_name", name_}, {"recipient", target}, {"body", text},
              {"created", now()},     {"file_id", file_id},  {"filename", offered_name},
              {"size", size},         {"sha", sha},          {"state", "pending"}};
    json result = queue(std::move(m), targets, payload_for(file_id, nonce, size, sha), queueing);
    result["file_id"] = file_id;
    result["sha"] = sha;
    result["size"] = size;
    return result;
}

json Engine::download(const json& message, const fs::path& destination, const Progress& progress,
                      bool sync) {
    const auto sender = message.find("sender");
    const auto file_id = message.find("file_id");
    if (sender == message.end() || !sender->is_string() || file_id == message.end() ||
        !file_id->is_string()) {
        throw InvalidValue("Not a LAN file offer");
    }
    const Peer from = peer(sender->get<std::string>());
    return request(from, "download", {{"id", *file_id}}, destination, progress, sync);
}

}  // namespace elmavor::lan
