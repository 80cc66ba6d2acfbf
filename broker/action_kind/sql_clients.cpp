/*
 * Judges database client commands in two stages. First the arguments are sorted into SQL texts,
 * options and operands, giving up on any unlisted option; then each text is lower-cased, searched
 * for parts that could hide something, split at ";" and tested word by word. The kind and the
 * certainty verdict share these stages: the first accepts plain selects and describing psql
 * commands, the second also statements that begin with a known verb. Giving up means Change for
 * the first and false for the second.
 */
#include "broker/action_kind/sql_clients.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "broker/action_kind/word_lists.hpp"

namespace tovrel::broker::action_kind {
namespace {

using words::one_of;

constexpr std::string_view kMysqlSql[] = {"-e", "--execute"};
// An entry here makes the scan step over the next word, unless the value is inline. A flag listed
// here by mistake would therefore hide the argument after it.
constexpr std::string_view kMysqlValues[] = {"-h", "--host", "-P", "--port", "-u", "--user",
                                             "-D", "--database", "--protocol"};
// "-p" is a flag for mysql because a password is never its next word: in "-p -e sql" the "-e" must
// still be seen. "--ssl-mode=REQUIRED" matches because the name is cut at "=" first.
constexpr std::string_view kMysqlFlags[] = {"-N", "--skip-column-names", "-B", "--batch", "-s", "--silent",
                                            "-t", "--table", "-E", "--vertical", "-r", "--raw",
                                            "-p", "--password", "--ssl", "--ssl-mode"};
constexpr std::string_view kPsqlSql[] = {"-c", "--command"};
// Case matters: "-p" is the port and "-P" a print setting, and both take a value, unlike mysql's
// "-p".
constexpr std::string_view kPsqlValues[] = {"-h", "--host", "-p", "--port", "-U", "--username", "-d", "--dbname",
                                            "-P", "--pset", "-F", "--field-separator", "-R",
                                            "--record-separator", "-v", "--set", "--variable"};
// Names are compared whole, so a cluster such as "-At" matches no entry and the command is given
// up.
constexpr std::string_view kPsqlFlags[] = {"-t", "--tuples-only", "-A", "--no-align", "-X", "--no-psqlrc",
                                           "-q", "--quiet", "-x", "--expanded", "-w", "--no-password",
                                           "-W", "--password", "-a", "-e", "-E", "-b", "-n", "--csv",
                                           "-H", "--html", "-l", "--list", "-1", "--single-transaction"};

// Written with one dash, because `sqlite_sql` reduces any run of leading dashes to one before
// comparing. Case is kept, so "-JSON" is not listed.
constexpr std::string_view kSqliteDisplayOptions[] = {"-csv",   "-box",    "-json",   "-line",     "-list",
                                               "-table", "-batch",  "-bail",   "-header",   "-column",
                                               "-readonly", "-noheader", "-markdown"};
constexpr std::string_view kSqliteValueOptions[] = {"-newline", "-separator", "-nullvalue"};

// Tokens that make a SELECT more than a read: it writes, locks, runs code or grants.
constexpr std::string_view kNotPlainTokens[] = {"do",    "set",    "into",   "lock",    "drop",     "share",  "alter",
                                         "update", "nowait", "insert", "delete", "execute", "truncate", "copy",
                                         "call",  "grant",  "merge",  "create",  "revoke",   "vacuum"};
// Keywords that may stand directly before "(" without calling a function.
constexpr std::string_view kParenKeywords[] = {"in",   "exists", "values", "any",   "all",     "some",      "and",
                                        "or",   "not",    "on",     "from",  "join",    "where",     "as",
                                        "select", "by",   "when",   "then",  "else",    "case",      "lateral",
                                        "over", "filter", "using",  "union", "intersect", "except",  "is",
                                        "between", "like", "ilike"};
// Counts only as the first word of a statement.
constexpr std::string_view kCertainVerbs[] = {"drop",   "alter",  "grant",  "insert",  "update",
                                       "delete", "create", "revoke", "comment", "truncate"};
// One of these anywhere in a statement takes its certainty away, even after a listed verb: "create
// trigger t before insert on x" begins with "create" but fails on "trigger".
constexpr std::string_view kUncertainTokens[] = {
    "do",     "copy",    "call",    "exec",     "load",     "infile",    "server",      "attach",
    "pragma", "system",  "execute", "outfile",  "program",  "trigger",   "foreign",     "mapping",
    "dumpfile", "function", "language", "procedure", "extension", "publication", "subscription"};
// Matched as parts of a called name, not whole: "lo_" catches "lo_import".
constexpr std::string_view kUncertainCallFragments[] = {
    "dblink", "lo_", "pg_read", "pg_ls_", "pg_stat_file", "pg_file", "load_file", "sys_", "xp_",
    "http",   "writefile", "readfile", "load_extension", "edit", "fts3_tokenizer", "pg_execute",
    "query_to_xml", "pg_sleep"};

// Looks for the same characters as `has_shell_syntax`; a "$" without "(" does not match.
bool has_metachar(std::string_view arg) {
  return arg.find_first_of("&;`|<>") != std::string_view::npos || words::contains(arg, "$(");
}

// Quotes mean nothing here, so words inside a literal become tokens too: "select 'drop'" gives
// "select" and "drop", and is then not plain. The views point into `lowered`.
std::vector<std::string_view> tokens(std::string_view lowered) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < lowered.size()) {
    if (!words::is_ident_char(lowered[i])) {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    while (i < lowered.size() && words::is_ident_char(lowered[i])) ++i;
    out.push_back(lowered.substr(begin, i - begin));
  }
  return out;
}

// The ";"-separated statements of a lower-cased text, trimmed, empty ones dropped.
std::vector<std::string_view> statements(std::string_view lowered) {
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  // Equality is allowed so that a text ending in ";" gets one more, empty, piece: for "a;" begin
  // goes 0, 2, 3 and the piece at 2 is dropped.
  while (begin <= lowered.size()) {
    // A ";" inside a literal splits as well. "select 'a;b'" becomes "select 'a" and "b'", and the
    // second piece is refused for not starting with a known word.
    std::size_t end = lowered.find(';', begin);
    if (end == std::string_view::npos) end = lowered.size();
    const std::string_view piece = words::trim(lowered.substr(begin, end - begin));
    if (!piece.empty()) out.push_back(piece);
    begin = end + 1;
  }
  return out;
}

// Parameters, escapes and comments can hide what a statement does.
bool has_hidden_text(std::string_view lowered) {
  // One "$" or backslash anywhere is enough, even inside a literal, as quotes are not parsed.
  return lowered.find_first_of("$\\") != std::string_view::npos || words::contains(lowered, "--") ||
         words::contains(lowered, "/*");
}

// Expects lower-cased text, as the tables are in lower case. The first word must be "select", so a
// query that begins with "with" is not plain.
bool plain_statement(std::string_view statement) {
  const auto toks = tokens(statement);
  if (toks.empty() || toks.front() != "select") return false;
  if (std::any_of(toks.begin(), toks.end(), [](std::string_view t) { return one_of(t, kNotPlainTokens); }))
    return false;
  const auto calls = function_calls(statement);
  // Each name before a "(" must be a keyword: "in (" passes and "count(" does not. A statement
  // without such names passes, since all_of holds for an empty list.
  return std::all_of(calls.begin(), calls.end(), [](const std::string& c) { return one_of(c, kParenKeywords); });
}

// Wider than the plain test: a call is refused only when its name contains a listed fragment.
// "insert into t values (1)" passes, while "update t set a = lo_import('x')" has a known verb and
// no uncertain token but fails on "lo_".
bool certain_statement(std::string_view statement) {
  if (plain_statement(statement)) return true;
  const auto toks = tokens(statement);
  if (toks.empty() || !one_of(toks.front(), kCertainVerbs)) return false;
  if (std::any_of(toks.begin(), toks.end(), [](std::string_view t) { return one_of(t, kUncertainTokens); }))
    return false;
  const auto calls = function_calls(statement);
  return std::none_of(calls.begin(), calls.end(), [](const std::string& c) {
    return std::any_of(std::begin(kUncertainCallFragments), std::end(kUncertainCallFragments),
                       [&](std::string_view f) { return words::contains(c, f); });
  });
}

// The SQL texts of a client command, or nothing when its arguments cannot be judged.
// `for_certainty` selects the metacharacter test of the certainty rule: SQL option
// values are judged as SQL there, and every other argument must be free of them.
std::optional<std::vector<std::string>> client_sql(Args args, const SqlClientSpec& spec, bool for_certainty) {
  std::vector<std::string> texts;
  std::size_t operand_count = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    if (arg.starts_with("--")) {
      // Cuts at the first "=", so a later one stays in the SQL: "--command=select a=1" gives
      // "select a=1".
      const auto eq = arg.find('=');
      if (eq != std::string::npos && eq >= 2) {
        name = std::string_view(arg).substr(0, eq);
        inline_value = std::string_view(arg).substr(eq + 1);
      }
    }
    const bool is_sql_option = one_of(name, spec.sql_options);
    if (has_metachar(arg)) {
      if (for_certainty && !is_sql_option) return std::nullopt;
      // The value after a separate "-c" is stepped over below and does not reach this test. The
      // inline "--command=select 1; select 2" does: it equals no collected text, so the kind
      // becomes Change, whereas under `for_certainty` it goes on to be judged as SQL.
      if (!for_certainty && (texts.empty() || std::find(texts.begin(), texts.end(), arg) == texts.end()))
        return std::nullopt;
    }
    if (is_sql_option) {
      if (inline_value) {
        texts.emplace_back(*inline_value);
      } else if (i + 1 < args.size()) {
        texts.push_back(args[++i]);
      } else {
        return std::nullopt;
      }
      continue;
    }
    if (one_of(name, spec.value_options)) {
      // Keeps the value from being counted as an operand or read as an option.
      if (!inline_value) ++i;
      continue;
    }
    if (!arg.empty() && arg.front() == '-') {
      if (one_of(name, spec.flag_options)) continue;
      // mysql's -pSECRET: the password written directly after the option.
      if (!spec.meta_commands && arg.size() >= 2 && arg.starts_with("-p")) continue;
      return std::nullopt;
    }
    ++operand_count;
  }
  // Without the empty check a bare "mydb" would return an empty list, and the callers' all_of
  // would take that for a read.
  if (texts.empty() || operand_count > spec.max_operands) return std::nullopt;
  return texts;
}

