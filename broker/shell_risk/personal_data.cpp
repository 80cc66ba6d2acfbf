/*
 * Decides whether a command line reads contact data of people, and stops at the first segment that
 * does. For each segment it gathers the query texts and runs them through the SQL and
 * document-store tests, then looks at web addresses, and last at the options of a listing. The
 * segments of one pipeline share a flag: a listing of people that selects no contact field sets
 * it, and a later filter that names such a field then counts as the read. What names people or a
 * contact field is left to names_people and names_contact.
 */
#include "broker/shell_risk/personal_data.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/packs/rule_set.hpp"
#include "broker/shell_risk/recipients.hpp"
#include "broker/shell_risk/shell_words.hpp"
#include "broker/shell_risk/sql_analysis.hpp"
#include "broker/shell_risk/sql_arguments.hpp"
#include "broker/shell_risk/text_scan.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using scan::among;


// Programs whose arguments are not taken as a listing of people: a search word or file name that
// names people says nothing about the source of the data.
constexpr std::array<std::string_view, 39> kTextTools = {
    "cat", "head", "tail", "less", "more", "bat", "tee", "echo", "printf", "grep", "egrep", "fgrep", "rg",
    "ag",  "ack",  "sed",  "awk",  "gawk", "cut", "sort", "uniq", "wc",    "tr",   "ls",    "find",  "tree",
    "jq",  "yq",   "gojq", "jaq",  "jp",   "fx",  "xargs", "column", "paste", "diff", "file", "stat", "git"};
// Programs that can pick fields from the output of an earlier segment. Each is also in kTextTools,
// so a filter is judged by the words it selects and not as a listing itself.
constexpr std::array<std::string_view, 13> kFilters = {"jq",  "yq",   "jp",   "fx",   "rg",    "jaq",  "awk",
                                                       "sed", "gojq", "grep", "gawk", "egrep", "fgrep"};
constexpr std::array<std::string_view, 16> kTableScanEnds = {
    ";",      "where", "group",  "order",     "limit",     "union",  "having", "except",
    "intersect", "returning", "on", "using", "offset", "fetch", "window", "for"};
constexpr std::array<std::string_view, 8> kOutputOptions = {"--jq",     "--query",  "--format",   "--fields",
                                                            "--select", "--columns", "--template", "--properties"};
constexpr std::array<std::string_view, 5> kSelectKeys = {"properties", "attributes", "$select", "select", "fields"};

// Dot and star belong to a word so that "u.email" and "u.*" stay single tokens.
bool is_sql_word_char(char c) { return scan::is_alnum(c) || c == '$' || c == '*' || c == '.' || c == '_'; }

// Yields lower-cased words and the four marks that give a query its structure. Other characters
// just separate, so quotes around a table name vanish: "Users" in quotes becomes users.
std::vector<std::string> sql_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (is_sql_word_char(c)) {
      std::size_t end = i;
      while (end < text.size() && is_sql_word_char(text[end])) ++end;
      tokens.push_back(scan::ascii_lower(text.substr(i, end - i)));
      i = end;
    } else {
      if (c == '(' || c == ')' || c == ',' || c == ';') tokens.emplace_back(1, c);
      ++i;
    }
  }
  return tokens;
}

// Reads the table list after "from" at `at`; true when a table names people.
bool scan_tables(const std::vector<std::string>& tokens, std::size_t at) {
  int depth = 0;
  // True while the next word stands where a table name belongs. It keeps aliases out: in "from
  // orders o, people p" the words orders and people are tested, o and p are not.
  bool expect_table = true;
  bool people = false;
  for (std::size_t i = at; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (token == "(") {
      ++depth;
      continue;
    }
    if (token == ")") {
      // A closing parenthesis without an opening one ends the subselect that this table list
      // belongs to.
      if (depth == 0) break;
      --depth;
      continue;
    }
    // Words in parentheses are passed over here. A select inside them is still met, because
    // sql_reads_people goes on from this "from".
    if (depth > 0) continue;
    if (among(token, kTableScanEnds)) break;
    if (token == "," || token == "join") {
      std::size_t j = i + 1;
      while (j < tokens.size() && (tokens[j] == "," || tokens[j] == "join")) ++j;
      if (j >= tokens.size() || tokens[j] == ")" || among(tokens[j], kTableScanEnds)) break;
      // The depth is set by hand because the index jumps onto the parenthesis and the loop then
      // steps past it.
      if (tokens[j] == "(") {
        depth = 1;
        expect_table = true;
        i = j;
        continue;
      }
      people = people || names_people(tokens[j]);
      expect_table = false;
      i = j;
      continue;
    }
    if (expect_table) {
      people = people || names_people(token);
      expect_table = false;
    }
  }
  return people;
}

