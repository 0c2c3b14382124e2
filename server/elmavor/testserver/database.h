#pragma once
// The test server's one SQLite file. Every change goes through one connection under one
// lock, which keeps each change simple and atomic. Reads that change nothing and run with
// every request (the sign-in check, the call a relay exchange belongs to, the poll) borrow
// a connection of their own instead: the file is in WAL mode, where readers neither wait
// for the writer nor for each other. The statements those run thousands of times a second
// are prepared once per connection and kept with it.

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "elmavor/core/sqlite.h"

namespace elmavor::testserver {

using sqlite::Statement;

class Query;

// A connection's prepared statements by their SQL text.
class StatementCache {
public:
    explicit StatementCache(sqlite::Database& db) : db_(db) {}
    Query get(std::string_view sql);

private:
    friend class Query;
    struct Kept {
        std::unique_ptr<Statement> statement;
        bool busy = false;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    sqlite::Database& db_;
    std::unordered_map<std::string, Kept, Hash, std::equal_to<>> kept_;
};

// One use of a kept statement: ready to bind from the first parameter, and reset when this
// ends so that the connection holds no read snapshot while it waits. The same text asked
// for again while in use gets a statement of its own for the time being.
class Query {
public:
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    Statement& operator*() const { return *statement_; }
    Statement* operator->() const { return statement_; }

private:
    friend class StatementCache;
    explicit Query(StatementCache::Kept& kept) : kept_(&kept), statement_(kept.statement.get()) {}
    Query(sqlite::Database& db, std::string_view sql)
        : own_(std::make_unique<Statement>(db, sql)), statement_(own_.get()) {}

    StatementCache::Kept* kept_ = nullptr;
    std::unique_ptr<Statement> own_;
    Statement* statement_;
};

class Database : public sqlite::Database {
    // A connection for reading and its kept statements.
    struct ReadConnection {
        explicit ReadConnection(const std::filesystem::path& file);
        sqlite::Database db;
        StatementCache statements{db};
    };

public:
    // Opens (creating when missing) the file and brings its tables up to date.
    explicit Database(const std::filesystem::path& file);

    // Every use of the connection holds this lock.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
    // A kept statement of this connection; the lock is held.
    Query query(std::string_view sql) { return statements_.get(sql); }

    // A connection for reading only, borrowed for as long as this lives; its statements see
    // what was committed when they run.
    class Reader {
    public:
        explicit Reader(Database& owner);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        sqlite::Database& operator*() const { return connection_->db; }
        // A kept statement of the borrowed connection.
        Query query(std::string_view sql) const { return connection_->statements.get(sql); }

    private:
        Database& owner_;
        std::unique_ptr<ReadConnection> connection_;
    };
    Reader reader() { return Reader(*this); }

    // `work` inside a transaction under the lock; what it changed is undone when it throws.
    // Transactions asked for while another commits are run together, each in a savepoint of
    // its own, and share one commit: a commit waits for the disk, and one at a time would
    // let a team's messages queue up behind each other's disk syncs. Nothing is returned
    // (or acknowledged) before the commit holding it is on disk.
    template <class Work>
    auto transaction(Work&& work) {
        using Result = decltype(work());
        if constexpr (std::is_void_v<Result>) {
            commit_together([&] { work(); });
        } else {
            std::optional<Result> result;
            commit_together([&] { result.emplace(work()); });
            return std::move(*result);
        }
    }

private:
    struct Pending {
        const std::function<void()>& work;
        std::exception_ptr error;
        bool done = false;
    };
    void commit_together(const std::function<void()>& work);
    // Runs the batch in one transaction under the lock; each one's failure in its own.
    void commit(const std::vector<Pending*>& batch);

    std::filesystem::path file_;
    std::mutex mutex_;
    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::vector<Pending*> queue_;
    bool committing_ = false;
    StatementCache statements_{*this};
    std::mutex readers_mutex_;
    std::vector<std::unique_ptr<ReadConnection>> idle_readers_;
};

}  // namespace elmavor::testserver