// The SQL texts of a sqlite3 command (the operands after the database file), or
// nothing when its arguments cannot be judged.
std::optional<std::vector<std::string_view>> sqlite_sql(Args args) {
  std::vector<std::string_view> ops;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.empty() || arg.front() != '-') {
      ops.push_back(arg);
      continue;
    }
    // sqlite3 accepts "-json" and "--json" alike.
    const auto body = arg.find_first_not_of('-');
    // "--json" becomes "-json". A word made only of dashes becomes "-", which is in neither table,
    // so the command is given up.
    const std::string option = fmt::format("-{}", body == std::string_view::npos ? std::string_view{} : arg.substr(body));
    if (one_of(option, kSqliteDisplayOptions)) continue;
    if (one_of(option, kSqliteValueOptions)) {
      ++i;
      continue;
    }
    return std::nullopt;
  }
  // Needs the database file and at least one SQL text; the size test also guards ops[0]. Only the
  // file name is searched for metacharacters, because a ";" between statements is normal in the
  // texts after it.
  if (ops.size() < 2 || has_metachar(ops[0])) return std::nullopt;
  return std::vector<std::string_view>(ops.begin() + 1, ops.end());
}

}  // namespace

// The 1 is the operand limit. The false rules out backslash commands and at the same time enables
// the "-psecret" form in `client_sql`.
const SqlClientSpec MYSQL_CLIENT{kMysqlSql, kMysqlValues, kMysqlFlags, 1, false};
const SqlClientSpec PSQL_CLIENT{kPsqlSql, kPsqlValues, kPsqlFlags, 2, true};

