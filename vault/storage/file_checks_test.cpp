// The two checks that every unlock runs over the whole file: a file that breaks one rule
// (a CHECK constraint, NOT NULL, an index that disagrees with its table, pages no tree
// uses) is refused and left as it was, and the engine's CHECK test inside its integrity
// check finds exactly the rows that a query of the same expressions finds.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/sqlite.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/access/access.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/items_store/folders.hpp"
#include "vault/learning_store/learning.hpp"
#include "vault/storage/keying.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using testing::kTestPassphrase;
using testing::query_int;
using tovrel::testing::TempDir;

using tovrel::testing::file_contents;

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  ::chmod(path.c_str(), 0600);
}

void exec(sql::Connection& c, const std::string& sql) {
  auto done = c.exec(sql.c_str());
  ASSERT_TRUE(done) << sql << ": " << done.error().message;
}

// Every line that PRAGMA integrity_check reports (up to 1,000).
std::vector<std::string> integrity_lines(sql::Connection& c) {
  std::vector<std::string> lines;
  auto stmt = c.prepare("PRAGMA integrity_check(1000)");
  if (!stmt) return {"cannot prepare"};
  for (;;) {
    auto row = stmt->step();
    if (!row) return {"step failed"};
    if (!*row) return lines;
    lines.push_back(stmt->column_text(0));
  }
}

// ---- the engine's test of CHECK constraints, row by row ----

