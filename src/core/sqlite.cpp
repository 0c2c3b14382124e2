/*
 * Wraps SQLite connections, prepared statements, transactions and savepoints in objects that clean
 * up in their destructors and report SQLite errors as Failure. Database owns the connection and
 * the others refer to it, so they must end before it does. A Statement is bound, stepped, read
 * column by column while step() returns true, and reset before it is used again.
 */
#include "elmavor/core/sqlite.h"

#include <sqlite3.h>

#include <utility>

#include "elmavor/core/errors.h"
#include "elmavor/core/paths.h"

namespace elmavor::sqlite {

void Statement::Finalize::operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
}

Statement::Statement(Database& db, std::string_view sql) : db_(&db) {
    sqlite3_stmt* raw = nullptr;
    // The length is passed, so sql needs no terminating zero. Only its first statement is
    // compiled.
    if (sqlite3_prepare_v2(db.db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
        db.fail();
    }
    statement_.reset(raw);
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go right after the
    // call.
    if (sqlite3_bind_text(statement_.get(), index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
        db_->fail();
    }
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bind(index, nullptr);
}

Statement& Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(statement_.get(), index, value) != SQLITE_OK) db_->fail();
    return *this;
}

Statement& Statement::bind(int index, double value) {
    if (sqlite3_bind_double(statement_.get(), index, value) != SQLITE_OK) db_->fail();
    return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
    if (sqlite3_bind_null(statement_.get(), index) != SQLITE_OK) db_->fail();
    return *this;
}

bool Statement::step() {
    // Any result but a row or the normal end throws, a busy time-out included.
    const int result = sqlite3_step(statement_.get());
    if (result == SQLITE_ROW) return true;
    if (result != SQLITE_DONE) db_->fail();
    return false;
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    // A failure of the last step was reported by step(); reset only repeats it.
    sqlite3_reset(statement_.get());
    // sqlite3_reset keeps the bound values; once cleared, a parameter not bound again counts as
    // NULL.
    sqlite3_clear_bindings(statement_.get());
    next_ = 0;
}

std::string Statement::text(int column) const {
    const auto* data = sqlite3_column_text(statement_.get(), column);
    // SQL NULL reads as an empty string here; optional_text() keeps the two apart.
    if (data == nullptr) return {};
    return {reinterpret_cast<const char*>(data),
            static_cast<std::size_t>(sqlite3_column_bytes(statement_.get(), column))};
}

std::optional<std::string> Statement::optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
}

std::int64_t Statement::integer(int column) const {
    return sqlite3_column_int64(statement_.get(), column);
}

double Statement::real(int column) const {
    return sqlite3_column_double(statement_.get(), column);
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
}

Database::Database(const std::filesystem::path& file, std::string label,
                   std::chrono::milliseconds busy_timeout)
    : label_(std::move(label)) {
    const int result = sqlite3_open_v2(
        utf8(file).c_str(), &db_,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (result != SQLITE_OK) {
        // A failed open usually still leaves a handle holding the message, so it is copied before
        // the close. The destructor does not run when a constructor throws, hence the close here.
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw Failure(label_ + ": " + message);
    }
    sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
}

Database::~Database() {
    // sqlite3_close refuses while a statement is not finalized, so every Statement must be gone by
    // now.
    sqlite3_close(db_);
}

void Database::fail() const {
    throw Failure(label_ + ": " + sqlite3_errmsg(db_));
}

void Database::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
}

int Database::changes() const {
    return sqlite3_changes(db_);
}

std::int64_t Database::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

bool Database::in_transaction() const {
    return sqlite3_get_autocommit(db_) == 0;
}

Transaction::Transaction(Database& db) : db_(db) {
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not halfway through the work.
    db_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (!open_) return;
    try {
        db_.exec("ROLLBACK");
    } catch (const Failure&) {
        // Closing the connection rolls back as well.
    }
}

void Transaction::commit() {
    db_.exec("COMMIT");
    // Reached only when COMMIT succeeded; otherwise open_ stays true and the destructor rolls
    // back.
    open_ = false;
}

Savepoint::Savepoint(Database& db, std::string name) : db_(db), name_(std::move(name)) {
    // The name goes into the SQL unquoted, so it must be a plain identifier.
    db_.exec(("SAVEPOINT " + name_).c_str());
}

Savepoint::~Savepoint() {
    if (!open_) return;
    try {
        // ROLLBACK TO undoes the changes but leaves the savepoint standing; RELEASE then removes
        // it.
        db_.exec(("ROLLBACK TO " + name_ + "; RELEASE " + name_).c_str());
    } catch (const Failure&) {
        // The caller's transaction ends with it.
    }
}

void Savepoint::commit() {
    db_.exec(("RELEASE " + name_).c_str());
    open_ = false;
}

}  // namespace elmavor::sqlite
