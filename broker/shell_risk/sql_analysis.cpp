/*
 * Judges SQL, and some psql, MongoDB and Redis commands, by words and substrings, without a
 * parser. sql_writes and sql_changes lower-case the text, strip comments, look for marker
 * substrings and then take the first word of each statement that is not a lead-in. The predicates
 * build on each other: sql_changes includes what sql_writes finds, sql_reads requires that nothing
 * changes, and sql_schema_read uses both on single pieces. A new verb or marker therefore also
 * alters the results of the predicates built on it.
 */
#include "broker/shell_risk/sql_analysis.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "broker/shell_risk/shell_words.hpp"
#include "broker/shell_risk/text_scan.hpp"
#include "common/ascii.hpp"
#include "common/text.hpp"

namespace tovrel::broker::shell_risk {
namespace {

template <std::size_t N>
bool contains_any(std::string_view hay, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return hay.find(n) != std::string_view::npos; });
}

// Returns views into `text`, which must outlive them. Each character of `separators` cuts by
// itself, and empty pieces are kept: "a;;b" gives a, an empty piece and b, so there is always at
// least one piece.
std::vector<std::string_view> split_at(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto p = text.find_first_of(separators, start);
    out.push_back(text.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

constexpr std::array<std::string_view, 6> kLeadIns = {"explain", "analyze", "analyse", "verbose", "begin", "with"};

// Skipping lead-ins takes explain analyze delete from t to delete. After with comes a name, such
// as x in with x as, and not a verb, so the callers check with statements separately.
std::optional<std::string> verb_of(const std::vector<std::string>& w) {
  for (const auto& word : w) {
    if (!scan::among(word, kLeadIns)) return word;
  }
  return std::nullopt;
}

std::string first_word(std::string_view text) {
  auto w = words(text);
  return w.empty() ? std::string() : w.front();
}

bool calls_read_functions_only(std::string_view s) {
  static constexpr std::array<std::string_view, 23> kReadFunctions = {
      "sum",     "avg",      "min",        "max",          "now",           "cast",
      "count",   "lower",    "upper",      "nullif",       "length",        "to_char",
      "extract", "version",  "coalesce",   "date_trunc",   "current_user",  "current_schema",
      "pg_size_pretty", "current_database", "pg_database_size", "pg_relation_size",
      "pg_total_relation_size"};
  static constexpr std::array<std::string_view, 29> kKeywords = {
      "in",    "exists", "any",    "all",     "some",     "over",    "filter",  "values",  "as",   "from",
      "join",  "on",     "where",  "and",     "or",       "not",     "select",  "using",   "lateral",
      "by",    "interval", "explain", "analyze", "analyse", "verbose", "format", "costs", "buffers", "timing"};
  // Walks back from each opening parenthesis over blanks and name characters. A bare group has an
  // empty name and passes, in (1) passes as a keyword, and pg_sleep(10) fails. The dot belongs to
  // the name, so pg_catalog.version() fails although version is listed.
  for (auto p = s.find('('); p != std::string_view::npos; p = s.find('(', p + 1)) {
    std::string_view before = s.substr(0, p);
    while (!before.empty() && ascii::is_space(before.back())) before.remove_suffix(1);
    std::size_t start = before.size();
    while (start > 0) {
      char c = before[start - 1];
      bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '.';
      if (!name_char) break;
      --start;
    }
    std::string_view name = before.substr(start);
    if (!name.empty() && !scan::among(name, kReadFunctions) && !scan::among(name, kKeywords)) return false;
  }
  return true;
}

bool is_schema_subject(const std::vector<std::string>& w, std::size_t at) {
  static constexpr std::array<std::string_view, 12> kSubjects = {
      "dbs", "keys", "index", "table", "tables", "fields", "create", "columns", "indexes", "schemas",
      "databases", "collections"};
  if (at >= w.size()) return false;
  if (scan::among(w[at], kSubjects)) return true;
  if (at + 1 < w.size()) {
    // words cuts at underscores, so search_path arrives as two words.
    if (w[at] == "search" && w[at + 1] == "path") return true;
    if (w[at] == "server" && w[at + 1] == "version") return true;
  }
  return false;
}

// Takes one trimmed, lower-cased piece, because its prefixes and lists are in lower case. The
// start picks the dialect: a backslash command, a db. call, or SQL words.
bool is_schema_statement(const std::string& s) {
  if (s.starts_with('\\')) {
    static constexpr std::array<std::string_view, 23> kMeta = {
        "\\d",   "\\l",   "\\d+",  "\\dt",  "\\di",  "\\dv",  "\\dm",  "\\ds",  "\\df",  "\\dn",  "\\dx", "\\db",
        "\\l+",  "\\dt+", "\\di+", "\\dv+", "\\dm+", "\\ds+", "\\df+", "\\dn+", "\\dx+", "\\db+", "\\conninfo"};
    std::string_view after = std::string_view(s).substr(1);
    while (!after.empty() && ascii::is_space(after.front())) after.remove_prefix(1);
    auto end = std::find_if(after.begin(), after.end(), ascii::is_space);
    std::string cmd(1, '\\');
    cmd.append(after.begin(), end);
    return scan::among(cmd, kMeta);
  }
  if (s.starts_with("db.")) {
    static constexpr std::array<std::string_view, 7> kCalls = {"getcollectionnames()", "getcollectioninfos()",
                                                               "getindexes()",          "getindexkeys()",
                                                               "stats()",               "version()",
                                                               "getname()"};
    std::string_view r = std::string_view(s).substr(3);
    if (r.empty()) return false;
    bool chars_ok = std::all_of(r.begin(), r.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '(' || c == ')' ||
             c == '.' || c == '_';
    });
    bool ends_ok = std::any_of(kCalls.begin(), kCalls.end(), [&](std::string_view c) { return r.ends_with(c); });
    // One opening parenthesis allows a single call: db.users.stats() passes, while
    // db.users.find().stats() has two and fails.
    return chars_ok && ends_ok && std::count(r.begin(), r.end(), '(') == 1;
  }
  auto w = words(s);
  if (w.empty()) return false;
  const std::string& first = w.front();
  if (first == "show") {
    if (is_schema_subject(w, 1)) return true;
    return w.size() > 1 && w[1] == "full" && is_schema_subject(w, 2);
  }
  // sql_reads does not accept describe as a first word, so only the absence of changes is tested.
  if (first == "desc" || first == "describe") return !sql_changes(s);
  if (first == "select") {
    // The word from rules a select out even when its functions are listed: select count(*) from t
    // is no schema read.
    if (std::find(w.begin(), w.end(), "from") != w.end()) return false;
    return sql_reads(s) && calls_read_functions_only(s);
  }
  // A plan is returned in place of rows, so from is allowed here. explain is itself a listed
  // keyword, which lets explain (analyze, buffers) pass.
  if (first == "explain") return sql_reads(s) && calls_read_functions_only(s);
  return false;
}

}  // namespace