// Each table's CHECK constraints hold constant lists (text, numbers, a collation, no
// affinity), one list with a column in it, and a generated column with its own list. The
// rows put failing ones first, in the middle and last, and NULLs that pass.
TEST(EngineCheckConstraints, EachRowIsTestedAgainstItsListsAsAQueryTestsIt) {
  TempDir dir;
  auto opened = sql::Connection::open(dir / "checks.db", sql::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(opened);
  sql::Connection& c = *opened;
  exec(c,
       "CREATE TABLE kinds (id INTEGER PRIMARY KEY, kind TEXT NOT NULL CHECK (kind IN ('login', 'api_key', "
       "'note', 'card')), n INTEGER CHECK (n IN (1, 2, 3)));"
       "CREATE INDEX kinds_by_kind ON kinds (kind);"
       "CREATE TABLE states (id INTEGER PRIMARY KEY, state TEXT CHECK (state IN ('open', 'granted', 'denied')), "
       "next TEXT, CHECK (next IN ('open', 'closed', 'held', state)));"
       "CREATE TABLE words (id INTEGER PRIMARY KEY, word TEXT COLLATE NOCASE CHECK (word IN ('Alpha', 'Beta', "
       "'Gamma')));"
       "CREATE TABLE amounts (id INTEGER PRIMARY KEY, amount REAL CHECK (amount IN (1, 2.5, 3)), "
       "flag CHECK (flag IN (0, 1, 2)));"
       "CREATE TABLE derived (id INTEGER PRIMARY KEY, k TEXT, g INTEGER GENERATED ALWAYS AS (k IN ('x', 'y', 'z')) "
       "VIRTUAL, CHECK (g = 1 OR k IN ('p', 'q', 'r')));"
       "CREATE TABLE clean (id INTEGER PRIMARY KEY, v TEXT CHECK (v IN ('a', 'b', 'c')));");
  exec(c, "PRAGMA ignore_check_constraints = ON");
  exec(c, "BEGIN");
  const char* valid_kinds[] = {"login", "api_key", "note", "card"};
  for (int i = 0; i < 600; ++i) {
    auto insert = c.prepare("INSERT INTO kinds (kind, n) VALUES (?1, ?2)");
    ASSERT_TRUE(insert);
    insert->bind(1, i % 7 == 0 ? "secret" : valid_kinds[i % 4]);
    if (i % 5 == 0) {
      insert->bind_null(2);
    } else {
      insert->bind(2, i % 11 == 0 ? 4 : 1 + i % 3);
    }
    ASSERT_TRUE(insert->run());
  }
  exec(c,
       "INSERT INTO kinds (kind, n) VALUES ('login', 1), ('Login', 2);"
       "INSERT INTO states (state, next) VALUES ('denied', 'granted'), ('open', 'closed'), (NULL, 'elsewhere'),"
       " ('granted', 'granted'), ('open', 'denied'), ('weird', 'open'), ('held', NULL);"
       "INSERT INTO words (word) VALUES ('alpha'), ('GAMMA'), ('delta'), (NULL), ('Beta '), ('beta');"
       "INSERT INTO amounts (amount, flag) VALUES (2.5, 0), ('3', 2), (2, 1), (1, '1'), (3.0, x'01'), (NULL, 2);"
       "INSERT INTO derived (k) VALUES ('x'), ('p'), ('s'), (NULL), ('z'), ('t');"
       "INSERT INTO clean (v) VALUES ('a'), ('b'), ('c'), (NULL);");
  exec(c, "COMMIT");
  exec(c, "PRAGMA ignore_check_constraints = OFF");

  // The rows that fail, counted from the rows above and asked again by a query of the same
  // expressions (where a NULL result passes, as it does in a CHECK).
  struct Failing {
    std::string table;
    std::string where;
    std::int64_t rows;
  };
  const Failing failing[] = {
      {"kinds",
       "coalesce(NOT (kind IN ('login', 'api_key', 'note', 'card')), 0) OR coalesce(NOT (n IN (1, 2, 3)), 0)", 125},
      {"states",
       "coalesce(NOT (state IN ('open', 'granted', 'denied')), 0) OR "
       "coalesce(NOT (next IN ('open', 'closed', 'held', state)), 0)",
       4},
      {"words", "coalesce(NOT (word IN ('Alpha', 'Beta', 'Gamma')), 0)", 2},
      {"amounts", "coalesce(NOT (amount IN (1, 2.5, 3)), 0) OR coalesce(NOT (flag IN (0, 1, 2)), 0)", 3},
      {"derived", "coalesce(NOT (g = 1 OR k IN ('p', 'q', 'r')), 0)", 2},
      {"clean", "coalesce(NOT (v IN ('a', 'b', 'c')), 0)", 0},
  };
  for (int pass = 0; pass < 2; ++pass) {  // prepared twice: nothing of the first stays behind
    const auto lines = integrity_lines(c);
    std::size_t reported = 0;
    for (const Failing& f : failing) {
      const std::string line = "CHECK constraint failed in " + f.table;
      const auto found = static_cast<std::int64_t>(std::count(lines.begin(), lines.end(), line));
      EXPECT_EQ(found, f.rows) << f.table;
      EXPECT_EQ(query_int(c, "SELECT count(*) FROM " + f.table + " WHERE " + f.where), f.rows) << f.table;
      reported += static_cast<std::size_t>(found);
    }
    EXPECT_EQ(reported, lines.size()) << "only CHECK lines are reported";
  }
  // The generated column is the schema's own expression: queries after the checks still
  // compute it for every row.
  EXPECT_EQ(query_int(c, "SELECT sum(g) FROM derived"), 2);
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM derived WHERE g = 0"), 3);
  EXPECT_EQ(query_int(c, "SELECT sum(g) FROM derived WHERE id > 1"), 1);
}

// ---- vault files that break one rule each ----

// A vault whose tables with CHECK constraints hold rows: items with fields, tags, folders
// and history, a binding, an agent with grants, decisions.
class RefusedVaultFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto tv = std::make_unique<testing::TestVault>();
    Vault& v = tv->vault();
    auto parent = v.create_folder(std::nullopt, "Team");
    ASSERT_TRUE(parent);
    auto child = v.create_folder(parent->uuid, "Area");
    ASSERT_TRUE(child);
    std::vector<std::int64_t> ids;
    for (int n = 0; n < 4; ++n) {
      ItemDraft d;
      d.title = "Service " + std::to_string(n);
      d.notes = "notes";
      d.tags = {"work", "team" + std::to_string(n)};
      if (n % 2 == 0) {
        d.kind = CredentialKind::Login;
        d.fields.push_back(Field{"username", SecretValue("user" + std::to_string(n)), false});
        d.fields.push_back(Field{"password", SecretValue("pw-" + std::to_string(n)), true});
        d.fields.push_back(Field{"website", SecretValue("https://service" + std::to_string(n) + ".example"), false});
      } else {
        d.kind = CredentialKind::ApiKey;
        d.fields.push_back(Field{"host", SecretValue("api" + std::to_string(n) + ".example.com"), false});
        d.fields.push_back(Field{"token", SecretValue("tok-" + std::to_string(n)), true});
      }
      auto added = v.add_in_folder(std::move(d), n % 2 == 0 ? parent->uuid : child->uuid);
      ASSERT_TRUE(added) << added.error();
      ids.push_back(added->id);
    }
    ASSERT_TRUE(v.set_env_binding_with(ids[0], "", "password", std::nullopt));
    ASSERT_TRUE(v.set_env_binding_with(ids[1], "", "token", std::nullopt));
    auto agent = v.register_agent("agent");
    ASSERT_TRUE(agent);
    const auto agent_id = static_cast<std::int64_t>(agent->agent.id);
    ASSERT_TRUE(v.set_agent_sees_all(agent_id, true));
    ASSERT_TRUE(v.set_exec_grants_for_request(agent_id, {static_cast<std::uint64_t>(ids[1])}, std::nullopt, true,
                                              std::nullopt));
    for (std::uint64_t n = 0; n < 3; ++n) {
      learning::DecisionEntry e;
      e.at = 1'700'000'000 + n;
      e.agent_id = static_cast<std::uint64_t>(agent_id);
      e.agent_name = "agent";
      e.items = {static_cast<std::uint64_t>(ids[n])};
      e.command = {"curl", "https://api.example.com/v1/charges"};
      e.user_request = "list the charges";
      e.decision = n == 0 ? learning::LoggedDecision::Deny : learning::LoggedDecision::Allow;
      e.decided_by = n == 0 ? learning::DecidedBy::Owner : learning::DecidedBy::Model;
      e.asked = n == 0;
      ASSERT_TRUE(v.record_decision_with(e, {}));
    }
    tv->close();
    template_bytes_ = file_contents(tv->path());
    home_ = std::move(tv);
  }
  static void TearDownTestSuite() { home_.reset(); }

  // A connection keyed as the vault's, without its defensive mode, as a crafted file would
  // be written.
  static sql::Connection raw(const fs::path& path) {
    auto c = sql::Connection::open(path, sql::OpenMode::ReadWrite);
    if (!c) throw std::runtime_error("cannot open");
    if (!c->exec_secret(key_statement("key", kTestPassphrase))) throw std::runtime_error("cannot key");
    return std::move(*c);
  }

  // Unlocking the file at `path` fails with WrongKeyOrCorrupt and leaves its bytes alone.
  static void expect_refused(const fs::path& path, const std::string& what) {
    const std::string before = file_contents(path);
    {
      auto v = Vault::open(path);
      ASSERT_TRUE(v) << what;
      auto unlocked = v->unlock(kTestPassphrase);
      ASSERT_FALSE(unlocked) << what;
      EXPECT_EQ(unlocked.error(), VaultErrorKind::WrongKeyOrCorrupt) << what;
      EXPECT_TRUE(v->is_locked()) << what;
    }
    EXPECT_EQ(file_contents(path), before) << what << ": a refused file is not written";
  }

  fs::path copy_at(const std::string& name) const {
    write_bytes(dir_ / name, template_bytes_);
    return dir_ / name;
  }

  TempDir dir_;
  static inline std::unique_ptr<testing::TestVault> home_;
  static inline std::string template_bytes_;
};

