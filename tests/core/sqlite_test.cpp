/*
 * Exercises the SQLite wrapper against a real database file in a temporary directory: binding and
 * reading values, nesting savepoints in a transaction, and the wording of errors. Each test gets a
 * fresh fixture, so table t starts out empty. Transactions and savepoints are driven by scope: one
 * that ends without commit() must leave no change behind, whether it ends normally or through an
 * exception.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "elmavor/core/errors.h"
#include "elmavor/core/sqlite.h"
#include "failures.h"
#include "temp_dir.h"

namespace elmavor::sqlite {
namespace {

using namespace std::chrono_literals;

class Sqlite : public ::testing::Test {
protected:
    // Declared before db: the directory must exist when the file is opened and must outlive the
    // connection.
    testing::TempDir dir;
    // With a time-out of 0ms a lock held elsewhere fails at once. The name is the prefix the error
    // texts are checked for.
    Database db{dir / "t.db", "Test store", 0ms};

    void SetUp() override { db.exec("CREATE TABLE t (a, b, c, d)"); }
    std::int64_t rows() {
        Statement count(db, "SELECT COUNT(*) FROM t");
        count.step();
        return count.integer(0);
    }
};

TEST_F(Sqlite, ValuesRoundTripBoundByPositionOrInSequence) {
    // The length is given because a plain C string would end at the embedded NUL, after 3 of the
    // 10 bytes.
    const std::string text("nul\0inside", 10);
    const std::optional<std::string> none;
    const std::int64_t big = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(db.run("INSERT INTO t VALUES (?, ?, ?, ?)", text, big, 2.5, none), 1);
    // Positions count from 1 and may be bound in any order; run() comes last.
    db.prepare("INSERT INTO t VALUES (?, ?, ?, ?)")
        .bind(4, std::optional<std::string>("four"))
        .bind(1, "one")
        .bind(3, nullptr)
        .bind(2, 7)
        .run();
    EXPECT_EQ(db.last_insert_rowid(), 2);

    Statement row(db, "SELECT a, b, c, d FROM t ORDER BY rowid");
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.text(0), text);
    EXPECT_EQ(row.integer(1), big);
    EXPECT_DOUBLE_EQ(row.real(2), 2.5);
    EXPECT_TRUE(row.is_null(3));
    EXPECT_EQ(row.optional_text(3), std::nullopt);
    // NULL reads as empty text here, so only is_null() and optional_text() tell it from a stored
    // "".
    EXPECT_EQ(row.text(3), "");
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.text(0), "one");
    EXPECT_EQ(row.integer(1), 7);
    EXPECT_TRUE(row.is_null(2));
    EXPECT_EQ(row.optional_text(3), "four");
    EXPECT_FALSE(row.step());
}

TEST_F(Sqlite, SavepointUndoesOnlyItsOwnWorkInsideTheCallersTransaction) {
    {
        Transaction outer(db);
        db.run("INSERT INTO t (a) VALUES (?)", "kept");
        {
            // Ends without commit(), which undoes its row but leaves outer open.
            Savepoint inner(db, "inner");
            db.run("INSERT INTO t (a) VALUES (?)", "undone");
        }
        {
            Savepoint inner(db, "inner");
            db.run("INSERT INTO t (a) VALUES (?)", "released");
            // Keeps the row only as part of outer, which can still drop it.
            inner.commit();
        }
        EXPECT_TRUE(db.in_transaction());
        outer.commit();
    }
    EXPECT_FALSE(db.in_transaction());
    Statement names(db, "SELECT a FROM t ORDER BY rowid");
    ASSERT_TRUE(names.step());
    EXPECT_EQ(names.text(0), "kept");
    ASSERT_TRUE(names.step());
    EXPECT_EQ(names.text(0), "released");
    EXPECT_FALSE(names.step());

    {
        Transaction dropped(db);
        db.run("DELETE FROM t");
    }
    EXPECT_EQ(rows(), 2);
}

TEST_F(Sqlite, FailuresNameTheConnectionAndLeaveNoTransactionOpen) {
    EXPECT_EQ(testing::failure_message([&] { db.prepare("SELECT a FROM nowhere"); }),
              "Test store: no such table: nowhere");
    EXPECT_EQ(testing::failure_message([&] {
                  // The second insert throws, so the transaction is unwound on the way out and
                  // takes the row "x" with it; hence the zero rows below.
                  Transaction transaction(db);
                  db.run("INSERT INTO t (a) VALUES (?)", "x");
                  db.exec("INSERT INTO missing VALUES (1)");
              }),
              "Test store: no such table: missing");
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(rows(), 0);

    // Another connection holding the write lock: BEGIN IMMEDIATE waits out the time-out.
    Database other(dir / "t.db", "Other", 0ms);
    Transaction held(other);
    EXPECT_EQ(testing::failure_message([&] { Transaction blocked(db); }),
              "Test store: database is locked");
    EXPECT_EQ(testing::failure_message(
                  [&] { Database(dir / "no" / "such" / "t.db", "Test store", 0ms); }),
              "Test store: unable to open database file");
}

}  // namespace
}  // namespace elmavor::sqlite