std::string strip_sql_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // A doubled quote needs no case of its own: in 'it''s' the first of the pair closes the string
    // and the second opens it again at once.
    if (in_string) {
      out.push_back(c);
      if (c == '\'') in_string = false;
      ++i;
    } else if (c == '\'') {
      out.push_back(c);
      in_string = true;
      ++i;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      auto nl = text.find('\n', i + 2);
      if (nl == std::string_view::npos) return out;
      out.push_back('\n');
      i = nl + 1;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      auto close = text.find("*/", i + 2);
      out.push_back(' ');
      if (close == std::string_view::npos) return out;
      i = close + 2;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

namespace {

// sql_writes of a text already lower-cased and stripped of comments.
bool writes_stripped(std::string_view t) {
  // Matched anywhere in the text, since such calls need not begin with a verb:
  // db.users.deleteMany({}) contains deletemany once lowered.
  static constexpr std::array<std::string_view, 6> kMarkers = {"dropdatabase", "deletemany", "deleteone",
                                                               ".drop(",       "flushall",   "flushdb"};
  if (contains_any(t, kMarkers)) return true;
  static constexpr std::array<std::string_view, 10> kVerbs = {"drop",   "alter",  "grant",   "delete",  "update",
                                                              "revoke", "vacuum", "reindex", "cluster", "truncate"};
  for (std::string_view statement : split_at(t, ";")) {
    auto w = words(statement);
    auto verb = verb_of(w);
    if (verb && scan::among(*verb, kVerbs)) return true;
    if (!w.empty() && w.front() == "with") {
      // What follows the last closing parenthesis is taken as the main statement: with x as
      // (select 1) delete from t gives delete. insert counts as a write here, while a plain insert
      // counts only as a change.
      auto close = statement.rfind(')');
      if (close != std::string_view::npos) {
        std::string after = first_word(statement.substr(close + 1));
        if (after == "delete" || after == "update" || after == "insert") return true;
      }
    }
  }
  return false;
}

}  // namespace

bool sql_writes(std::string_view text) { return writes_stripped(strip_sql_comments(text::to_lower(text))); }

bool sql_changes(std::string_view text) {
  // The text is lowered and stripped once, for both tests.
  const std::string t = strip_sql_comments(text::to_lower(text));
  if (writes_stripped(t)) return true;
  static constexpr std::array<std::string_view, 8> kMarkers = {
      ".insert", ".update", ".replace", ".createindex", ".createcollection", ".findoneandupdate",
      ".findoneandreplace", ".save("};
  if (contains_any(t, kMarkers)) return true;
  static constexpr std::array<std::string_view, 16> kVerbs = {
      "do",     "call",   "exec",    "load",    "merge",   "insert",  "upsert",  "create",
      "rename", "import", "attach",  "detach",  "replace", "comment", "refresh", "execute"};
  for (std::string_view statement : split_at(t, ";")) {
    auto w = words(statement);
    auto verb = verb_of(w);
    if (verb && scan::among(*verb, kVerbs)) return true;
    // Only copying in counts: copy t from stdin is a change, while copy (select * from t) to
    // stdout holds both words and is not.
    if (verb == "copy" && statement.find(" from ") != std::string_view::npos &&
        statement.find(" to ") == std::string_view::npos) {
      return true;
    }
    if (verb == "pragma" && statement.find('=') != std::string_view::npos) return true;
    if (!w.empty() && w.front() == "with") {
      auto pieces = split_at(statement, "(");
      // Piece 0 stands before the first parenthesis; a later one starts just inside a parenthesis,
      // where with x as (insert into t ...) shows insert.
      for (std::size_t k = 1; k < pieces.size(); ++k) {
        std::string head = first_word(pieces[k]);
        if (head == "insert" || head == "update" || head == "delete" || head == "merge") return true;
      }
    }
  }
  return false;
}

bool sql_reads(std::string_view text) {
  auto w = words(strip_sql_comments(text));
  if (w.empty()) return false;
  static constexpr std::array<std::string_view, 4> kQueryWords = {"with", "show", "explain", "select"};
  // Only the first word of the whole text is checked here; later statements are looked at by
  // sql_changes alone. values (1) thus neither changes nor reads.
  if (!scan::among(w.front(), kQueryWords)) return false;
  // What writes also changes, so one test covers both.
  return !sql_changes(text);
}

bool sql_schema_read(std::string_view text) {
  std::string stripped = strip_sql_comments(text);
  bool any = false;
  // Comments go first so that a separator inside one does not cut. A line feed also separates, so
  // each line of a longer statement must qualify by itself.
  for (std::string_view piece : split_at(stripped, ";\n")) {
    piece = text::trim_white_space(piece);
    if (piece.empty()) continue;
    any = true;
    if (!is_schema_statement(text::to_lower(piece))) return false;
  }
  return any;
}

}  // namespace tovrel::broker::shell_risk
