#include "elmavor/testserver/database.h"

#include "elmavor/core/errors.h"
#include "elmavor/core/paths.h"
#include "elmavor/onboarding/accounts.h"

namespace elmavor::testserver {
namespace {

[[noreturn]] void fail(sqlite3* db) {
    throw Failure(std::string("Database error: ") + sqlite3_errmsg(db));
}

// The users table keeps more than the account rules read, so it is made here first.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS users (
    name TEXT PRIMARY KEY,
    status TEXT NOT NULL DEFAULT 'pending',
    first_name TEXT NOT NULL DEFAULT '',
    last_name TEXT NOT NULL DEFAULT '',
    email TEXT NOT NULL DEFAULT '',
    mobile TEXT NOT NULL DEFAULT '',
    role TEXT NOT NULL DEFAULT 'user',
    password TEXT NOT NULL DEFAULT '',
    scope INTEGER NOT NULL DEFAULT 0,
    created REAL NOT NULL DEFAULT 0,
    seen REAL NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS sessions (
    token TEXT PRIMARY KEY,
    user TEXT NOT NULL,
    created REAL NOT NULL,
    remember INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS chat_groups (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    created REAL NOT NULL);
CREATE TABLE IF NOT EXISTS members (
    group_id TEXT NOT NULL,
    user TEXT NOT NULL,
    PRIMARY KEY (group_id, user));
CREATE TABLE IF NOT EXISTS files (
    id TEXT PRIMARY KEY,
    sender TEXT NOT NULL,
    recipient TEXT NOT NULL,
    name TEXT NOT NULL,
    size INTEGER NOT NULL,
    sha TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'pending',
    created REAL NOT NULL);
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    sender TEXT NOT NULL,
    recipient TEXT NOT NULL,
    body TEXT NOT NULL,
    created REAL NOT NULL,
    nonce TEXT,
    file_id TEXT REFERENCES files (id),
    UNIQUE (sender, nonce));
CREATE INDEX IF NOT EXISTS messages_recipient ON messages (recipient, id);
CREATE TABLE IF NOT EXISTS calls (
    number INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    caller TEXT NOT NULL,
    callee TEXT NOT NULL,
    state TEXT NOT NULL,
    created REAL NOT NULL,
    accepted REAL,
    ended REAL,
    reason TEXT NOT NULL DEFAULT '',
    video_mode TEXT NOT NULL DEFAULT 'voice',
    video_epoch INTEGER NOT NULL DEFAULT 0,
    request_id TEXT NOT NULL DEFAULT '',
    request_by TEXT NOT NULL DEFAULT '');
)sql";

}  // namespace

Statement::Statement(sqlite3* db, const char* sql) : db_(db) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) fail(db);
    statement_.reset(raw);
}

Statement& Statement::bind(std::string_view text) {
    if (sqlite3_bind_text(statement_.get(), ++index_, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
        fail(db_);
    }
    return *this;
}

Statement& Statement::bind(double value) {
    if (sqlite3_bind_double(statement_.get(), ++index_, value) != SQLITE_OK) fail(db_);
    return *this;
}

Statement& Statement::bind(std::int64_t value) {
    if (sqlite3_bind_int64(statement_.get(), ++index_, value) != SQLITE_OK) fail(db_);
    return *this;
}

Statement& Statement::bind(const std::optional<std::string>& text) {
    return text ? bind(std::string_view(*text)) : bind(nullptr);
}

Statement& Statement::bind(std::nullptr_t) {
    if (sqlite3_bind_null(statement_.get(), ++index_) != SQLITE_OK) fail(db_);
    return *this;
}

bool Statement::step() {
    const int result = sqlite3_step(statement_.get());
    if (result == SQLITE_ROW) return true;
    if (result != SQLITE_DONE) fail(db_);
    return false;
}

void Statement::run() {
    while (step()) {
    }
}

std::string Statement::text(int column) const {
    const auto* data = sqlite3_column_text(statement_.get(), column);
    const int size = sqlite3_column_bytes(statement_.get(), column);
    return data ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size))
                : std::string();
}

std::optional<std::string> Statement::optional_text(int column) const {
    if (null(column)) return std::nullopt;
    return text(column);
}

double Statement::real(int column) const {
    return sqlite3_column_double(statement_.get(), column);
}

std::int64_t Statement::integer(int column) const {
    return sqlite3_column_int64(statement_.get(), column);
}

bool Statement::null(int column) const {
    return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
}

Database::Database(const std::filesystem::path& file) {
    if (sqlite3_open_v2(utf8(file).c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw Failure("Cannot open " + utf8(file) + ": " + message);
    }
    sqlite3_busy_timeout(db_, 5000);
    execute("PRAGMA journal_mode = WAL");
    execute("PRAGMA foreign_keys = ON");
    execute(SCHEMA);
    accounts::create_tables(db_);
}

Database::~Database() {
    sqlite3_close(db_);
}

void Database::execute(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_);
}

}  // namespace elmavor::testserver