// Test A: a select list with "*" or a contact field from a table of people.
bool sql_reads_people(std::string_view query) {
  // Comments go first, so that words inside them cannot pass for fields or tables.
  const auto tokens = sql_tokens(strip_sql_comments(query));
  std::size_t i = 0;
  while (i < tokens.size()) {
    if (tokens[i] != "select" || i + 1 >= tokens.size()) {
      ++i;
      continue;
    }
    std::vector<std::string_view> stack;
    // Set outside parentheses alone, so the star in count(*) does not count as reading all fields.
    bool star = false;
    bool contact = false;
    std::size_t j = i + 1;
    std::optional<std::size_t> from;
    for (; j < tokens.size(); ++j) {
      const std::string& token = tokens[j];
      if (token == "(") {
        // The word before the parenthesis is kept, since it tells below whether a field sits
        // inside count.
        stack.push_back(tokens[j - 1]);
        continue;
      }
      if (stack.empty()) {
        if (token == ")" || token == ";") break;
        if (token == "from") {
          // A "from" at the very end has no table behind it and is left unset.
          if (j + 1 < tokens.size()) from = j;
          break;
        }
        if (token == "*" || token.ends_with(".*")) star = true;
        if (names_contact(token)) contact = true;
      } else {
        if (token == ")") {
          stack.pop_back();
          continue;
        }
        // The whole stack is searched, so count(distinct lower(email)) reads no contact field
        // although lower is the innermost call.
        if (std::find(stack.begin(), stack.end(), "count") == stack.end() && names_contact(token)) contact = true;
      }
    }
    if (from) {
      if ((star || contact) && scan_tables(tokens, *from + 1)) return true;
      // Resumes at "from" and not behind the tables, so that a select within the table list gets
      // its own turn.
      i = *from;
    } else {
      // Moves at least one token on, so the loop ends for any input.
      i = std::max(j, i + 1);
    }
  }
  return false;
}

// Test B: document-store reads of a people collection without a narrowing projection.
bool document_reads_people(std::string_view query) {
  const std::string lower = text::to_lower(query);
  std::size_t from = 0;
  while (true) {
    const std::size_t found = lower.find("db.", from);
    if (found == std::string::npos) return false;
    // Set before the checks below, which may leave the round early, so that the search still
    // advances.
    from = found + 1;
    std::string_view rest = std::string_view(lower).substr(found + 3);
    std::string_view collection;
    if (rest.starts_with("getcollection(")) {
      const auto close = rest.find(')');
      if (close == std::string_view::npos) continue;
      collection = rest.substr(14, close - 14);
      while (!collection.empty() && (collection.front() == '\'' || collection.front() == '"' || collection.front() == ' ')) {
        collection.remove_prefix(1);
      }
      while (!collection.empty() && (collection.back() == '\'' || collection.back() == '"' || collection.back() == ' ')) {
        collection.remove_suffix(1);
      }
      rest.remove_prefix(close + 1);
    } else {
      std::size_t end = 0;
      while (end < rest.size() && (scan::is_alnum(rest[end]) || rest[end] == '_')) ++end;
      collection = rest.substr(0, end);
      rest.remove_prefix(end);
    }
    // The collection must name people and be followed directly by a method call.
    if (!names_people(collection) || rest.empty() || rest.front() != '.') continue;
    const auto open = rest.find('(');
    if (open == std::string_view::npos) continue;
    const std::string_view method = rest.substr(1, open - 1);
    std::string_view arguments = rest.substr(open + 1);
    int depth = 0;
    // Turns false at a comma outside brackets, which means a second argument. An empty argument
    // list counts as single.
    bool single = true;
    for (std::size_t k = 0; k < arguments.size(); ++k) {
      const char c = arguments[k];
      if (c == '(' || c == '[' || c == '{') {
        ++depth;
      } else if (c == ')' || c == ']' || c == '}') {
        // This parenthesis closes the call itself, so the arguments end here and later chained
        // calls are left out.
        if (c == ')' && depth == 0) {
          arguments = arguments.substr(0, k);
          break;
        }
        if (depth > 0) --depth;
      } else if (c == ',' && depth == 0) {
        single = false;
      }
    }
    const bool contact = names_contact(arguments);
    // db.users.find({}) has no projection and counts, given that users names people. With a second
    // argument {_id: 1} it does not, and with {email: 1} it does, as email is a contact field.
    if ((method == "find" || method == "findone") && (contact || single)) return true;
    if (method == "distinct" && contact) return true;
    // A pipeline that projects, groups or counts is taken as narrowed, unless it names a contact
    // field.
    if (method == "aggregate" && (contact || (arguments.find("$project") == std::string_view::npos &&
                                              arguments.find("$group") == std::string_view::npos &&
                                              arguments.find("$count") == std::string_view::npos))) {
      return true;
    }
  }
}