bool plain_select(std::string_view sql) {
  const std::string lowered = words::lower(sql);
  if (has_hidden_text(lowered)) return false;
  const auto stmts = statements(lowered);
  // The empty check matters because all_of holds for an empty list: " ; ;" has no statement and
  // must not pass as plain.
  return !stmts.empty() && std::all_of(stmts.begin(), stmts.end(), plain_statement);
}

bool certain_sql(std::string_view sql, bool refuse_dot_commands) {
  const std::string lowered = words::lower(sql);
  if (has_hidden_text(lowered)) return false;
  // `tokens` drops the dot, so without this test ".drop x" would seem to begin with the verb
  // "drop".
  if (refuse_dot_commands && words::trim(lowered).starts_with(".")) return false;
  const auto stmts = statements(lowered);
  return !stmts.empty() && std::all_of(stmts.begin(), stmts.end(), certain_statement);
}

bool psql_meta_read(std::string_view text) {
  text = words::trim(text);
  if (!text.starts_with("\\")) return false;
  const std::string_view after = text.substr(1);
  const std::string_view rest = words::trim(after);
  // When there is no white space, find_first_of gives npos, the largest size, and min picks the
  // whole length.
  const std::string_view command = rest.substr(0, std::min(rest.size(), rest.find_first_of(" \t\n\v\f\r")));
  if (command.empty()) return false;
  const bool listing =
      command == "l" || command == "l+" || command == "conninfo" ||
      (command.front() == 'd' && std::all_of(command.begin(), command.end(), [](char c) {
         return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+';
       }));
  // `after` begins past the leading backslash, so a backslash found here starts a second command,
  // as in "\d users \g out".
  return listing && after.find_first_of(";\\|`<>") == std::string_view::npos;
}

