#pragma once
// The test server's one SQLite file. One connection is shared by every request thread and
// used under one lock: the server's load is a handful of clients, and serialised access
// keeps every operation simple and atomic.

#include <filesystem>
#include <mutex>
#include <type_traits>

#include "elmavor/core/sqlite.h"

namespace elmavor::testserver {

using sqlite::Statement;

class Database : public sqlite::Database {
public:
    // Opens (creating when missing) the file and brings its tables up to date.
    explicit Database(const std::filesystem::path& file);

    // Every use of the connection holds this lock.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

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
    std::mutex mutex_;
};

}  // namespace elmavor::testserver
