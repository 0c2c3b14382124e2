/*
 * Opens the LAN database, creates its four tables and writes JSON values as ASCII text with a
 * fixed spacing. stored_json is the entry to a recursive writer and turns that writer's library
 * exceptions into InvalidValue.
 */
#include "elmavor/lan/store.h"

#include "elmavor/core/errors.h"
#include "elmavor/lan/constants.h"

namespace elmavor::lan {
namespace {

// Recurses once per nesting level, so stack use grows with the depth of the value. {"a":[1,2]}
// comes out as {"a": [1, 2]}.
void append_stored(std::string& out, const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ", ";
                first = false;
                // Everything outside ASCII is escaped, and the strict handler throws on broken
                // UTF-8 rather than altering the key.
                out += nlohmann::json(key).dump(-1, ' ', true,
                                                nlohmann::json::error_handler_t::strict);
                out += ": ";
                append_stored(out, item);
            }
            out += '}';
            break;
        }
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                append_stored(out, item);
            }
            out += ']';
            break;
        }
        default:
            out += value.dump(-1, ' ', true, nlohmann::json::error_handler_t::strict);
    }
}

}  // namespace

Database::Database(const std::filesystem::path& file)
    : sqlite::Database(file, "LAN store", BUSY_TIMEOUT) {}

std::string stored_json(const nlohmann::json& value) {
    std::string out;
    try {
        append_stored(out, value);
    } catch (const nlohmann::json::exception& error) {
        throw InvalidValue(error.what());
    }
    return out;
}

void create_schema(Database& db) {
    // IF NOT EXISTS lets this run on a database that has the tables, but an existing table keeps
    // its old columns. pending is keyed by the pair, so one nonce may stand there for several
    // peers.
    db.exec(
        "CREATE TABLE IF NOT EXISTS history (nonce TEXT PRIMARY KEY, message TEXT);"
        "CREATE TABLE IF NOT EXISTS offers (id TEXT PRIMARY KEY, peer TEXT, path TEXT,"
        " name TEXT, size INTEGER, sha TEXT);"
        "CREATE TABLE IF NOT EXISTS devices (id TEXT PRIMARY KEY, name TEXT, ip TEXT,"
        " port INTEGER);"
        "CREATE TABLE IF NOT EXISTS pending (nonce TEXT, peer TEXT, payload TEXT,"
        " PRIMARY KEY (nonce, peer))");
}

}  // namespace elmavor::lan