// Test C: a web address whose path names people and then a contact field, or selects one.
bool url_reads_people(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (!scan::starts_with_ci(argv[i], "https://") && !scan::starts_with_ci(argv[i], "http://")) continue;
    const std::string lower = text::to_lower(argv[i]);
    std::size_t skip = 0;
    if (lower.starts_with("https://")) skip = 8;
    else if (lower.starts_with("http://")) skip = 7;
    else continue;
    const std::string_view after = std::string_view(lower).substr(skip);
    const auto question = after.find('?');
    const std::string_view query = question == std::string_view::npos ? std::string_view() : after.substr(question + 1);
    // When there is no "?", the position is npos and substr keeps the whole text.
    const std::string_view before = after.substr(0, question);
    const auto slash = before.find('/');
    // The host is left out, so a people word in a host name does not count.
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : before.substr(slash + 1);
    const auto parts = name_parts(path);
    const auto people = std::find_if(parts.begin(), parts.end(), [](const std::string& p) { return among(p, kPeopleWords); });
    if (people == parts.end()) continue;
    // Order matters: the contact field must come after the first people word in the path.
    if (std::any_of(people + 1, parts.end(), [](const std::string& p) { return names_contact(p); })) return true;
    std::size_t start = 0;
    // An "&" at the end makes `start` equal to the size, which is still a valid position and gives
    // an empty pair; the missing next "&" then ends the loop.
    while (start <= query.size()) {
      const auto amp = query.find('&', start);
      const std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      if (const auto eq = pair.find('='); eq != std::string_view::npos) {
        if (among(pair.substr(0, eq), kSelectKeys) && names_contact(pair.substr(eq + 1))) return true;
      }
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
  }
  return false;
}

// Test E: options of a people listing that select contact fields. Sets `people_listed`
// when the listing selects none.
bool listing_selects_contact(const std::vector<std::string>& argv, bool& people_listed) {
  bool listing = false;
  for (std::size_t i = 1; i < argv.size() && !listing; ++i) {
    // An argument that is not an option has to name people before any option is looked at.
    listing = (argv[i].empty() || argv[i].front() != '-') && names_people(argv[i]);
  }
  if (!listing) return false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string lower = text::to_lower(argv[i]);
    std::string option;
    std::optional<std::string> value;
    // The search starts at 1 so that the option name cannot be empty. "--query=mail" splits into
    // option and value; for "--query mail" the next argument is the value.
    const auto eq = lower.find('=', 1);
    if (lower.starts_with("-") && eq != std::string::npos) {
      option = lower.substr(0, eq);
      value = lower.substr(eq + 1);
    } else {
      option = lower;
      if (i + 1 < argv.size()) value = text::to_lower(argv[i + 1]);
    }
    if (among(option, kOutputOptions) && value && names_contact(*value)) return true;
  }
  // Left for the later segments of the same pipeline, where a filter may select the field this
  // listing did not.
  people_listed = true;
  return false;
}

}  // namespace

bool reads_personal_data(const packs::RuleSet& rules, const Pipelines& pipelines) {
  // Builds the argv lists in the shape the overload below expects, with one entry per segment,
  // empty ones included, so that the indexes agree.
  std::vector<std::vector<std::vector<std::string>>> argvs(pipelines.size());
  for (std::size_t p = 0; p < pipelines.size(); ++p) {
    for (const Segment& segment : pipelines[p]) argvs[p].push_back(effective_argv(segment));
  }
  return reads_personal_data(rules, pipelines, argvs);
}

bool reads_personal_data(const packs::RuleSet& rules, const Pipelines& pipelines,
                         const std::vector<std::vector<std::vector<std::string>>>& argvs) {
  // `argvs` must have the same shape as `pipelines`, since it is indexed without a check.
  for (std::size_t p = 0; p < pipelines.size(); ++p) {
    // Starts anew for each pipeline: a filter counts only behind a listing whose output can reach
    // it.
    bool people_listed = false;
    for (std::size_t s = 0; s < pipelines[p].size(); ++s) {
      const Segment& segment = pipelines[p][s];
      const auto& argv = argvs[p][s];
      if (argv.empty()) continue;
      std::string name_buffer;
      const std::string_view name = program_name(argv[0], name_buffer);
      std::vector<std::string> queries;
      if (auto sql = sql_argument(argv)) queries.push_back(std::move(*sql));
      // Programs with this role may take queries in further arguments or in a heredoc, so those
      // texts join the list.
      if (rules.has_role(name, packs::Role::heredoc_sql)) {
        for (auto& text : data_query_texts(argv)) queries.push_back(std::move(text));
        if (!segment.heredoc.empty()) queries.push_back(segment.heredoc);
      }
      for (const std::string& query : queries) {
        if (sql_reads_people(query) || document_reads_people(query)) return true;
      }
      if (argv.size() >= 2 && url_reads_people(argv)) return true;
      // Tested before the listing check below, so the flag can come only from an earlier segment.
      if (people_listed && among(name, kFilters)) {
        if (std::any_of(argv.begin() + 1, argv.end(), [](const std::string& w) { return names_contact(w); })) return true;
      }
      if (!among(name, kTextTools) && argv.size() >= 2 && listing_selects_contact(argv, people_listed)) return true;
    }
  }
  return false;
}

}  // namespace tovrel::broker::shell_risk
