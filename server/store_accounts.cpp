// Accounts, sessions and groups of the test server.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>

#include "elmavor/core/encoding.h"
#include "elmavor/core/errors.h"
#include "elmavor/core/sha256.h"
#include "elmavor/core/uuid.h"
#include "elmavor/onboarding/accounts.h"
#include "elmavor/testserver/store.h"
#include "validation.h"

namespace elmavor::testserver {
namespace {

// The count is written into each record and read back from there, so changing it affects new
// passwords only and old records can still be checked.
constexpr int PBKDF2_ROUNDS = 60000;

// Each byte becomes two hex digits: 16 bytes give a text of 32 characters, 32 bytes one of 64. A
// failing generator throws, so weak or zero bytes are not passed on.
std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
        throw Failure("The random generator failed");
    }
    return to_hex(raw);
}

// The salt goes in as the characters of its hex text, not decoded to bytes. Making and checking a
// record both rely on this, so decoding it in one place would break every stored password. The 32
// byte result is returned as 64 hex digits.
std::string pbkdf2(const std::string& password, const std::string& salt, int rounds) {
    unsigned char out[32];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), rounds, EVP_sha256(), sizeof out,
                          out) != 1) {
        throw Failure("Cannot derive the password digest");
    }
    return to_hex(std::string(reinterpret_cast<const char*>(out), sizeof out));
}

// "pbkdf2-sha256${rounds}${salt}${digest}"
std::string password_record(const std::string& password) {
    const std::string salt = random_hex(16);
    return "pbkdf2-sha256$" + std::to_string(PBKDF2_ROUNDS) + "$" + salt + "$" +
           pbkdf2(password, salt, PBKDF2_ROUNDS);
}

// Splits the record at its first three dollar signs and derives the digest again with the record's
// own rounds and salt. For "pbkdf2-sha256$60000$ab$cd" the signs are at 13, 19 and 22, which gives
// 60000 rounds, salt "ab" and digest "cd".
bool password_matches(const std::string& password, const std::string& record) {
    const auto first = record.find('$');
    const auto second = record.find('$', first + 1);
    const auto third = record.find('$', second + 1);
    // Checked after all three searches: npos + 1 wraps to 0, so a search after a failed one merely
    // starts over and does no harm before this test.
    if (first == std::string::npos || second == std::string::npos || third == std::string::npos ||
        record.substr(0, first) != "pbkdf2-sha256") {
        return false;
    }
    const int rounds = std::stoi(record.substr(first + 1, second - first - 1));
    const std::string salt = record.substr(second + 1, third - second - 1);
    const std::string expected = record.substr(third + 1);
    const std::string actual = pbkdf2(password, salt, rounds);
    // The sizes must agree first because CRYPTO_memcmp reads the same number of bytes from both.
    // Its running time doesn't depend on where the texts differ.
    return actual.size() == expected.size() &&
           CRYPTO_memcmp(actual.data(), expected.data(), actual.size()) == 0;
}

// A digest that costs as much as a real check, for names without an account.
const std::string& decoy_record() {
    // Made at the first use and kept, so later unknown names cost one derivation, the same as a
    // real check.
    static const std::string record = password_record("decoy password for unknown names");
    return record;
}

void check_status(const std::string& status) {
    if (status != "pending" && status != "approved" && status != "disabled" &&
        status != "deleted") {
        throw Refusal(400, "Status must be pending, approved, disabled or deleted");
    }
}

}  // namespace

std::string Account::display() const {
    return accounts::display(
        {{"name", name}, {"status", status}, {"first_name", first_name}, {"last_name", last_name}});
}

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. The letter
// é is C3 A9: C3 counts, A9 does not, so the result is 1. A separate combining accent counts as
// one more.
std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (const unsigned char c : text)
        count += (c & 0xC0) != 0x80;
    return count;
}

double Store::wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Store::Store(const std::filesystem::path& home, Clock clock)
    : home_(home), clock_(std::move(clock)), db_(home / "server.db") {
    std::filesystem::create_directories(files_folder());
    // The moment of opening is the earliest time from which calls_to_end counts a party's silence,
    // since presence isn't stored in the database.
    opened_ = now();
}

// Finds an account of whatever status, deleted ones included, so callers have to judge the status
// themselves. The order of the columns must match the order of Account's fields.
std::optional<Account> Store::account(const std::string& name) {
    const auto row =
        db_.query("SELECT name, status, first_name, last_name, role FROM users WHERE name = ?");
    if (!row->bind(name).step()) return std::nullopt;
    return Account{row->text(0), row->text(1), row->text(2), row->text(3), row->text(4)};
}