ActionKind sql_client(Args args, const SqlClientSpec& spec) {
  if (args.empty()) return ActionKind::Change;
  const auto texts = client_sql(args, spec, false);
  if (!texts) return ActionKind::Change;
  const bool reads = std::all_of(texts->begin(), texts->end(), [&](const std::string& t) {
    // A meta-command can pass only the second test, since `plain_select` refuses any backslash.
    return plain_select(t) || (spec.meta_commands && psql_meta_read(t));
  });
  return reads ? ActionKind::Read : ActionKind::Change;
}

bool sql_certain(Args args, const SqlClientSpec& spec) {
  if (args.empty()) return false;
  const auto texts = client_sql(args, spec, true);
  if (!texts) return false;
  return std::all_of(texts->begin(), texts->end(), [&](const std::string& t) {
    // Dot commands belong to sqlite3, so they get no special refusal here.
    return plain_select(t) || (spec.meta_commands && psql_meta_read(t)) || certain_sql(t, false);
  });
}

ActionKind sqlite(Args args) {
  if (args.empty()) return ActionKind::Change;
  const auto texts = sqlite_sql(args);
  if (!texts) return ActionKind::Change;
  // `sqlite_sql` never returns an empty list, so all_of has at least one text to test.
  return std::all_of(texts->begin(), texts->end(), plain_select) ? ActionKind::Read : ActionKind::Change;
}

bool sqlite_certain(Args args) {
  // A read counts as certain at once. Otherwise the texts are collected again, because `sqlite`
  // hands back only the kind.
  if (sqlite(args) == ActionKind::Read) return true;
  if (args.empty()) return false;
  const auto texts = sqlite_sql(args);
  if (!texts) return false;
  return std::all_of(texts->begin(), texts->end(),
                     [](std::string_view t) { return plain_select(t) || certain_sql(t, true); });
}

}  // namespace tovrel::broker::action_kind
