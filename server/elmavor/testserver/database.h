#pragma once
// The test server's one SQLite file. One connection is shared by every request thread and
// used under one lock: the server's load is a handful of clients, and serialised access
// keeps every operation simple and atomic.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace elmavor::testserver {

class Statement {
public:
    Statement(sqlite3* db, const char* sql);

    Statement& bind(std::string_view text);
    Statement& bind(const char* text) { return bind(std::string_view(text)); }
    Statement& bind(const std::string& text) { return bind(std::string_view(text)); }
    Statement& bind(double value);
    Statement& bind(std::int64_t value);
    Statement& bind(int value) { return bind(static_cast<std::int64_t>(value)); }
    Statement& bind(const std::optional<std::string>& text);
    Statement& bind(std::nullptr_t);

    // Steps once; true while a row is there.
    bool step();
    // Steps to the end of a statement that returns no rows.
    void run();

    std::string text(int column) const;
    std::optional<std::string> optional_text(int column) const;
    double real(int column) const;
    std::int64_t integer(int column) const;
    bool null(int column) const;

private:
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, Finalize> statement_;
    int index_ = 0;
};

class Database {
public:
    // Opens (creating when missing) the file and brings its tables up to date.
    explicit Database(const std::filesystem::path& file);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Every use of the connection holds this lock.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
    sqlite3* handle() { return db_; }

    void execute(const char* sql);

    // `work` inside one transaction under the lock; rolled back when it throws.
    template <class Work>
    auto transaction(Work&& work) {
        auto held = lock();
        execute("BEGIN IMMEDIATE");
        try {
            if constexpr (std::is_void_v<decltype(work())>) {
                work();
                execute("COMMIT");
            } else {
                auto result = work();
                execute("COMMIT");
                return result;
            }
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

private:
    sqlite3* db_ = nullptr;
    std::mutex mutex_;
};

}  // namespace elmavor::testserver