TEST_F(RefusedVaultFiles, TheUntouchedFileUnlocks) {
  const fs::path path = copy_at("untouched.db");
  auto v = Vault::open(path);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->unlock(kTestPassphrase));
}

// The CHECK constraints of the schema, each with the columns it tests.
struct CheckOf {
  std::string table;
  std::vector<std::string> columns;
  std::string expression;
};

// Whether `expression` names `column` as a whole word outside quoted text.
bool names_column(std::string_view expression, std::string_view column) {
  const auto word = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; };
  bool quoted = false;
  for (std::size_t i = 0; i < expression.size(); ++i) {
    if (expression[i] == '\'') quoted = !quoted;
    if (quoted || !expression.substr(i).starts_with(column)) continue;
    const std::size_t end = i + column.size();
    if ((i == 0 || !word(expression[i - 1])) && (end == expression.size() || !word(expression[end]))) return true;
  }
  return false;
}

std::vector<CheckOf> schema_checks(sql::Connection& c) {
  std::vector<CheckOf> checks;
  auto tables = c.prepare("SELECT name, sql FROM sqlite_schema WHERE type = 'table' AND sql LIKE '%CHECK%'");
  if (!tables) throw std::runtime_error("cannot list tables");
  std::vector<std::pair<std::string, std::string>> rows;
  while (*tables->step()) rows.emplace_back(tables->column_text(0), tables->column_text(1));
  for (const auto& [table, sql] : rows) {
    std::vector<std::string> columns;
    auto info = c.prepare("SELECT name FROM pragma_table_info(?1)");
    info->bind(1, table);
    while (*info->step()) columns.push_back(info->column_text(0));
    for (std::size_t at = sql.find("CHECK ("); at != std::string::npos; at = sql.find("CHECK (", at + 1)) {
      std::size_t end = at + 6;
      for (int depth = 0; end < sql.size(); ++end) {
        if (sql[end] == '(') ++depth;
        if (sql[end] == ')' && --depth == 0) break;
      }
      CheckOf check{table, {}, sql.substr(at + 7, end - at - 7)};
      for (const std::string& col : columns) {
        if (names_column(check.expression, col)) check.columns.push_back(col);
      }
      if (!check.columns.empty()) checks.push_back(std::move(check));
    }
  }
  return checks;
}

