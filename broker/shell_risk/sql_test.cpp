/*
 * Fixes what the SQL predicates and the argument readers return, mostly for inputs near the border
 * between two classes. Table rows are checked one by one and print their input on failure, so a
 * new case needs only a new row. The functions are pure, so the order of rows and tests does not
 * matter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker/shell_risk/sql_analysis.hpp"
#include "broker/shell_risk/sql_arguments.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using Words = std::vector<std::string>;

TEST(SqlComments, Strip) {
  // Dashes inside quotes stay, and so does the blank before the real comment, which is why the
  // expected text ends in a space.
  EXPECT_EQ(strip_sql_comments("select 'a--b' -- note"), "select 'a--b' ");
  EXPECT_EQ(strip_sql_comments("a/* x */b"), "a b");
  EXPECT_EQ(strip_sql_comments("a--x"), "a");
  EXPECT_EQ(strip_sql_comments("a--x\nb"), "a\nb");
  EXPECT_EQ(strip_sql_comments("a/* open"), "a ");
  EXPECT_EQ(strip_sql_comments("a/*/ b */c"), "a c");
  EXPECT_EQ(strip_sql_comments("'it''s' -- x"), "'it''s' ");
}

// In every row of the table a write is also a change and a change is not a read. All three may be
// false, as for values (1).
struct SqlCase {
  std::string sql;
  bool writes;
  bool changes;
  bool reads;
};

TEST(SqlStatements, WritesChangesReads) {
  const SqlCase cases[] = {
      {"db.users.deleteMany({})", true, true, false},
      {"EXPLAIN ANALYZE DELETE FROM t", true, true, false},
      {"with x as (select 1) delete from t", true, true, false},
      {"insert into t values (1)", false, true, false},
      {"copy t from stdin", false, true, false},
      {"copy (select * from t) to stdout", false, false, false},
      {"pragma journal_mode=wal", false, true, false},
      {"pragma table_info(t)", false, false, false},
      {"with x as (insert into t values (1) returning *) select * from x", false, true, false},
      {"select 1; drop table t", true, true, false},
      {"select 1 -- ; drop table t", false, false, true},
      {"values (1)", false, false, false},
      {"", false, false, false},
      {"SHOW tables", false, false, true},
      {"select * from t where name = 'x'", false, false, true},
      {"/* drop */ select 1", false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sql_writes(c.sql), c.writes) << c.sql;
    EXPECT_EQ(sql_changes(c.sql), c.changes) << c.sql;
    EXPECT_EQ(sql_reads(c.sql), c.reads) << c.sql;
  }
}

TEST(SqlStatements, SchemaReads) {
  struct Case {
    std::string sql;
    bool schema;
  };
  // Near pairs show the limits: version() passes but pg_catalog.version() does not, and explain
  // may name a table with from while a plain select may not. \dt with a select on the next line
  // fails, because both lines must pass.
  const Case cases[] = {
      {"\\dt+ public.*", true},
      {"\\x", false},
      {"db.getCollectionNames()", true},
      {"db.users.find().count()", false},
      {"show full tables; show search_path", true},
      {"show server_version", true},
      {"show", false},
      {"show full", false},
      {"select version(); select current_database()", true},
      {"select count(*) from t", false},
      {"select pg_catalog.version()", false},
      {"select pg_sleep(10)", false},
      {"explain (analyze, buffers) select * from t where id in (1)", true},
      {"describe t", true},
      {"\\dt\nselect * from t", false},
      {" ; \n ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sql_schema_read(c.sql), c.schema) << c.sql;
}

TEST(SqlArguments, PlainReadsOfAnSqliteShell) {
  struct Case {
    Words argv;
    bool plain;
  };
  // Rows are refused for different reasons: a failing piece, as in select 1; delete from t, a
  // refused option such as -safe, a -c without its value, or no SQL at all, as with only a
  // database name.
  const Case cases[] = {
      {{"sqlite3", "db.sqlite", "select * from t"}, true},
      {{"sqlite3", "db.sqlite"}, false},
      {{"sqlite3", "-cmd", "select 1", "db"}, true},
      {{"sqlite3", "db", ".tables"}, true},
      {{"sqlite3", "db", ".output x"}, false},
      {{"sqlite3", "-safe", "db", "select 1"}, false},
      {{"sqlite3", "db", "pragma journal_mode"}, true},
      {{"sqlite3", "db", "pragma journal_mode=wal"}, false},
      {{"sqlite3", "db", "PRAGMA main.table_info(t)"}, true},
      {{"sqlite3", "db", "pragma pragma_list"}, true},
      {{"sqlite3", "db", "select readfile('x')"}, false},
      {{"sqlite3", "db", "  "}, false},
      {{"sqlite3", "db", "-c"}, false},
      {{"sqlite3", "-separator", "|", "db", "select 1;\nselect 2"}, true},
      {{"sqlite3", "db", "select 1; delete from t"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_sql_reads(c.argv), c.plain) << ::testing::PrintToString(c.argv);
}

TEST(SqlArguments, FindsSqlTexts) {
  EXPECT_EQ(sql_argument(Words{"psql", "-c", "select 1", "-c", "select 2"}), "select 1;\nselect 2");
  EXPECT_EQ(sql_argument(Words{"mysql", "-e", "-h", "x"}), std::nullopt);
  EXPECT_EQ(sql_argument(Words{"mysql", "-e", "drop table t"}), "drop table t");
  EXPECT_EQ(sql_argument(Words{"mongosh", "--eval=db.stats()"}), "db.stats()");
  EXPECT_EQ(sql_argument(Words{"tool", "db", "query", "--project-ref", "abc", "select 1"}), "select 1");
  EXPECT_EQ(sql_argument(Words{"tool", "--COMMAND=x"}), std::nullopt);
  EXPECT_EQ(sql_argument(Words{"psql", "-c"}), std::nullopt);
  // query still waits for its own text after -c has supplied a, so b is added as a second one.
  EXPECT_EQ(sql_argument(Words{"tool", "query", "-c", "a", "b"}), "a;\nb");
  EXPECT_EQ(data_query_texts(Words{"tool", "db.sqlite", "select 1", "-c", "a b", "single"}),
            (Words{"select 1", "a b"}));
}

}  // namespace
}  // namespace tovrel::broker::shell_risk
