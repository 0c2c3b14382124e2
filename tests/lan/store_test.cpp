/*
 * Covers the text form that stored_json() gives to values and the SQLite layer beneath the store:
 * schema, transactions and error reporting. Each database test creates its own file in a temporary
 * directory, so no rows pass from one test to another. The directory is declared before the
 * database, which is therefore destroyed first.
 */
#include <gtest/gtest.h>

#include "elmavor/core/errors.h"
#include "elmavor/lan/store.h"
#include "temp_dir.h"

namespace elmavor::lan {
namespace {

using nlohmann::json;

TEST(StoredJson, OrdinaryJsonWithBlanksAfterSeparatorsAndAsciiEscapes) {
    const json value = json::parse(R"({"b": [1, {"y": null, "x": true}], "a": "é\n", "c": {}})");
    EXPECT_EQ(stored_json(value),
              R"({"a": "\u00e9\n", "b": [1, {"x": true, "y": null}], "c": {}})");
    EXPECT_EQ(json::parse(stored_json(value)), value);
    EXPECT_EQ(stored_json(json::array()), "[]");
    // A lone 0xFF byte is not valid UTF-8, so it has no JSON text; the error must be the project's
    // own type.
    EXPECT_THROW(stored_json(json("\xff")), InvalidValue);
}

TEST(Store, SchemaHasExactlyTheFourTablesAndTheirKeys) {
    testing::TempDir dir;
    Database db(dir / "history.db");
    create_schema(db);
    create_schema(db);  // a second time changes nothing
    struct Column {
        std::string table, name, type;
        int key;  // position in the primary key, 0 when not part of it
    };
    // Listed by table name, then in column order, to match the rows read below. In pending the key
    // is the pair (nonce, peer), so one nonce can wait for several peers.
    const Column expected[] = {
        {"devices", "id", "TEXT", 1},      {"devices", "name", "TEXT", 0},
        {"devices", "ip", "TEXT", 0},      {"devices", "port", "INTEGER", 0},
        {"history", "nonce", "TEXT", 1},   {"history", "message", "TEXT", 0},
        {"offers", "id", "TEXT", 1},       {"offers", "peer", "TEXT", 0},
        {"offers", "path", "TEXT", 0},     {"offers", "name", "TEXT", 0},
        {"offers", "size", "INTEGER", 0},  {"offers", "sha", "TEXT", 0},
        {"pending", "nonce", "TEXT", 1},   {"pending", "peer", "TEXT", 2},
        {"pending", "payload", "TEXT", 0},
    };
    std::vector<Column> actual;
    Statement tables =
        db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (tables.step()) {
        Statement info = db.prepare("SELECT name, type, pk FROM pragma_table_info(?)");
        info.bind(1, tables.text(0));
        while (info.step()) {
            actual.push_back(
                {tables.text(0), info.text(0), info.text(1), static_cast<int>(info.integer(2))});
        }
    }
    // Must stop the test on a mismatch, because the loop indexes both lists by the length of
    // actual.
    ASSERT_EQ(actual.size(), std::size(expected));
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].table + "." + actual[i].name + " " + actual[i].type + " " +
                      std::to_string(actual[i].key),
                  expected[i].table + "." + expected[i].name + " " + expected[i].type + " " +
                      std::to_string(expected[i].key));
    }
    // The indexes SQLite makes by itself for primary keys have no SQL text, so only those from an
    // explicit CREATE INDEX would be counted.
    Statement indexes =
        db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
    indexes.step();
    EXPECT_EQ(indexes.integer(0), 0);
}

TEST(Store, TransactionRollsBackUnlessCommittedAndValuesStayData) {
    testing::TempDir dir;
    Database db(dir / "history.db");
    create_schema(db);
    const std::string hostile = "x'); DROP TABLE history; --";
    // The exception leaves the block before any commit, so destroying the transaction has to undo
    // n1.
    try {
        Transaction transaction(db);
        db.run("INSERT INTO history (nonce, message) VALUES (?, ?)", "n1", hostile);
        throw InvalidValue("stop");
    } catch (const InvalidValue&) {
    }
    {
        Transaction transaction(db);
        db.run("INSERT INTO history (nonce, message) VALUES (?, ?)", "n2", hostile);
        transaction.commit();
    }
    Statement rows = db.prepare("SELECT nonce, message FROM history");
    // Only the committed n2 may remain, with its quote and DROP TABLE text returned unchanged
    // because it was bound as a value.
    ASSERT_TRUE(rows.step());
    EXPECT_EQ(rows.text(0), "n2");
    EXPECT_EQ(rows.text(1), hostile);
    EXPECT_FALSE(rows.step());
}

TEST(Store, FailuresCarryTheStoreMessage) {
    testing::TempDir dir;
    Database db(dir / "history.db");
    try {
        db.run("INSERT INTO missing (a) VALUES (?)", 1);
        FAIL();
    } catch (const Failure& error) {
        EXPECT_NE(std::string(error.what()).find("no such table: missing"), std::string::npos);
    }
    // SQLite can create a missing file but not missing folders, so opening fails.
    EXPECT_THROW(Database(dir / "no" / "such" / "folder.db"), Failure);
}

}  // namespace
}  // namespace elmavor::lan