// What a CHECK expression gives for one row of its table: 0 fails it, 1 or NULL pass it.
std::int64_t check_on_row(sql::Connection& c, const CheckOf& check, const std::string& row) {
  return query_int(c, "SELECT coalesce((" + check.expression + "), 1) FROM \"" + check.table +
                          "\" WHERE rowid = " + row);
}

// The values worth trying in a table's columns: the literals its CHECK constraints name,
// then a few of the sizes and numbers they bound.
std::vector<std::string> candidate_values(const std::string& table_sql) {
  std::vector<std::string> values;
  const std::regex literal("'[^']*'|\\b[0-9]+\\b");
  for (auto it = std::sregex_iterator(table_sql.begin(), table_sql.end(), literal); it != std::sregex_iterator();
       ++it) {
    if (std::find(values.begin(), values.end(), it->str()) == values.end()) values.push_back(it->str());
  }
  for (std::size_t length : {32, 43, 12}) values.push_back("'" + std::string(length, 'a') + "'");
  for (const char* v : {"1", "0", "'x'", "1024", "49152"}) values.emplace_back(v);
  return values;
}

// Puts one row that passes every constraint into an empty table (foreign keys off: the
// unlock's checks do not follow them), so that its CHECK constraints can be broken one at a
// time. False when no row was found.
bool fill_one_row(sql::Connection& c, const std::string& table, const std::vector<CheckOf>& checks) {
  auto schema = c.prepare("SELECT sql FROM sqlite_schema WHERE name = ?1");
  schema->bind(1, table);
  if (!*schema->step()) return false;
  const auto values = candidate_values(schema->column_text(0));
  struct Column {
    std::string name;
    std::vector<std::string> fits;  // candidates that pass the checks of this column alone
  };
  std::vector<Column> columns;
  auto info = c.prepare(
      "SELECT name, \"notnull\", dflt_value IS NOT NULL, pk, upper(type) = 'INTEGER' AND "
      "(SELECT count(*) FROM pragma_table_info(?1) WHERE pk > 0) = 1 FROM pragma_table_info(?1)");
  info->bind(1, table);
  while (*info->step()) {
    const std::string name = info->column_text(0);
    const bool checked = std::any_of(checks.begin(), checks.end(), [&](const CheckOf& k) {
      return k.table == table && std::find(k.columns.begin(), k.columns.end(), name) != k.columns.end();
    });
    const bool needed = info->column_int(1) != 0 && info->column_int(2) == 0;
    const bool row_id = info->column_int(3) == 1 && info->column_int(4) == 1;
    if (row_id || (!needed && !checked)) continue;
    columns.push_back({name, {}});
  }
  for (Column& col : columns) {
    for (const std::string& v : values) {
      bool fits = true;
      for (const CheckOf& k : checks) {
        if (k.table != table || k.columns != std::vector<std::string>{col.name}) continue;
        auto test =
            c.prepare("SELECT coalesce((" + k.expression + "), 1) FROM (SELECT " + v + " AS \"" + col.name + "\")");
        fits = fits && test && *test->step() && test->column_int(0) != 0;
      }
      if (fits) col.fits.push_back(v);
    }
    if (col.fits.empty()) return false;
  }
  // The first fitting value of every column, then each column moved on in turn.
  for (std::size_t attempt = 0; attempt < 64; ++attempt) {
    std::string names, chosen;
    for (std::size_t j = 0; j < columns.size(); ++j) {
      const std::size_t pick = attempt % columns.size() != j ? 0 : attempt / columns.size() + 1;
      names += (j ? ", \"" : "\"") + columns[j].name + "\"";
      chosen += (j ? ", " : "") + columns[j].fits[pick % columns[j].fits.size()];
    }
    const std::string insert = columns.empty() ? "INSERT INTO \"" + table + "\" DEFAULT VALUES"
                                               : "INSERT INTO \"" + table + "\" (" + names + ") VALUES (" + chosen + ")";
    if (c.exec(insert.c_str())) return true;
  }
  return false;
}

