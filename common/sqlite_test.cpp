// The statements a connection keeps for reuse: handed out again reset and without their
// old parameters, never two at once, and gone with the connection.
#include "common/sqlite.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tovrel::sql {
namespace {

Connection table_of_three() {
  auto c = Connection::open_memory();
  EXPECT_TRUE(c);
  EXPECT_TRUE(c->exec("CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  return std::move(*c);
}

TEST(StatementReuse, ADoneStatementComesBackResetAndWithoutItsParameters) {
  Connection c = table_of_three();
  constexpr std::string_view kText = "SELECT count(*), ?1 IS NULL FROM t WHERE v >= coalesce(?1, 0)";
  sqlite3_stmt* first = nullptr;
  {
    auto st = c.prepare(kText);
    ASSERT_TRUE(st);
    first = st->handle();
    st->bind(1, 2);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_int(0), 2);
    // Left in the middle of its rows on purpose.
  }
  auto again = c.prepare(kText);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->handle(), first);
  ASSERT_TRUE(*again->step());
  EXPECT_EQ(again->column_int(0), 3);  // the old 2 is not bound any more
  EXPECT_EQ(again->column_int(1), 1);
}

TEST(StatementReuse, OneTextInUseTwiceGivesTwoStatements) {
  Connection c = table_of_three();
  auto outer = c.prepare("SELECT v FROM t ORDER BY v");
  auto inner = c.prepare("SELECT v FROM t ORDER BY v");
  ASSERT_TRUE(outer && inner);
  EXPECT_NE(outer->handle(), inner->handle());
  ASSERT_TRUE(*outer->step());
  ASSERT_TRUE(*inner->step());
  ASSERT_TRUE(*inner->step());
  EXPECT_EQ(outer->column_int(0), 1);
  EXPECT_EQ(inner->column_int(0), 2);
}

TEST(StatementReuse, KeptStatementsDoNotHoldUpCloseOrSchemaChanges) {
  Connection c = table_of_three();
  { ASSERT_TRUE(c.prepare("SELECT v FROM t")); }
  // A kept statement is reset, so it blocks neither a new column nor a drop.
  ASSERT_TRUE(c.exec("ALTER TABLE t ADD COLUMN w TEXT"));
  {
    auto st = c.prepare("SELECT v FROM t");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
  }
  ASSERT_TRUE(c.exec("DROP TABLE t; CREATE TABLE t(v INTEGER)"));
  {
    auto st = c.prepare("SELECT v FROM t");
    ASSERT_TRUE(st);
    EXPECT_FALSE(*st->step());
  }
  EXPECT_TRUE(c.close());
}

TEST(StatementReuse, AStatementThatOutlivesItsConnectionIsStillFinalized) {
  std::optional<Statement> left;
  {
    Connection c = table_of_three();
    auto st = c.prepare("SELECT v FROM t");
    ASSERT_TRUE(st);
    left = std::move(*st);
    // Still out: the engine keeps the connection until the statement ends.
    EXPECT_FALSE(c.close());
  }
  ASSERT_TRUE(*left->step());
  EXPECT_EQ(left->column_int(0), 1);
  left.reset();  // finalized, not kept: leak checkers see nothing left
}

TEST(StatementReuse, AColumnDroppedSinceFailsAtPrepareAsBefore) {
  Connection c = table_of_three();
  ASSERT_TRUE(c.exec("ALTER TABLE t ADD COLUMN w TEXT"));
  { ASSERT_TRUE(c.prepare("SELECT w FROM t")); }
  ASSERT_TRUE(c.exec("ALTER TABLE t DROP COLUMN w"));
  EXPECT_FALSE(c.prepare("SELECT w FROM t"));
}

TEST(StatementReuse, ATextThatDoesNotPrepareIsNotKept) {
  Connection c = table_of_three();
  EXPECT_FALSE(c.prepare("SELECT nope FROM t"));
  ASSERT_TRUE(c.exec("ALTER TABLE t ADD COLUMN nope INTEGER"));
  EXPECT_TRUE(c.prepare("SELECT nope FROM t"));
}

}  // namespace
}  // namespace tovrel::sql
