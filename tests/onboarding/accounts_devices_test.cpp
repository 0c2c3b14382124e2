/*
 * Passes device reports to record_device() and reads the resulting rows back with plain SQL. Every
 * test starts from a new database holding one active, one deleted and one pending user. Unusable
 * reports and unknown users leave no row and raise no error, while a database failure does throw,
 * so most checks look at the table and not at a result.
 */
#include <gtest/gtest.h>

#include <string>

#include "elmavor/core/errors.h"
#include "elmavor/core/sqlite.h"
#include "elmavor/onboarding/accounts.h"
#include "temp_dir.h"

namespace elmavor::accounts {
namespace {

using nlohmann::json;

class DeviceTable : public ::testing::Test {
protected:
    // The users must exist first, since a report for a name without an account is dropped.
    void SetUp() override {
        create_tables(db);
        exec(
            "INSERT INTO users (name, status) VALUES ('alice', 'active'), ('bob', 'deleted'),"
            " ('carol', 'pending')");
    }

    // Returns void because the ASSERT macros need it. A failure ends only this helper, not the
    // test that called it.
    void exec(const std::string& sql) { ASSERT_NO_THROW(db.exec(sql.c_str())); }
    int count(const std::string& user) {
        return static_cast<int>(scalar("SELECT COUNT(*) FROM devices WHERE user = '" + user + "'"));
    }
    // Gives -1 when there is no row, which keeps that case apart from a count of 0.
    double scalar(const std::string& sql) {
        sqlite::Statement s(db, sql);
        return s.step() ? s.real(0) : -1;
    }
    // One column of the only row for `device_id`.
    std::string column(const std::string& device_id, const char* name) {
        const std::string sql =
            std::string("SELECT ") + name + " FROM devices WHERE device_id = '" + device_id + "'";
        sqlite::Statement s(db, sql);
        // The marker tells a missing row from a column that holds an empty string.
        return s.step() ? s.text(0) : "(no row)";
    }
    // Builds a well-formed version 4 UUID: device(7) is 00000000-0000-4000-8000-000000000007. Its
    // 36 characters and the terminating null fill the buffer exactly.
    static std::string device(int n) {
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
        return id;
    }

