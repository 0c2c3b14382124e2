/*
 * Creates the account tables and records what a client reports about its machine, one row per user
 * and device. record_device checks the report's shape and device id before it touches the
 * database, then the account and the device cap, and a report that fails a check is dropped
 * without an error. The database checks and the write share one transaction or savepoint. Helpers
 * reduce the reported fields to limited text and to addresses of the expected kind.
 */
#include <unicode/utf8.h>

#include <optional>

#include "elmavor/core/errors.h"
#include "elmavor/core/ip_rules.h"
#include "elmavor/core/json_nesting.h"
#include "elmavor/core/json_text.h"
#include "elmavor/core/local_time.h"
#include "elmavor/core/sqlite.h"
#include "elmavor/core/uuid.h"
#include "elmavor/onboarding/accounts.h"

namespace elmavor::accounts {
namespace {

constexpr const char* INFO_KEYS[] = {"hostname", "os", "architecture", "cpu", "ram", "app_version"};
// Counted in code points, not bytes: 160 characters of four bytes each can fill 640 bytes.
constexpr int32_t INFO_LIMIT = 160;

std::string text_of(const nlohmann::json& p, const char* key) {
    const auto it = p.find(key);
    if (it == p.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    // Other types are kept as their JSON text, so the number 16 becomes "16". The replace handler
    // keeps broken UTF-8 inside them from throwing.
    return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The first INFO_LIMIT characters, then without any character below U+0020.
std::string info_value(const std::string& text) {
    std::string out;
    int32_t i = 0;
    const auto length = static_cast<int32_t>(text.size());
    // Dropped control characters use up the limit too: 160 tabs followed by "x" give an empty
    // value.
    for (int32_t count = 0; i < length && count < INFO_LIMIT; ++count) {
        const int32_t start = i;
        UChar32 c = 0;
        // Moves i past the character, or past at least one byte of a broken sequence, so the loop
        // always ends.
        U8_NEXT(text.data(), i, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for a broken sequence
        } else if (c >= 0x20) {
            out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        }
    }
    return out;
}

std::string local_address(const nlohmann::json& p) {
    const auto it = p.find("local_ip");
    if (it == p.end() || !it->is_string()) return {};
    const auto address = parse_ip(it->get<std::string>());
    // Stores the address as format_ip writes it, not as the client spelled it; one that is not
    // local is left empty.
    return address && ip_local(*address) ? format_ip(*address) : std::string();
}

std::string public_address(const std::string& remote) {
    const auto address = parse_ip(remote);
    return address && !ip_not_global(*address) ? remote : std::string();
}

}  // namespace

void create_tables(sqlite::Database& db) {
    // The UNIQUE pair on devices is the conflict target that the upsert in record_device names;
    // without it SQLite rejects that statement.
    db.exec(
        "CREATE TABLE IF NOT EXISTS users ("
        " name TEXT PRIMARY KEY,"
        " status TEXT NOT NULL DEFAULT 'pending',"
        " first_name TEXT NOT NULL DEFAULT '',"
        " last_name TEXT NOT NULL DEFAULT '');"
        "CREATE TABLE IF NOT EXISTS devices ("
        " user TEXT NOT NULL,"
        " device_id TEXT NOT NULL,"
        " local_ip TEXT NOT NULL DEFAULT '',"
        " remote_ip TEXT NOT NULL DEFAULT '',"
        " public_ip TEXT NOT NULL DEFAULT '',"
        " info TEXT NOT NULL DEFAULT '{}',"
        " seen REAL NOT NULL,"
        " UNIQUE (user, device_id));");
}

void record_device(sqlite::Database& db, const std::string& user, const nlohmann::json& p,
                   const std::string& remote, double now) {
    // Writing a value as text recurses once per level: a report nested deeper than outside
    // JSON may be is refused before any of it is read.
    if (!p.is_object() || nested_deeper_than(p, JSON_NESTING_LEVELS)) return;
    const auto id_field = p.find("device_id");
    if (id_field == p.end() || !id_field->is_string()) return;
    // The lookup and the insert both use this parsed id rather than the text that was sent, so
    // they agree on the key.
    const auto device_id = parse_uuid(id_field->get<std::string>());
    if (!device_id) return;

    // Keeps the order of INFO_KEYS. Each key is present even when the report lacks it, then with
    // an empty string.
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    for (const char* key : INFO_KEYS)
        info[key] = info_value(text_of(p, key));

    // The count check and the insert form one unit, so that two clients of one user racing
    // cannot pass the cap together. Inside a caller's transaction a savepoint nests instead.
    std::optional<sqlite::Transaction> transaction;
    std::optional<sqlite::Savepoint> savepoint;
    if (db.in_transaction()) {
        savepoint.emplace(db, "record_device");
    } else {
        transaction.emplace(db);
    }
    // A missing or deleted account gets no device row, while one that is still pending does. The
    // early returns from here on skip the commit, and nothing has been written by then.
    sqlite::Statement account(db, "SELECT 1 FROM users WHERE name = ? AND status IS NOT 'deleted'");
    if (!account.bind(user).step()) return;

    sqlite::Statement known(db, "SELECT 1 FROM devices WHERE user = ? AND device_id = ?");
    // The cap applies only to new devices, so a user who has reached it can still refresh the
    // known ones.
    if (!known.bind(user).bind(*device_id).step()) {
        sqlite::Statement count(db, "SELECT COUNT(*) FROM devices WHERE user = ?");
        count.bind(user).step();
        // With MAX_DEVICES - 1 rows the insert goes ahead and fills the cap; with MAX_DEVICES it
        // is refused.
        if (count.integer(0) >= MAX_DEVICES) return;
    }

    sqlite::Statement upsert(
        db,
        "INSERT INTO devices (user, device_id, local_ip, remote_ip, public_ip, info,"
        " seen) VALUES (?, ?, ?, ?, ?, ?, ?)"
        " ON CONFLICT (user, device_id) DO UPDATE SET local_ip = excluded.local_ip,"
        " remote_ip = excluded.remote_ip, public_ip = excluded.public_ip,"
        " info = excluded.info, seen = excluded.seen");
    // The binds follow the order of the placeholders, so the column list and this chain must
    // change together. remote_ip takes the address as given, whereas public_ip stays empty unless
    // it is a global one.
    upsert.bind(user)
        .bind(*device_id)
        .bind(local_address(p))
        .bind(remote)
        .bind(public_address(remote))
        .bind(spaced_json(info, true))
        .bind(now)
        .step();
    if (transaction) transaction->commit();
    if (savepoint) savepoint->commit();
}

void record_device(sqlite::Database& db, const std::string& user, const nlohmann::json& p,
                   const std::string& remote) {
    record_device(db, user, p, remote, now_seconds());
}

}  // namespace elmavor::accounts