// Every CHECK constraint of the schema: a row of its table (one is put in where the table
// is empty) gets a value in one of the constraint's columns that fails that constraint and
// no other (written with checks off, as a crafted file could hold it), and each such file is
// refused.
TEST_F(RefusedVaultFiles, AFileBreakingAnyCheckConstraintIsRefused) {
  const fs::path work = copy_at("work.db");
  std::vector<std::pair<std::string, std::string>> broken;  // what, file bytes
  std::vector<std::string> untried;
  {
    sql::Connection c = raw(work);
    exec(c, "PRAGMA foreign_keys = OFF");
    const auto checks = schema_checks(c);
    ASSERT_GT(checks.size(), 70u);
    const std::vector<std::string> bogus = {"'bogus'", "-7", "99999999999", "''", "x'00'", "0", "1", "2"};
    for (const CheckOf& check : checks) {
      if (query_int(c, "SELECT count(*) FROM \"" + check.table + "\"") == 0 && !fill_one_row(c, check.table, checks)) {
        untried.push_back(check.table + " (no row fits): " + check.expression);
        continue;
      }
      const std::string row = "(SELECT min(rowid) FROM \"" + check.table + "\")";
      std::vector<const CheckOf*> others;
      for (const CheckOf& k : checks) {
        if (k.table == check.table && &k != &check) others.push_back(&k);
      }
      bool done = false;
      for (std::size_t col = 0; col < check.columns.size() && !done; ++col) {
        const std::string set = "UPDATE \"" + check.table + "\" SET \"" + check.columns[col] + "\" = ";
        const std::string saved = testing::query_text(
            c, "SELECT quote(\"" + check.columns[col] + "\") FROM \"" + check.table + "\" WHERE rowid = " + row);
        exec(c, "PRAGMA ignore_check_constraints = ON");
        for (const std::string& value : bogus) {
          if (!c.exec((set + value + " WHERE rowid = " + row).c_str())) continue;  // another constraint
          const bool only_this = check_on_row(c, check, row) == 0 &&
                                 std::all_of(others.begin(), others.end(),
                                             [&](const CheckOf* k) { return check_on_row(c, *k, row) != 0; });
          if (only_this) {
            const std::string what = check.table + ": " + check.expression + " with " + value;
            exec(c, "PRAGMA ignore_check_constraints = OFF");
            EXPECT_EQ(integrity_lines(c), std::vector<std::string>{"CHECK constraint failed in " + check.table})
                << what;
            exec(c, "PRAGMA ignore_check_constraints = ON");
            broken.emplace_back(what, file_contents(work));
          }
          exec(c, set + saved + " WHERE rowid = " + row);
          if (only_this) {
            done = true;
            break;
          }
        }
        exec(c, "PRAGMA ignore_check_constraints = OFF");
      }
      if (!done) untried.push_back(check.table + ": " + check.expression);
    }
    ASSERT_TRUE(c.close());
  }
  for (const std::string& u : untried) ADD_FAILURE() << "not tried: " << u;
  // Each unlock costs a key derivation; four files are tried at a time.
  constexpr std::size_t kAtOnce = 4;
  std::vector<std::thread> tries;
  for (std::size_t t = 0; t < kAtOnce; ++t) {
    tries.emplace_back([&, t] {
      for (std::size_t n = t; n < broken.size(); n += kAtOnce) {
        const fs::path p = dir_ / ("broken" + std::to_string(n) + ".db");
        write_bytes(p, broken[n].second);
        expect_refused(p, broken[n].first);
      }
    });
  }
  for (std::thread& t : tries) t.join();
  // The work file, with its added rows and every value put back, still unlocks.
  auto v = Vault::open(work);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->unlock(kTestPassphrase));
}

