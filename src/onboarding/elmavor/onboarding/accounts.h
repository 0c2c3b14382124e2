#pragma once
// Account field rules shared by the registration dialog and the server, and the server's
// inventory of client devices.

#include <nlohmann/json.hpp>
#include <string>

struct sqlite3;

namespace elmavor::accounts {

// At most this many devices are recorded per user.
constexpr int MAX_DEVICES = 32;

// Creates the users and devices tables when they are missing. A server that keeps more
// columns per user creates its own users table first; only "name", "status", "first_name"
// and "last_name" are read here.
void create_tables(sqlite3* c);

// Records or updates the device that `user`'s client reported in `p` (the device report)
// from the connection address `remote`. Bad input records nothing and is no failure; a
// database failure raises a Failure. `now` is the time stored as "seen".
void record_device(sqlite3* c, const std::string& user, const nlohmann::json& p,
                   const std::string& remote, double now);
void record_device(sqlite3* c, const std::string& user, const nlohmann::json& p,
                   const std::string& remote);

}  // namespace elmavor::accounts