void Store::create_account(const NewAccount& account, const std::string& password) {
    check_password(password);
    check_status(account.status);
    if (account.role != "user" && account.role != "admin") {
        throw Refusal(400, "Role must be user or admin");
    }
    // The slow derivation comes before the transaction, so other users of the database don't wait
    // for it.
    const std::string record = password_record(password);
    db_.transaction([&] {
        // Tested in the same transaction as the insert, so no other writer can take the name in
        // between. The status isn't looked at: the name of an account marked deleted stays taken.
        Statement exists(db_, "SELECT 1 FROM users WHERE name = ?");
        if (exists.bind(account.name).step()) throw Refusal(409, "This username is taken");
        Statement(db_,
                  "INSERT INTO users (name, status, first_name, last_name, email, mobile, role,"
                  " password, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .bind(account.name)
            .bind(account.status)
            .bind(account.first_name)
            .bind(account.last_name)
            .bind(account.email)
            .bind(account.mobile)
            .bind(account.role)
            .bind(record)
            .bind(now())
            .run();
    });
}

void Store::set_status(const std::string& name, const std::string& status) {
    check_status(status);
    db_.transaction([&] {
        if (!account(name)) throw Refusal(404, "No such user: " + name);
        Statement(db_, "UPDATE users SET status = ? WHERE name = ?").bind(status).bind(name).run();
        // account_for already ignores sessions of accounts that aren't approved. Deleting the rows
        // as well means that a later approval doesn't bring old tokens back to life.
        if (status != "approved") {
            Statement(db_, "DELETE FROM sessions WHERE user = ?").bind(name).run();
        }
    });
}

void Store::set_password(const std::string& name, const std::string& password) {
    check_password(password);
    const std::string record = password_record(password);
    db_.transaction([&] {
        if (!account(name)) throw Refusal(404, "No such user: " + name);
        Statement(db_, "UPDATE users SET password = ? WHERE name = ?")
            .bind(record)
            .bind(name)
            .run();
        // Ends all of the user's sessions, including one that the change may have been asked from;
        // each client has to sign in with the new password.
        Statement(db_, "DELETE FROM sessions WHERE user = ?").bind(name).run();
    });
}

// Lists accounts of every status. The lock is held until the last row has been read. Account has
// no field for email and mobile, so these come straight from columns 5 and 6.
nlohmann::json Store::accounts() {
    auto held = db_.lock();
    Statement rows(db_,
                   "SELECT name, status, first_name, last_name, role, email, mobile FROM users"
                   " ORDER BY name");
    nlohmann::json out = nlohmann::json::array();
    while (rows.step()) {
        const Account account{rows.text(0), rows.text(1), rows.text(2), rows.text(3), rows.text(4)};
        out.push_back({{"name", account.name},
                       {"status", account.status},
                       {"display", account.display()},
                       {"role", account.role},
                       {"email", rows.text(5)},
                       {"mobile", rows.text(6)}});
    }
    return out;
}

// Checks the password before it tells anything about the account: an unknown name, a wrong
// password and a deleted account get the same 401. That an account is pending or disabled is told
// only to someone who gave the right password.
nlohmann::json Store::sign_in(const std::string& username, const std::string& password,
                              bool remember) {
    // A name the rules refuse cannot have an account; it fails like a wrong password.
    std::string name;
    try {
        name = accounts::username(username);
    } catch (const InvalidValue&) {
        throw Refusal(401, "Invalid username or password");
    }
    std::string record;
    std::optional<Account> found;
    {
        // One lock covers both reads, so the status and the password record belong to the same
        // state of the account.
        auto held = db_.lock();
        found = account(name);
        if (found) {
            Statement row(db_, "SELECT password FROM users WHERE name = ?");
            row.bind(name).step();
            record = row.text(0);
        }
    }
    // The digest is computed outside the lock, and for unknown names too.
    const bool matches = password_matches(password, found ? record : decoy_record());
    if (!found || !matches || found->status == "deleted") {
        throw Refusal(401, "Invalid username or password");
    }
    if (found->status == "pending") {
        throw Refusal(403, "Your account is waiting for an administrator's approval");
    }
    if (found->status != "approved") throw Refusal(403, "This account is disabled");

    // The client gets the token itself, 64 hex digits, while the table holds just its SHA-256.
    // Lookups therefore hash the token they are given, and the table alone doesn't reveal a usable
    // one.
    const std::string token = random_hex(32);
    db_.transaction([&] {
        Statement(db_, "INSERT INTO sessions (token, user, created, remember) VALUES (?, ?, ?, ?)")
            .bind(sha256_hex(token))
            .bind(name)
            .bind(now())
            .bind(remember ? 1 : 0)
            .run();
    });
    return {{"token", token},
            {"username", name},
            {"display_name", found->display()},
            {"role", found->role}};
}

// Turns a token into its account on a reader connection. The join looks at the status as it is
// now, so a session counts only while its user is approved. An empty token is answered without a
// query.
std::optional<Account> Store::account_for(const std::string& token) {
    if (token.empty()) return std::nullopt;
    const auto reader = db_.reader();
    const auto row = reader.query(
        "SELECT u.name, u.status, u.first_name, u.last_name, u.role FROM sessions s"
        " JOIN users u ON u.name = s.user WHERE s.token = ? AND u.status = 'approved'");
    if (!row->bind(sha256_hex(token)).step()) return std::nullopt;
    return Account{row->text(0), row->text(1), row->text(2), row->text(3), row->text(4)};
}

// A token without a session deletes no row and is no error, so signing out twice is fine.
void Store::sign_out(const std::string& token) {
    auto held = db_.lock();
    Statement(db_, "DELETE FROM sessions WHERE token = ?").bind(sha256_hex(token)).run();
}

// Leaves status and password as they are, so an approved user can sign in again at once.
void Store::end_sessions(const std::string& name) {
    db_.transaction([&] {
        if (!account(name)) throw Refusal(404, "No such user: " + name);
        Statement(db_, "DELETE FROM sessions WHERE user = ?").bind(name).run();
    });
}

void Store::record_device(const std::string& user, const nlohmann::json& report,
                          const std::string& remote) {
    auto held = db_.lock();
    accounts::record_device(db_, user, report, remote, now());
}

std::string Store::create_group(const std::string& name) {
    // Measured in code points, not bytes: a name of 80 letters é takes 160 bytes and still passes.
    const auto size = characters(name);
    if (size == 0 || size > 80 || has_control(name)) {
        throw Refusal(400, "A group name has 1 to 80 characters");
    }
    const std::string id = uuid_hex(uuid4()).substr(0, 12);
    db_.transaction([&] {
        Statement(db_, "INSERT INTO chat_groups (id, name, created) VALUES (?, ?, ?)")
            .bind(id)
            .bind(name)
            .bind(now())
            .run();
    });
    return id;
}

// Adding someone who is already a member is no error and changes nothing. The user's scope goes up
// only when a row was really added: with scope 4, adding the same user twice leaves it at 5.
void Store::add_member(const std::string& group, const std::string& user) {
    db_.transaction([&] {
        Statement known(db_, "SELECT 1 FROM chat_groups WHERE id = ?");
        if (!known.bind(group).step()) throw Refusal(404, "No such group: " + group);
        if (!account(user)) throw Refusal(404, "No such user: " + user);
        Statement insert(db_, "INSERT OR IGNORE INTO members (group_id, user) VALUES (?, ?)");
        insert.bind(group).bind(user).run();
        // Must directly follow the insert, since the count is that of the latest statement; an
        // ignored duplicate gives 0.
        if (db_.changes() > 0) {
            Statement(db_, "UPDATE users SET scope = scope + 1 WHERE name = ?").bind(user).run();
        }
    });
}

// Unlike add_member this does not check that group and user exist; a pair that isn't there deletes
// nothing and leaves scope alone.
void Store::remove_member(const std::string& group, const std::string& user) {
    db_.transaction([&] {
        Statement(db_, "DELETE FROM members WHERE group_id = ? AND user = ?")
            .bind(group)
            .bind(user)
            .run();
        if (db_.changes() > 0) {
            Statement(db_, "UPDATE users SET scope = scope + 1 WHERE name = ?").bind(user).run();
        }
    });
}

// The inner query sorts the users before group_concat joins them, so members is one text such as
// "ana ben". Groups made at the same moment are ordered by id, which keeps the list stable.
nlohmann::json Store::groups() {
    auto held = db_.lock();
    Statement rows(db_,
                   "SELECT g.id, g.name, (SELECT group_concat(user, ' ') FROM"
                   " (SELECT user FROM members WHERE group_id = g.id ORDER BY user))"
                   " FROM chat_groups g ORDER BY g.created, g.id");
    nlohmann::json out = nlohmann::json::array();
    while (rows.step()) {
        out.push_back({{"id", rows.text(0)}, {"name", rows.text(1)}, {"members", rows.text(2)}});
    }
    return out;
}

}  // namespace elmavor::testserver