// Faults of the file's structure, each written through the engine's own schema table.
TEST_F(RefusedVaultFiles, AFileWhoseStructureDisagreesWithItselfIsRefused) {
  struct Case {
    std::string what;
    std::vector<std::string> first;   // run, then the connection is opened again
    std::vector<std::string> second;  // run on the fresh connection
  };
  // The statement that puts the index item_event_item back into the schema as it was.
  std::string restore_index;
  {
    sql::Connection c = raw(copy_at("template.db"));
    restore_index = testing::query_text(
        c, "SELECT 'INSERT INTO sqlite_schema VALUES (' || quote(type) || ', ' || quote(name) || ', ' || "
           "quote(tbl_name) || ', ' || rootpage || ', ' || quote(sql) || ')' FROM sqlite_schema "
           "WHERE name = 'item_event_item'");
    ASSERT_TRUE(c.close());
  }
  const Case cases[] = {
      {"a NULL in a NOT NULL column",
       {"PRAGMA writable_schema = ON",
        "UPDATE sqlite_schema SET sql = replace(sql, 'title TEXT NOT NULL', 'title TEXT') WHERE name = 'item'"},
       {"UPDATE item SET title = NULL WHERE id = (SELECT min(id) FROM item)", "PRAGMA writable_schema = ON",
        "UPDATE sqlite_schema SET sql = replace(sql, 'title TEXT,', 'title TEXT NOT NULL,') WHERE name = 'item'"}},
      {"rows that their index lacks",
       {"PRAGMA writable_schema = ON", "DELETE FROM sqlite_schema WHERE name = 'item_event_item'"},
       {"INSERT INTO item_event (item_id, at, kind, detail) SELECT item_id, at + 1, kind, detail FROM item_event",
        "PRAGMA writable_schema = ON", restore_index}},
      {"pages that no tree uses",
       {"PRAGMA writable_schema = ON",
        "DELETE FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'item_field' AND sql IS NOT NULL"},
       {}},
      {"an index whose tree is a table's",
       {"PRAGMA writable_schema = ON",
        "UPDATE sqlite_schema SET rootpage = (SELECT rootpage FROM sqlite_schema WHERE name = 'item_tag') "
        "WHERE type = 'index' AND tbl_name = 'item_field' AND sql IS NOT NULL"},
       {}},
  };
  int n = 0;
  for (const Case& k : cases) {
    const fs::path p = copy_at("structure" + std::to_string(n++) + ".db");
    for (const auto* step : {&k.first, &k.second}) {
      if (step->empty()) continue;
      sql::Connection c = raw(p);
      for (const std::string& sql : *step) exec(c, sql);
      ASSERT_TRUE(c.close()) << k.what;
    }
    {
      sql::Connection c = raw(p);
      const auto lines = integrity_lines(c);
      ASSERT_FALSE(lines.empty()) << k.what;
      EXPECT_NE(lines.front(), "ok") << k.what << ": the fault is in the file";
      {
        auto cipher = c.prepare("PRAGMA cipher_integrity_check");
        ASSERT_TRUE(cipher);
        EXPECT_FALSE(*cipher->step()) << k.what << ": every page is still validly encrypted";
      }
      ASSERT_TRUE(c.close());
    }
    expect_refused(p, k.what);
  }
}