    // Must stay above db: members are built in this order and destroyed in reverse, so the
    // directory exists before the file is opened and outlives the connection.
    testing::TempDir dir;
    sqlite::Database db{dir / "server.db", "Database error", std::chrono::milliseconds(0)};
};

TEST_F(DeviceTable, RecordsNormalisedAddressesAndCleanInfo) {
    // Each field shows one rule: the id is lowercased, the IPv6 address shortened, control
    // characters removed without a replacement, long text cut from 170 to 160, and the number 16
    // turned into text. Null and absent fields both become empty strings.
    const json report = {
        {"device_id", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
        {"local_ip", "FE80:0::1"},
        {"hostname", "PC-1\tbüro\n"},
        {"os", std::string(170, 'w')},
        {"ram", 16},
        {"cpu", nullptr},
    };
    record_device(db, "alice", report, "8.8.8.8", 1000.5);
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_EQ(column(id, "user"), "alice");
    EXPECT_EQ(column(id, "local_ip"), "fe80::1");
    EXPECT_EQ(column(id, "remote_ip"), "8.8.8.8");
    EXPECT_EQ(column(id, "public_ip"), "8.8.8.8");
    EXPECT_DOUBLE_EQ(scalar("SELECT seen FROM devices"), 1000.5);
    const json info = json::parse(column(id, "info"));
    EXPECT_EQ(info, (json{{"hostname", "PC-1büro"},
                          {"os", std::string(160, 'w')},
                          {"architecture", ""},
                          {"cpu", ""},
                          {"ram", "16"},
                          {"app_version", ""}}));
    // Looks at the raw column, because parsing would hide whether ü was stored as an ASCII escape.
    EXPECT_EQ(column(id, "info").find("b\\u00fcro") != std::string::npos, true);
}

TEST_F(DeviceTable, AddressRules) {
    struct Case {
        const char* local_ip;
        const char* remote;
        const char* local;
        const char* public_ip;
    };
    const Case cases[] = {
        {"192.168.1.5", "203.0.113.9", "192.168.1.5", ""},  // documentation range is not public
        {"8.8.8.8", "100.64.1.1", "", ""},                  // a public "local" address is dropped
        {"100.64.1.1", "2606:4700::1111", "", "2606:4700::1111"},
        {"0.0.0.0", "::ffff:8.8.4.4", "0.0.0.0", "::ffff:8.8.4.4"},
        {"255.255.255.255", "10.0.0.1", "255.255.255.255", ""},
        {"010.0.0.1", "not an address", "", ""},
        {"fd00::7", "fe80::1", "fd00::7", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new id per case means each check reads a fresh row, not an update of the previous one.
        const std::string id = device(++n);
        record_device(db, "alice", {{"device_id", id}, {"local_ip", c.local_ip}}, c.remote);
        EXPECT_EQ(column(id, "local_ip"), c.local) << c.local_ip;
        EXPECT_EQ(column(id, "remote_ip"), c.remote) << c.remote;
        EXPECT_EQ(column(id, "public_ip"), c.public_ip) << c.remote;
    }
}

TEST_F(DeviceTable, BadInputRecordsNothing) {
    const json good = {{"device_id", device(1)}};
    record_device(db, "alice", json::array({good}), "8.8.8.8");
    record_device(db, "alice", {{"device_id", "not-a-uuid"}}, "8.8.8.8");
    record_device(db, "alice", {{"device_id", 7}}, "8.8.8.8");
    record_device(db, "alice", json::object(), "8.8.8.8");
    record_device(db, "bob", good, "8.8.8.8");      // deleted account
    record_device(db, "mallory", good, "8.8.8.8");  // no account
    // No user has this name. Pasted into a query as SQL, its condition would match every account.
    record_device(db, "alice' OR '1'='1", good, "8.8.8.8");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM devices"), 0);
    // The same report now succeeds, so the refusals above came from the account or the shape of
    // the input and not from the report's contents.
    record_device(db, "carol", good, "8.8.8.8");  // pending accounts are recorded
    EXPECT_EQ(count("carol"), 1);
}

// A report whose text fields hold deep containers is refused whole, without recursing into
// it; the same report at the nesting cap is recorded.
TEST_F(DeviceTable, DeeplyNestedReportsRecordNothing) {
    // Starts from one empty array and wraps it levels - 1 times, so report(1) holds [] and
    // report(3) holds [[[]]]. The loop moves the value outward at each step, which avoids copying
    // the whole nest every time.
    const auto report = [](int levels) {
        json value = json::array();
        for (int i = 1; i < levels; ++i) {
            json outer = json::array();
            outer.push_back(std::move(value));
            value = std::move(outer);
        }
        return json{{"device_id", device(1)}, {"os", std::move(value)}};
    };
    record_device(db, "alice", report(100000), "8.8.8.8");
    record_device(db, "alice", report(32), "8.8.8.8");  // with the report object: 33 levels
    EXPECT_EQ(count("alice"), 0);
    // 31 arrays inside the report object make 32 levels, the deepest that is accepted.
    record_device(db, "alice", report(31), "8.8.8.8");
    EXPECT_EQ(count("alice"), 1);
    // A container in a text field is stored as its JSON text, here 62 characters and so under the
    // 160 limit.
    EXPECT_EQ(json::parse(column(device(1), "info"))["os"],
              std::string(31, '[') + std::string(31, ']'));
}

TEST_F(DeviceTable, AtMost32DevicesYetKnownOnesStillUpdate) {
    for (int i = 1; i <= MAX_DEVICES; ++i)
        record_device(db, "alice", {{"device_id", device(i)}, {"os", "v1"}}, "8.8.8.8", 1.0);
    EXPECT_EQ(count("alice"), 32);

    // A new device beyond the cap is dropped silently, and no older one is removed to make room.
    record_device(db, "alice", {{"device_id", device(33)}}, "8.8.8.8", 2.0);
    EXPECT_EQ(count("alice"), 32);
    EXPECT_EQ(column(device(33), "user"), "(no row)");

    // A known id is still accepted at the cap, and its info, addresses and time are all replaced.
    record_device(db, "alice", {{"device_id", device(7)}, {"os", "v2"}, {"local_ip", "10.0.0.7"}},
                  "1.1.1.1", 3.0);
    EXPECT_EQ(count("alice"), 32);
    EXPECT_EQ(json::parse(column(device(7), "info"))["os"], "v2");
    EXPECT_EQ(column(device(7), "local_ip"), "10.0.0.7");
    EXPECT_EQ(column(device(7), "public_ip"), "1.1.1.1");
    EXPECT_DOUBLE_EQ(scalar("SELECT seen FROM devices WHERE device_id = '" + device(7) + "'"), 3.0);

    // The cap is per user.
    record_device(db, "carol", {{"device_id", device(33)}}, "8.8.8.8");
    EXPECT_EQ(count("carol"), 1);
}

TEST_F(DeviceTable, NestsInsideTheCallersTransaction) {
    // record_device() has to work while a transaction is already open, where SQLite refuses a
    // second BEGIN, and must leave the outcome to the caller: the row is visible at once but goes
    // with the rollback.
    exec("BEGIN");
    record_device(db, "alice", {{"device_id", device(1)}}, "8.8.8.8");
    EXPECT_EQ(count("alice"), 1);
    exec("ROLLBACK");
    EXPECT_EQ(count("alice"), 0);
}

TEST_F(DeviceTable, DatabaseFailureIsReported) {
    exec("DROP TABLE devices");
    EXPECT_THROW(record_device(db, "alice", {{"device_id", device(1)}}, "8.8.8.8"), Failure);
    // A transaction left open after the error would make the next BEGIN on this connection fail.
    EXPECT_FALSE(db.in_transaction());  // nothing left open
}

}  // namespace
}  // namespace elmavor::accounts
