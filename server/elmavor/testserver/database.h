#pragma once
// The test server's one SQLite file. Every change goes through one connection under one
// lock, which keeps each change simple and atomic. Reads that change nothing and run with
// every request (the sign-in check, the call a relay exchange belongs to, the poll) borrow
// a connection of their own instead: the file is in WAL mode, where readers neither wait
// for the writer nor for each other.

#include <filesystem>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "elmavor/core/sqlite.h"

namespace elmavor::testserver {

using sqlite::Statement;

class Database : public sqlite::Database {
public:
    // Opens (creating when missing) the file and brings its tables up to date.
    explicit Database(const std::filesystem::path& file);

    // Every use of the connection holds this lock.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

    // A connection for reading only, borrowed for as long as this lives; its statements see
    // what was committed when they run.
    class Reader {
    public:
        explicit Reader(Database& owner);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        sqlite::Database& operator*() const { return *connection_; }

    private:
        Database& owner_;
        std::unique_ptr<sqlite::Database> connection_;
    };
    Reader reader() { return Reader(*this); }

    // `work` inside one transaction under the lock; rolled back when it throws.
    template <class Work>
    auto transaction(Work&& work) {
        auto held = lock();
        sqlite::Transaction transaction(*this);
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            transaction.commit();
        } else {
            auto result = work();
            transaction.commit();
            return result;
        }
    }

private:
    std::filesystem::path file_;
    std::mutex mutex_;
    std::mutex readers_mutex_;
    std::vector<std::unique_ptr<sqlite::Database>> idle_readers_;
};

}  // namespace elmavor::testserver