// A byte flipped in the first, a middle or the last page is refused as a damaged file,
// whichever step reads that page first (the last one holds part of the schema, which the
// page cache setting reads before the checks run).
TEST_F(RefusedVaultFiles, ABadPageAnywhereIsRefused) {
  const std::size_t pages = template_bytes_.size() / 4096;
  ASSERT_GE(pages, 3u);
  for (const std::size_t page : {std::size_t{0}, pages / 2, pages - 1}) {
    std::string bytes = template_bytes_;
    bytes[page * 4096 + 2000] = static_cast<char>(bytes[page * 4096 + 2000] ^ 0x40);
    const fs::path p = dir_ / ("page" + std::to_string(page) + ".db");
    write_bytes(p, bytes);
    expect_refused(p, "a flipped byte in page " + std::to_string(page + 1));
  }
}

// A damaged page that no tree reads (a free page past the last table) is found by the
// cipher check alone, which runs on its own connection: its verdict refuses the file.
TEST_F(RefusedVaultFiles, ADamagedFreePageIsRefusedByTheCipherCheck) {
  const fs::path p = copy_at("free.db");
  std::int64_t last_page = 0;
  {
    sql::Connection c = raw(p);
    exec(c, "CREATE TABLE filler (x BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
            "WHERE i < 200) INSERT INTO filler SELECT randomblob(1000) FROM n; DROP TABLE filler");
    last_page = query_int(c, "PRAGMA page_count");
    ASSERT_GT(query_int(c, "PRAGMA freelist_count"), 50);
    ASSERT_TRUE(c.close());
  }
  std::string bytes = file_contents(p);
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(last_page) * 4096);
  bytes[(last_page - 1) * 4096 + 100] = static_cast<char>(bytes[(last_page - 1) * 4096 + 100] ^ 0x01);
  write_bytes(p, bytes);
  {
    sql::Connection c = raw(p);
    EXPECT_EQ(integrity_lines(c), std::vector<std::string>{"ok"}) << "no tree reads the page";
    {
      auto cipher = c.prepare("PRAGMA cipher_integrity_check");
      ASSERT_TRUE(cipher);
      ASSERT_TRUE(*cipher->step());
      EXPECT_EQ(cipher->column_text(0), "HMAC verification failed for page " + std::to_string(last_page));
    }
    ASSERT_TRUE(c.close());
  }
  expect_refused(p, "a damaged free page");
  // On one CPU the two checks run one after the other on the working connection.
  const pid_t child = ::fork();
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
    if (::sched_setaffinity(0, sizeof(one), &one) != 0) ::_exit(2);
    auto v = Vault::open(p);
    if (!v) ::_exit(3);
    auto unlocked = v->unlock(kTestPassphrase);
    ::_exit(!unlocked && unlocked.error() == VaultErrorKind::WrongKeyOrCorrupt ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "refused on one CPU too";
}

// The second connection of each unlock is closed with it: unlocking again and again leaves
// no descriptor behind.
TEST_F(RefusedVaultFiles, UnlockingAgainAndAgainLeavesNoDescriptorOpen) {
  const auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  auto v = Vault::open(copy_at("again.db"));
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->unlock(kTestPassphrase));
  ASSERT_TRUE(v->lock());
  const auto before = open_descriptors();
  for (int n = 0; n < 3; ++n) {
    ASSERT_TRUE(v->unlock(kTestPassphrase));
    ASSERT_TRUE(v->lock());
  }
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace tovrel::vault
