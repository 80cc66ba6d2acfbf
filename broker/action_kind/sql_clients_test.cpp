/*
 * Runs whole client commands and bare SQL texts through the kind and certainty rules, using tables
 * of literal cases. The first two tests start from argument lists, so they cover option parsing
 * and SQL judgement together; the last two feed texts straight to the SQL and meta-command tests.
 * Most tables state two expectations for each case, because a command can be a change and still be
 * certain.
 */
#include "broker/action_kind/sql_clients.hpp"

#include <gtest/gtest.h>

#include "broker/action_kind/test_words.hpp"

namespace tovrel::broker::action_kind {
namespace {


// `kind` and `certain` vary apart: a plain delete is C and true, since it changes data but its
// effect can be judged, while a call to sleep is C and false.
struct ClientCase {
  // Also tells the trace which client name to print, by comparing addresses.
  const SqlClientSpec* spec;
  Words args;
  ActionKind kind;
  bool certain;
};

TEST(ActionSqlClientTest, KindAndCertaintyOfClientCommands) {
  const auto* psql = &PSQL_CLIENT;
  const auto* mysql = &MYSQL_CLIENT;
  // The SQL with "total > 10" stays a read because the word after "-c" is taken as SQL and not
  // searched for metacharacters. Among the mysql cases, "create function" fails certainty on the
  // token "function", and the "dblink" and "load_file" cases fail on fragments of a called name.
  // The "-- gone" comment spoils a drop that would otherwise be certain.
  const std::vector<ClientCase> cases = {
      {psql, {"-h", "db.internal", "-c", "select id from users"}, R, true},
      {psql, {"-U", "app", "-d", "shop", "-c", "SELECT id FROM orders WHERE total > 10"}, R, true},
      {psql, {"postgres://u@h/db", "-c", "select 1"}, R, true},
      {psql, {"--command", "select 1"}, R, true},
      {psql, {"--command=select 1"}, R, true},
      {psql, {"-X", "-A", "-t", "-c", "select 1"}, R, true},
      {psql, {"-v", "ON_ERROR_STOP=1", "--set=x=1", "-c", "select 1"}, R, true},
      {psql, {"mydb", "-c", "\\dt"}, R, true},
      {psql, {"-c", "\\d users"}, R, true},
      {psql, {"-c", "select count(*) from users"}, C, false},  // a function call
      {psql, {"-c", "select * from t for update"}, C, false},
      {psql, {"-c", "delete from t where id = 1"}, C, true},
      {psql, {"-c", "select 1", "-c", "drop table t"}, C, true},
      {psql, {"-c", "\\copy t to x"}, C, false},
      {psql, {"-f", "x.sql"}, C, false},             // unlisted option
      {psql, {"-Atc", "select 1"}, C, false},        // a cluster is not listed
      {psql, {"mydb"}, C, false},                    // no SQL
      {psql, {"-c"}, C, false},                      // missing value
      {psql, {}, C, false},
      {psql, {"a", "b", "c", "-c", "select 1"}, C, false},  // three operands
      {psql, {"-c", "select 1", "|", "cat"}, C, false},      // metacharacter operand
      // The argument holds ";" and is not itself a collected text; its SQL is certain.
      {psql, {"--command=select 1; select 2"}, C, true},
      {psql, {"-pfoo", "-c", "select 1"}, C, false},  // -p takes a value in psql; no password form
      {mysql, {"-u", "root", "-psecret", "-e", "select 1"}, R, true},
      {mysql, {"-h", "db", "--port=3306", "-e", "select 1"}, R, true},
      {mysql, {"--execute=select 1"}, R, true},
      {mysql, {"-p", "-e", "select 1"}, R, true},
      {mysql, {"--ssl-mode=REQUIRED", "-e", "select 1"}, R, true},
      {mysql, {"-e", "select 1", "db"}, R, true},
      {mysql, {"-e", "select 1", "db", "other"}, C, false},  // two operands
      {mysql, {"-uroot", "-e", "select 1"}, C, false},       // attached value: unlisted
      {mysql, {"-e", "show tables"}, C, false},
      {mysql, {"-e", "select sleep(5)"}, C, false},
      {mysql, {"-e", "select 1", ">", "out"}, C, false},
      {mysql, {"-e", "delete from t where id = 1"}, C, true},
      {mysql, {"-e", "update users set name = 'x' where id = 1"}, C, true},
      {mysql, {"-e", "create function f() returns int return 1"}, C, false},
      {mysql, {"-e", "select load_file('/etc/passwd')"}, C, false},
      {mysql, {"-e", "insert into t select * from dblink('x')"}, C, false},
      {mysql, {"-e", "drop table t; -- gone"}, C, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.spec == psql ? "psql " : "mysql ") + shown(c.args));
    EXPECT_EQ(sql_client(c.args, *c.spec), c.kind);
    EXPECT_EQ(sql_certain(c.args, *c.spec), c.certain);
  }
}

// The "-readonly" case has two SQL operands, the first with two statements, and all three selects
// must be plain. Its ";" does no harm to the verdict, whereas the one in "db;rm -rf x" stands in
// the file name and ends the judgement. A lone "-" is taken for an unlisted option, not for a
// file.
TEST(ActionSqliteClientTest, KindAndCertainty) {
  const std::vector<KindCase> cases = {
      {{"db.sqlite", "select * from t"}, R, true},
      {{"-json", "db.sqlite", "select * from t"}, R, true},
      {{"--json", "db.sqlite", "select * from t"}, R, true},
      {{"-separator", ",", "db", "select 1"}, R, true},
      {{"-readonly", "db", "select 1; select 2", "select 3"}, R, true},
      {{"db.sqlite"}, C, false},
      {{}, C, false},
      {{"-cmd", "x", "db.sqlite", "select 1"}, C, false},  // unlisted option
      {{"-JSON", "db", "select 1"}, C, false},             // case is kept
      {{"-", "select 1"}, C, false},
      {{"db;rm -rf x", "select 1"}, C, false},
      {{"db.sqlite", ".tables"}, C, false},  // dot-command
      {{"db.sqlite", "  .schema"}, C, false},
      {{"db.sqlite", "update t set a = 1"}, C, true},
      {{"db.sqlite", "select 1", "delete from t"}, C, true},
      {{"db.sqlite", "attach database 'x' as y"}, C, false},
  };
  // These rules need no client spec, so the functions are handed over directly.
  expect_rules(cases, sqlite, sqlite_certain);
}

TEST(ActionSqlTextTest, PlainQueriesAndCertainStatements) {
  struct Case {
    std::string_view sql;
    // Wherever this is true, `certain` must be true as well, because the certainty test tries the
    // plain test first.
    bool plain;
    bool certain;
  };
  // In "exists (select 1) and (a or b)" the names before the parentheses are "exists" and "and",
  // both keywords, so the query stays plain. "count (*)" shows that a space does not hide a call.
  // "alter system" begins with a known verb and fails on the token "system". A final ";" leaves an
  // empty piece that is dropped, yet a text of nothing but ";" and spaces has no statement and
  // fails both tests.
  const std::vector<Case> cases = {
      {"SELECT 1", true, true},
      {"select * from t where id in (select id from u)", true, true},
      {"select * from t where exists (select 1) and (a or b)", true, true},
      {"select a from t; select b from u;", true, true},
      {"select a from t for update nowait", false, false},
      {"select a from t for share", false, false},
      {"select * into t2 from t", false, false},
      {"select count (*) from t", false, false},
      {"select pg_sleep(10)", false, false},
      {"select $1", false, false},
      {"select 1 -- x", false, false},
      {"select /* c */ 1", false, false},
      {"select 'a\\b'", false, false},
      {"with x as (select 1) select * from x", false, false},
      {"", false, false},
      {" ; ;", false, false},
      {"select 1; delete from t", false, true},
      {"delete from t where id = 1", false, true},
      {"grant all on t to u", false, true},
      {"insert into t values (1)", false, true},
      {"COMMENT ON TABLE t IS 'x'", false, true},
      {"alter system set x = 1", false, false},
      {"copy t to '/tmp/x'", false, false},
      {"create extension dblink", false, false},
      {"update t set a = lo_import('/etc/passwd')", false, false},
      {"create trigger t before insert on x", false, false},
      {"vacuum", false, false},
      {"show tables", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(plain_select(c.sql), c.plain);
    EXPECT_EQ(certain_sql(c.sql, false), c.certain);
  }
  // The leading space is trimmed before the dot is looked for.
  EXPECT_FALSE(certain_sql(" .tables", true));
  EXPECT_FALSE(certain_sql(".read x.sql", false));  // not a verb either
}

// Each "\\" in the table is one backslash in the text. "\\d1" fails on its digit, "\\x" is not a
// listing command, and a lone backslash leaves an empty command. "\\d users \\g out" names a
// listing command but is refused for the second backslash, and "dt" for having none.
TEST(ActionSqlTextTest, PsqlMetaCommandsThatOnlyDescribe) {
  struct Case {
    std::string_view text;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"\\d users", true},  {"\\dt", true},     {"  \\dt+  ", true}, {"\\dS+", true},
      {"\\du", true},       {"\\l", true},      {"\\l+", true},      {"\\conninfo", true},
      {"\\dt; drop table x", false},            {"\\copy t to x", false},
      {"\\! ls", false},    {"\\x", false},     {"\\d1", false},     {"\\d users | cat", false},
      {"\\d users \\g out", false},             {"dt", false},       {"\\", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(psql_meta_read(c.text), c.reads);
  }
}

}  // namespace
}  // namespace tovrel::broker::action_kind
