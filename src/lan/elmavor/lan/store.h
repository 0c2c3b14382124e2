#pragma once
// A small RAII layer over SQLite's C API for the LAN store "history.db". Every value goes
// in through a bound parameter; SQL text is always a constant of the caller.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace elmavor::lan {

class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;

    // Parameters count from 1.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, std::int64_t{value}); }
    Statement& bind(int index, std::nullptr_t);

    // Advances to the next row: true when one is ready, false when done.
    bool step();
    std::string text(int column) const;  // "" for NULL
    std::int64_t integer(int column) const;
    bool is_null(int column) const;

private:
    sqlite3* db_;
    sqlite3_stmt* statement_;
};

class Database {
public:
    // Opens (creating when missing) with a busy time-out of BUSY_TIMEOUT.
    explicit Database(const std::filesystem::path& file);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    Statement prepare(std::string_view sql);
    // Runs a statement with the given parameters to its end; returns the rows it changed.
    template <class... Values>
    int run(std::string_view sql, const Values&... values) {
        Statement statement = prepare(sql);
        int index = 0;
        (statement.bind(++index, values), ...);
        while (statement.step()) {
        }
        return changes();
    }
    // Statements without parameters, separated by ";".
    void exec(const char* sql);
    int changes() const;

private:
    sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE on construction (the write lock up front, so the busy time-out applies
// instead of a lock-upgrade deadlock); ROLLBACK on destruction unless committed.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Database& db_;
    bool open_ = true;
};

// The JSON text kept in history.message and pending.payload: ", " and ": " between
// members, every non-ASCII character escaped. Only this engine reads it back.
std::string stored_json(const nlohmann::json& value);

// Creates the four tables when missing.
void create_schema(Database& db);

}  // namespace elmavor::lan
