#include <sqlite3.h>
#include <unicode/utf8.h>

#include <memory>
#include <string_view>

#include "elmavor/core/errors.h"
#include "elmavor/core/ip_rules.h"
#include "elmavor/core/json_text.h"
#include "elmavor/core/local_time.h"
#include "elmavor/core/uuid.h"
#include "elmavor/onboarding/accounts.h"

namespace elmavor::accounts {
namespace {

constexpr const char* INFO_KEYS[] = {"hostname", "os", "architecture", "cpu", "ram", "app_version"};
constexpr int32_t INFO_LIMIT = 160;

[[noreturn]] void fail(sqlite3* c) {
    throw Failure(std::string("Device database error: ") + sqlite3_errmsg(c));
}

void execute(sqlite3* c, const char* sql) {
    if (sqlite3_exec(c, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(c);
}

// One prepared statement with text parameters bound in order.
class Statement {
public:
    Statement(sqlite3* c, const char* sql) : c_(c) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(c, sql, -1, &raw, nullptr) != SQLITE_OK) fail(c);
        statement_.reset(raw);
    }

    Statement& bind(std::string_view text) {
        if (sqlite3_bind_text(statement_.get(), ++index_, text.data(),
                              static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
            fail(c_);
        }
        return *this;
    }
    Statement& bind(double value) {
        if (sqlite3_bind_double(statement_.get(), ++index_, value) != SQLITE_OK) fail(c_);
        return *this;
    }

    // Steps once; true while a row is there.
    bool step() {
        const int result = sqlite3_step(statement_.get());
        if (result == SQLITE_ROW) return true;
        if (result != SQLITE_DONE) fail(c_);
        return false;
    }
    sqlite3_int64 integer(int column) { return sqlite3_column_int64(statement_.get(), column); }

private:
    struct Finalize {
        void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
    };
    sqlite3* c_;
    std::unique_ptr<sqlite3_stmt, Finalize> statement_;
    int index_ = 0;
};

// The count check and the insert form one unit, so that two clients of one user racing
// cannot pass the cap together. Inside a caller's transaction a savepoint nests instead.
class Transaction {
public:
    explicit Transaction(sqlite3* c) : c_(c), nested_(sqlite3_get_autocommit(c) == 0) {
        execute(c_, nested_ ? "SAVEPOINT record_device" : "BEGIN IMMEDIATE");
    }
    ~Transaction() {
        if (done_) return;
        if (nested_) {
            sqlite3_exec(c_, "ROLLBACK TO record_device; RELEASE record_device", nullptr, nullptr,
                         nullptr);
        } else {
            sqlite3_exec(c_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    void commit() {
        execute(c_, nested_ ? "RELEASE record_device" : "COMMIT");
        done_ = true;
    }

private:
    sqlite3* c_;
    bool nested_;
    bool done_ = false;
};

std::string text_of(const nlohmann::json& p, const char* key) {
    const auto it = p.find(key);
    if (it == p.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The first INFO_LIMIT characters, then without any character below U+0020.
std::string info_value(const std::string& text) {
    std::string out;
    int32_t i = 0;
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t count = 0; i < length && count < INFO_LIMIT; ++count) {
        const int32_t start = i;
        UChar32 c = 0;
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
    return address && ip_local(*address) ? format_ip(*address) : std::string();
}

std::string public_address(const std::string& remote) {
    const auto address = parse_ip(remote);
    return address && !ip_not_global(*address) ? remote : std::string();
}

}  // namespace

void create_tables(sqlite3* c) {
    execute(c,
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

void record_device(sqlite3* c, const std::string& user, const nlohmann::json& p,
                   const std::string& remote, double now) {
    if (!p.is_object()) return;
    const auto id_field = p.find("device_id");
    if (id_field == p.end() || !id_field->is_string()) return;
    const auto device_id = parse_uuid(id_field->get<std::string>());
    if (!device_id) return;

    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    for (const char* key : INFO_KEYS)
        info[key] = info_value(text_of(p, key));

    Transaction transaction(c);
    Statement account(c, "SELECT 1 FROM users WHERE name = ? AND status IS NOT 'deleted'");
    if (!account.bind(user).step()) return;

    Statement known(c, "SELECT 1 FROM devices WHERE user = ? AND device_id = ?");
    if (!known.bind(user).bind(*device_id).step()) {
        Statement count(c, "SELECT COUNT(*) FROM devices WHERE user = ?");
        count.bind(user).step();
        if (count.integer(0) >= MAX_DEVICES) return;
    }

    Statement upsert(c,
                     "INSERT INTO devices (user, device_id, local_ip, remote_ip, public_ip, info,"
                     " seen) VALUES (?, ?, ?, ?, ?, ?, ?)"
                     " ON CONFLICT (user, device_id) DO UPDATE SET local_ip = excluded.local_ip,"
                     " remote_ip = excluded.remote_ip, public_ip = excluded.public_ip,"
                     " info = excluded.info, seen = excluded.seen");
    upsert.bind(user)
        .bind(*device_id)
        .bind(local_address(p))
        .bind(remote)
        .bind(public_address(remote))
        .bind(spaced_json(info, true))
        .bind(now)
        .step();
    transaction.commit();
}

void record_device(sqlite3* c, const std::string& user, const nlohmann::json& p,
                   const std::string& remote) {
    record_device(c, user, p, remote, now_seconds());
}

}  // namespace elmavor::accounts
