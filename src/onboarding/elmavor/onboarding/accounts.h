#pragma once
// Account field rules shared by the registration dialog and the server, and the server's
// inventory of client devices.

#include <nlohmann/json.hpp>
#include <string>

namespace elmavor::sqlite {
class Database;
}

namespace elmavor::accounts {

// The user name, trimmed and in lower case: 2 to 32 of a-z, 0-9, "_", "." and "-", starting
// with a letter or digit. Fails with "Invalid username" for a value that is not text.
std::string username(const nlohmann::json& value);

// A personal name in NFC with single spaces, of 1 to 60 letters, combining marks, spaces
// and ' - ’ . characters. A name written all in lower or all in upper case comes back
// title-cased (o'brien-smith gives O'Brien-Smith); mixed case stays. `label` ("First name",
// "Last name") goes into the messages.
std::string name(const nlohmann::json& value, const std::string& label);

struct Profile {
    std::string first_name;
    std::string last_name;
    std::string email;   // lower case, or empty
    std::string mobile;  // trimmed as typed, or empty
};

// The four personal fields of `p` checked and normalised. With `required` false an empty
// name is allowed. Fails with the first rule's message, in field order.
Profile profile(const nlohmann::json& p, bool required = true);

// The name to show for a users row: "Deleted User", "{first} {last}", or the user name.
std::string display(const nlohmann::json& row);

// At most this many devices are recorded per user.
constexpr int MAX_DEVICES = 32;

// Creates the users and devices tables when they are missing. A server that keeps more
// columns per user creates its own users table first; only "name", "status", "first_name"
// and "last_name" are read here.
void create_tables(sqlite::Database& db);

// Records or updates the device that `user`'s client reported in `p` (the device report)
// from the connection address `remote`. Bad input records nothing and is no failure; a
// database failure raises a Failure. `now` is the time stored as "seen".
void record_device(sqlite::Database& db, const std::string& user, const nlohmann::json& p,
                   const std::string& remote, double now);
void record_device(sqlite::Database& db, const std::string& user, const nlohmann::json& p,
                   const std::string& remote);

}  // namespace elmavor::accounts
