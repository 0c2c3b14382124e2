#include "elmavor/lan/store.h"

#include <sqlite3.h>

#include "elmavor/core/errors.h"
#include "elmavor/core/paths.h"
#include "elmavor/lan/constants.h"

namespace elmavor::lan {
namespace {

[[noreturn]] void store_failure(sqlite3* db) {
    throw Failure(std::string("LAN store: ") + (db ? sqlite3_errmsg(db) : "out of memory"));
}

void append_stored(std::string& out, const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ", ";
                first = false;
                out += nlohmann::json(key).dump(-1, ' ', true,
                                                nlohmann::json::error_handler_t::strict);
                out += ": ";
                append_stored(out, item);
            }
            out += '}';
            break;
        }
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                append_stored(out, item);
            }
            out += ']';
            break;
        }
        default:
            out += value.dump(-1, ' ', true, nlohmann::json::error_handler_t::strict);
    }
}

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db), statement_(nullptr) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr) !=
        SQLITE_OK) {
        store_failure(db);
    }
}

Statement::~Statement() {
    sqlite3_finalize(statement_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)) {}

Statement& Statement::bind(int index, std::string_view text) {
    if (sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
        store_failure(db_);
    }
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) store_failure(db_);
    return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
    if (sqlite3_bind_null(statement_, index) != SQLITE_OK) store_failure(db_);
    return *this;
}

bool Statement::step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    store_failure(db_);
}

std::string Statement::text(int column) const {
    const auto* data = sqlite3_column_text(statement_, column);
    if (data == nullptr) return {};
    return {reinterpret_cast<const char*>(data),
            static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

std::int64_t Statement::integer(int column) const {
    return sqlite3_column_int64(statement_, column);
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

Database::Database(const std::filesystem::path& file) {
    const int result = sqlite3_open_v2(utf8(file).c_str(), &db_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (result != SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw Failure("LAN store: " + message);
    }
    sqlite3_busy_timeout(db_, static_cast<int>(BUSY_TIMEOUT.count() * 1000));
}

Database::~Database() {
    sqlite3_close(db_);
}

Statement Database::prepare(std::string_view sql) {
    return Statement(db_, sql);
}

void Database::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) store_failure(db_);
}

int Database::changes() const {
    return sqlite3_changes(db_);
}

Transaction::Transaction(Database& db) : db_(db) {
    db_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (open_) {
        try {
            db_.exec("ROLLBACK");
        } catch (const Failure&) {
            // The connection closes next, which rolls back as well.
        }
    }
}

void Transaction::commit() {
    db_.exec("COMMIT");
    open_ = false;
}

std::string stored_json(const nlohmann::json& value) {
    std::string out;
    try {
        append_stored(out, value);
    } catch (const nlohmann::json::exception& error) {
        throw InvalidValue(error.what());
    }
    return out;
}

void create_schema(Database& db) {
    db.exec(
        "CREATE TABLE IF NOT EXISTS history (nonce TEXT PRIMARY KEY, message TEXT);"
        "CREATE TABLE IF NOT EXISTS offers (id TEXT PRIMARY KEY, peer TEXT, path TEXT,"
        " name TEXT, size INTEGER, sha TEXT);"
        "CREATE TABLE IF NOT EXISTS devices (id TEXT PRIMARY KEY, name TEXT, ip TEXT,"
        " port INTEGER);"
        "CREATE TABLE IF NOT EXISTS pending (nonce TEXT, peer TEXT, payload TEXT,"
        " PRIMARY KEY (nonce, peer))");
}

}  // namespace elmavor::lan
