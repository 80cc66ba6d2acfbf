/*
 * Finds the SQL inside the argv of database clients and, for an sqlite3-style shell, decides
 * whether all of it only reads. plain_sql_reads sorts options from the database name and the SQL,
 * then passes each text to plain_read_text, which splits it and hands lower-cased pieces to
 * plain_read_piece; ordinary SQL ends at sql_reads. sql_argument and data_query_texts only collect
 * text and do not judge it. The first word of argv is taken as the program and skipped.
 */
#include "broker/shell_risk/sql_arguments.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "broker/shell_risk/shell_words.hpp"
#include "broker/shell_risk/sql_analysis.hpp"
#include "broker/shell_risk/text_scan.hpp"
#include "common/ascii.hpp"
#include "common/text.hpp"

namespace tovrel::broker::shell_risk {
namespace {

bool is_option(std::string_view arg) { return !arg.empty() && arg.front() == '-'; }

// `arg` lower-cased into `buffer`, which the caller reuses from word to word so that the
// words of one command cost at most one allocation.
std::string_view lowered_into(std::string_view arg, std::string& buffer) {
  // Bytes from 0x80 up may belong to a multi-byte letter, so such words go to text::to_lower;
  // plain ASCII is lowered in place. Either way the result points into `buffer` and is valid only
  // until the next call with it.
  if (std::any_of(arg.begin(), arg.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    buffer = text::to_lower(arg);
    return buffer;
  }
  buffer.assign(arg);
  for (char& c : buffer) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return buffer;
}

// The name a pragma statement reads: after the leading "pragma" repetitions and blanks, up
// to a blank or "(", without a schema prefix.
std::string_view pragma_name(std::string_view p) {
  while (p.starts_with("pragma")) p.remove_prefix(6);
  while (!p.empty() && ascii::is_space(p.front())) p.remove_prefix(1);
  auto end = std::find_if(p.begin(), p.end(), [](char c) { return ascii::is_space(c) || c == '('; });
  std::string_view name(p.data(), static_cast<std::size_t>(end - p.begin()));
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

bool plain_read_piece(const std::string& p) {
  static constexpr std::array<std::string_view, 7> kFileFunctions = {
      "readfile(", "writefile(", "edit(", "load_extension(", "fsdir(", "sqlar_", "zipfile("};
  // Checked before the kind of statement, because a select can call such a function too: select
  // readfile('x') would otherwise count as a read.
  if (std::any_of(kFileFunctions.begin(), kFileFunctions.end(),
                  [&](std::string_view f) { return p.find(f) != std::string::npos; })) {
    return false;
  }
  if (p.starts_with('.')) {
    static constexpr std::array<std::string_view, 12> kDotCommands = {
        ".show",    ".mode",    ".width",   ".schema",  ".tables",    ".dbinfo",
        ".header",  ".indexes", ".indices", ".headers", ".databases", ".fullschema"};
    // The whole first word must match and arguments are ignored, so .mode csv passes and .output x
    // does not.
    auto end = std::find_if(p.begin(), p.end(), ascii::is_space);
    return scan::among(std::string_view(p.data(), static_cast<std::size_t>(end - p.begin())), kDotCommands);
  }
  auto w = words(p);
  std::string first = w.empty() ? std::string() : w.front();
  if (first == "pragma") {
    if (p.find('=') != std::string::npos) return false;
    static constexpr std::array<std::string_view, 23> kPragmas = {
        "encoding",        "page_size",      "table_info",      "table_list",     "index_list",
        "index_info",      "page_count",     "quick_check",     "table_xinfo",    "index_xinfo",
        "pragma_list",     "user_version",   "journal_mode",    "database_list",  "function_list",
        "collation_list",  "schema_version", "application_id",  "freelist_count", "integrity_check",
        "compile_options", "foreign_key_list", "foreign_key_check"};
    return scan::among(pragma_name(p), kPragmas);
  }
  if (first == "describe" || first == "desc") return !sql_changes(p);
  return sql_reads(p);
}

bool plain_read_text(std::string_view sql) {
  // Blank text would pass the loop without a single piece being checked, so it is refused first.
  if (text::trim_white_space(sql).empty()) return false;
  std::size_t start = 0;
  while (start <= sql.size()) {
    auto p = sql.find_first_of(";\n", start);
    std::string_view piece = sql.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
    piece = text::trim_white_space(piece);
    if (!piece.empty() && !plain_read_piece(text::to_lower(piece))) return false;
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return true;
}

}  // namespace

bool plain_sql_reads(std::span<const std::string> argv) {
  if (argv.size() < 2) return false;
  // Names are compared without their dashes and in lower case, so -safe and --safe are the same.
  // One of these as an option refuses the whole command.
  static constexpr std::array<std::string_view, 7> kRefused = {"a", "append", "archive", "deserialize",
                                                               "init", "safe", "zip"};
  static constexpr std::array<std::string_view, 3> kSqlValue = {"c", "s", "cmd"};
  static constexpr std::array<std::string_view, 9> kOtherValue = {"vfs",       "mmap",      "heap",
                                                                  "newline",   "maxsize",   "separator",
                                                                  "nullvalue", "lookaside", "pagecache"};
  std::vector<std::string_view> texts;
  bool database_seen = false;
  std::string buffer;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    if (is_option(arg)) {
      std::string_view bare = arg;
      while (!bare.empty() && bare.front() == '-') bare.remove_prefix(1);
      const std::string_view name = lowered_into(bare, buffer);
      if (scan::among(name, kRefused)) return false;
      if (scan::among(name, kSqlValue)) {
        if (i + 1 >= argv.size()) return false;
        texts.push_back(argv[++i]);
      } else if (scan::among(name, kOtherValue)) {
        // Skips the value so that it is not mistaken for the database: in -separator "|" db the
        // bar would otherwise take that place and db would be judged as SQL.
        ++i;
      }
      continue;
    }
    if (!database_seen) {
      database_seen = true;
      continue;
    }
    texts.push_back(arg);
  }
  // all_of is true for an empty list, so a call that gives no SQL is refused here.
  if (texts.empty()) return false;
  return std::all_of(texts.begin(), texts.end(), plain_read_text);
}

std::optional<std::string> sql_argument(std::span<const std::string> argv) {
  static constexpr std::array<std::string_view, 4> kTextOptions = {"--command", "--execute", "--eval", "-c"};
  static constexpr std::array<std::string_view, 8> kValueOptions = {
      "-o", "-s", "--output", "--db-url", "--schema", "--workdir", "--project-ref", "--output-format"};
  std::vector<std::string_view> texts;
  bool expecting = false;
  std::string buffer;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    const std::string_view lowered = lowered_into(arg, buffer);
    if (scan::among(lowered, kTextOptions)) {
      if (i + 1 >= argv.size()) break;
      texts.push_back(argv[++i]);
      continue;
    }
    if (lowered == "-e") {
      if (i + 1 >= argv.size()) break;
      // -e may stand without a text: in mysql -e -h x the next word is an option and is not taken.
      if (!is_option(argv[i + 1])) texts.push_back(argv[++i]);
      continue;
    }
    // Compared as written, unlike the separate forms above, so --COMMAND=x yields nothing.
    if (arg.starts_with("--command=") || arg.starts_with("--execute=") || arg.starts_with("--eval=")) {
      texts.push_back(arg.substr(arg.find('=') + 1));
      continue;
    }
    // After query the first bare word is the text. A listed option drops its value on the way:
    // query --project-ref abc "select 1" gives select 1, not abc. A text from -c does not end the
    // wait, so query -c a b gives both.
    if (expecting) {
      if (!is_option(arg)) {
        texts.push_back(arg);
        expecting = false;
      } else if (scan::among(lowered, kValueOptions)) {
        ++i;
      }
      continue;
    }
    if (lowered == "query" && texts.empty()) expecting = true;
  }
  if (texts.empty()) return std::nullopt;
  std::string joined;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    if (k > 0) joined += ";\n";
    joined += texts[k];
  }
  return joined;
}

std::vector<std::string> data_query_texts(std::span<const std::string> argv) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // The space tells a query from a word such as db.sqlite. An option's value counts too: -c "a
    // b" gives a b.
    if (!arg.empty() && arg.front() != '-' && arg.find(' ') != std::string::npos) out.push_back(arg);
  }
  return out;
}

}  // namespace tovrel::broker::shell_risk
