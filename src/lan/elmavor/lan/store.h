#pragma once
// The LAN store "history.db": connections to it, and the JSON text kept in its rows.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "elmavor/core/sqlite.h"

namespace elmavor::lan {

using sqlite::Statement;
using sqlite::Transaction;

// A connection to a LAN store file, opened (and created when missing) with a busy time-out
// of BUSY_TIMEOUT. Failures read "LAN store: " and SQLite's message.
class Database : public sqlite::Database {
public:
    explicit Database(const std::filesystem::path& file);
};

// The JSON text kept in history.message and pending.payload: ", " and ": " between
// members, every non-ASCII character escaped. Only this engine reads it back.
std::string stored_json(const nlohmann::json& value);

// Creates the four tables when missing.
void create_schema(Database& db);

}  // namespace elmavor::lan
