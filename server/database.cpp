#include "elmavor/testserver/database.h"

#include <sqlite3.h>

#include "elmavor/core/errors.h"
#include "elmavor/onboarding/accounts.h"

namespace elmavor::testserver {
namespace {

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
CREATE TABLE IF NOT EXISTS file_contents (
    id TEXT PRIMARY KEY REFERENCES files (id),
    content BLOB NOT NULL);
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

// Reader connections kept open for the next read, about one per worker that reads: opening
// one reads the schema again, far more than a read costs. More are opened when needed.
constexpr std::size_t KEPT_READERS = 512;

// SQLite counts every allocation of the process under one global mutex unless told not to;
// with hundreds of request threads that mutex, not the queries, sets the pace. The setting
// has to come before SQLite starts; when something started it already, it stays as it is.
void count_no_allocations() {
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
}

}  // namespace

Query StatementCache::get(std::string_view sql) {
    auto found = kept_.find(sql);
    if (found == kept_.end()) {
        found = kept_.emplace(std::string(sql), Kept{std::make_unique<Statement>(db_, sql)}).first;
    }
    if (found->second.busy) return Query(db_, sql);
    found->second.busy = true;
    return Query(found->second);
}

Query::~Query() {
    if (!kept_) return;
    statement_->reset();
    kept_->busy = false;
}

Database::ReadConnection::ReadConnection(const std::filesystem::path& file)
    : db(file, "Database error", std::chrono::seconds(5)) {
    db.exec("PRAGMA query_only = ON");
    db.exec("PRAGMA cache_size = -256");  // KiB: many of them stay open
}

Database::Reader::Reader(Database& owner) : owner_(owner) {
    {
        std::lock_guard lock(owner_.readers_mutex_);
        if (!owner_.idle_readers_.empty()) {
            connection_ = std::move(owner_.idle_readers_.back());
            owner_.idle_readers_.pop_back();
        }
    }
    if (!connection_) connection_ = std::make_unique<ReadConnection>(owner_.file_);
}

Database::Reader::~Reader() {
    if (connection_->db.in_transaction()) {
        try {
            connection_->db.exec("ROLLBACK");
        } catch (const std::exception&) {
            return;  // not kept
        }
    }
    std::lock_guard lock(owner_.readers_mutex_);
    if (owner_.idle_readers_.size() < KEPT_READERS) {
        owner_.idle_readers_.push_back(std::move(connection_));
    }
}

void Database::commit_together(const std::function<void()>& work) {
    Pending mine{work, nullptr, false};
    std::unique_lock queue(queue_mutex_);
    queue_.push_back(&mine);
    while (!mine.done) {
        if (committing_) {
            queue_changed_.wait(queue);
            continue;
        }
        // Whoever finds no commit under way commits what has queued up, its own included.
        committing_ = true;
        std::vector<Pending*> batch;
        batch.swap(queue_);
        queue.unlock();
        commit(batch);
        queue.lock();
        committing_ = false;
        for (Pending* each : batch)
            each->done = true;
        queue_changed_.notify_all();
    }
    if (mine.error) std::rethrow_exception(mine.error);
}

void Database::commit(const std::vector<Pending*>& batch) {
    try {
        auto held = lock();
        sqlite::Transaction transaction(*this);
        bool any = false;
        for (Pending* each : batch) {
            try {
                sqlite::Savepoint own(*this, "one_of_many");
                each->work();
                own.commit();
                any = true;
            } catch (...) {
                each->error = std::current_exception();
            }
            // Some failures (a full disk) roll back the whole transaction; then none of the
            // batch may count as done.
            if (!in_transaction()) throw Failure("Database error: the change was not stored");
        }
        if (any) transaction.commit();
    } catch (...) {
        for (Pending* each : batch) {
            if (!each->error) each->error = std::current_exception();
        }
    }
}

Database::Database(const std::filesystem::path& file)
    : sqlite::Database((count_no_allocations(), file), "Database error", std::chrono::seconds(5)),
      file_(file) {
    exec("PRAGMA journal_mode = WAL");
    exec("PRAGMA foreign_keys = ON");
    exec(SCHEMA);
    accounts::create_tables(*this);
}

}  // namespace elmavor::testserver
