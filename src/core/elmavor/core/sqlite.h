#pragma once
// A small RAII layer over SQLite's C API. Every value goes in through a bound parameter;
// SQL text is always a constant of the caller. Failures raise elmavor::Failure with the
// connection's label before SQLite's own message ("LAN store: no such table: x").

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace elmavor::sqlite {

class Database;

class Statement {
public:
    Statement(Database& db, std::string_view sql);

    // Parameters count from 1.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) {
        return bind(index, std::string_view(text));
    }
    Statement& bind(int index, const std::optional<std::string>& text);  // NULL when absent
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, std::int64_t{value}); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::nullptr_t);

    // Binds the parameter after the one bound last in sequence (the first one to begin with).
    template <class Value>
    Statement& bind(const Value& value) {
        return bind(++next_, value);
    }

    // Advances to the next row: true when one is ready, false when done.
    bool step();
    // Steps to the end of a statement that returns no rows.
    void run();
    // Makes the statement ready to run again, its parameters unbound (NULL), so that a
    // statement run often is prepared once.
    void reset();

    std::string text(int column) const;  // "" for NULL
    std::optional<std::string> optional_text(int column) const;
    std::int64_t integer(int column) const;
    double real(int column) const;
    bool is_null(int column) const;

private:
    struct Finalize {
        void operator()(sqlite3_stmt* statement) const;
    };
    const Database* db_;
    std::unique_ptr<sqlite3_stmt, Finalize> statement_;
    int next_ = 0;
};

class Database {
public:
    // Opens `file` (creating it when missing) in serialised threading mode, waiting up to
    // `busy_timeout` for another connection's lock. `label` opens every failure message.
    Database(const std::filesystem::path& file, std::string label,
             std::chrono::milliseconds busy_timeout);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    Statement prepare(std::string_view sql) { return Statement(*this, sql); }
    // Runs a statement with the given parameters to its end; returns the rows it changed.
    template <class... Values>
    int run(std::string_view sql, const Values&... values) {
        Statement statement = prepare(sql);
        (statement.bind(values), ...);
        statement.run();
        return changes();
    }
    // Statements without parameters, separated by ";".
    void exec(const char* sql);
    // Rows changed by the last INSERT, UPDATE or DELETE.
    int changes() const;
    std::int64_t last_insert_rowid() const;
    // True between BEGIN and COMMIT or ROLLBACK.
    bool in_transaction() const;

private:
    friend class Statement;
    [[noreturn]] void fail() const;

    sqlite3* db_ = nullptr;
    std::string label_;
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

// A named savepoint for work that may run inside a caller's transaction: released on
// commit, rolled back to and released on destruction otherwise. `name` is an SQL
// identifier constant of the caller.
class Savepoint {
public:
    Savepoint(Database& db, std::string name);
    ~Savepoint();
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    void commit();

private:
    Database& db_;
    std::string name_;
    bool open_ = true;
};

}  // namespace elmavor::sqlite
