/*
 * Works out what an HTTP client command would do by scanning its words, without keeping state
 * between calls. Most answers rest on two readings: http_method decides the verb, and path_of
 * turns an argument into a lower-case path that is then split into words. is_search_post joins
 * both, and http_reads and is_authenticated_read use it to let a search sent with POST pass as a
 * read. Scans of an Argv start at index 1, because index 0 is the program.
 */
#include "broker/shell_risk/http_request.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "broker/packs/rule_set.hpp"
#include "broker/shell_risk/client_hosts.hpp"
#include "broker/shell_risk/hosts.hpp"
#include "broker/shell_risk/shell_words.hpp"
#include "broker/shell_risk/text_scan.hpp"

namespace tovrel::broker::shell_risk {
namespace {

constexpr std::array<std::string_view, 7> kMethods = {"GET", "PUT", "POST", "HEAD", "PATCH", "DELETE", "OPTIONS"};
// Compared with a whole path word after splitting at punctuation, so "_search" matches as "search"
// but "searches" does not. Entries must be lower case and purely alphanumeric.
constexpr std::array<std::string_view, 5> kSearchEndpoints = {"search", "msearch", "query", "count", "mget"};
constexpr std::array<std::string_view, 4> kCredentialWords = {"auth", "key", "token", "secret"};

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Expects a lower-cased word. The prefix tests also catch attached values and variants, such as
// "-dx=1" and "--data-raw".
bool sends_data(std::string_view lower) {
  return (lower.starts_with("-d") && lower.size() >= 2) || (lower.starts_with("--data") && lower.size() >= 6);
}

// The path of an argument: of an http(s) URL, or the rest after a bound endpoint variable.
std::optional<std::string> path_of(const std::string& word, Names names) {
  const std::string lower = scan::ascii_lower(word);
  std::size_t skip = 0;
  if (lower.starts_with("https://")) skip = 8;
  else if (lower.starts_with("http://")) skip = 7;
  if (skip != 0) {
    const auto slash = lower.find('/', skip);
    // A URL without a path gives an empty string, not nullopt, so callers still count it as a URL.
    return slash == std::string::npos ? std::string() : lower.substr(slash);
  }
  // Takes the original word, since variable names are case-sensitive.
  return bound_endpoint(word, names);
}

template <class F>
void for_each_path_word(std::string_view path, F&& f) {
  std::size_t start = 0;
  // Runs one step past the end so that a word reaching the end is emitted too; i > start drops the
  // empty pieces between adjacent separators.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && scan::is_alnum(path[i])) continue;
    if (i > start) f(path.substr(start, i - start));
    start = i + 1;
  }
}

}  // namespace

// The first explicit method option wins over everything else, then HTTPie's positional method,
// then the presence of data. So "-X GET" with -d stays GET.
std::string http_method(Argv argv) {
  if (argv.empty()) return "GET";
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    // Case matters here, because curl's lower-case -x names a proxy. A final -X without a value
    // matches none of the three tests and is passed over.
    if ((word == "-X" || word == "--request" || word == "--method") && i + 1 < argv.size()) {
      return ascii_upper(argv[i + 1]);
    }
    if (word.starts_with("--request=") || word.starts_with("--method=")) {
      return ascii_upper(std::string_view(word).substr(word.find('=') + 1));
    }
    if (word.size() >= 3 && word.starts_with("-X")) return ascii_upper(std::string_view(word).substr(2));
  }
  const std::string program = program_name(argv[0]);
  if (program == "http" || program == "https" || program == "httpie") {
    for (std::size_t i = 1; i < argv.size(); ++i) {
      const std::string& word = argv[i];
      if (word.empty()) break;
      // Only the first word that is not an option can be the method: "http --verbose DELETE host"
      // gives DELETE, while "http put host" stops at "put" and falls through to the data scan.
      if (word.front() == '-') continue;
      if (std::find(kMethods.begin(), kMethods.end(), word) != kMethods.end()) return word;
      break;
    }
  }
  for (std::size_t i = 1; i < argv.size(); ++i) {
    // Every option tested below starts with "-"; other words are passed without a copy.
    if (argv[i].empty() || argv[i].front() != '-') continue;
    const std::string lower = scan::ascii_lower(argv[i]);
    if (sends_data(lower) || lower == "--form" || lower == "--json" || lower == "-f") return "POST";
  }
  return "GET";
}

bool http_reads(Argv argv, Names names) {
  const std::string method = http_method(argv);
  return method == "GET" || method == "HEAD" || is_search_post(argv, names);
}

std::vector<std::string> url_last_words(Argv argv, Names names) {
  std::vector<std::string> last;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    auto path = path_of(argv[i], names);
    if (!path) continue;
    // Without "?" or "#" the search gives npos, and substr keeps the whole path.
    std::string_view before_query = std::string_view(*path).substr(0, path->find_first_of("?#"));
    std::string word;
    for_each_path_word(before_query, [&](std::string_view piece) { word = std::string(piece); });
    last.push_back(std::move(word));
  }
  return last;
}

bool is_search_post(Argv argv, Names names) {
  if (http_method(argv) != "POST") return false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string lower = scan::ascii_lower(argv[i]);
    if (lower == "-f" || lower == "-t" || lower == "--form" || lower == "--post-file" || lower == "--upload-file") {
      return false;
    }
  }
  const auto last = url_last_words(argv, names);
  // Exactly one argument may have a path, so a second URL fails the test even when it is a search
  // endpoint too.
  return last.size() == 1 &&
         std::find(kSearchEndpoints.begin(), kSearchEndpoints.end(), last.front()) != kSearchEndpoints.end();
}

std::vector<std::string> request_hosts(Argv argv) {
  std::vector<std::string> hosts = url_hosts(argv);
  // Hosts written without a scheme, host options and proxies are reached as well.
  for (auto& host : http_client_hosts(argv, {})) hosts.push_back(std::move(host));
  return hosts;
}

bool is_authenticated_read(Argv argv, std::span<const std::string> known_hosts, Names names) {
  return is_authenticated_read(argv, known_hosts, {}, names);
}

bool is_authenticated_read(Argv argv, std::span<const std::string> known_hosts,
                           std::span<const std::string> more_known_hosts, Names names) {
  if (argv.empty()) return false;
  // Only noted for now, since a search POST can still be accepted at the end, after its hosts were
  // checked.
  bool other = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string lower = scan::ascii_lower(argv[i]);
    if (sends_data(lower) || lower == "-f" || lower == "-t" || lower == "--form" || lower == "--post-data" ||
        lower == "--post-file" || lower == "--upload-file") {
      other = true;
    } else if ((lower == "-x" || lower == "--method" || lower == "--request") && i + 1 < argv.size() &&
               scan::ascii_lower(argv[i + 1]) != "get") {
      other = true;
    } else if (lower.size() >= 3 && lower.starts_with("-x") && lower != "-xget") {
      other = true;
    }
  }
  const auto hosts = request_hosts(argv);
  bool target = !hosts.empty();
  // A bound variable shows no host, so "$PAY_API_URL/charges" can be a target while hosts is
  // empty; the loop over hosts then has nothing to refuse.
  for (std::size_t i = 1; i < argv.size() && !target; ++i) target = bound_endpoint(argv[i], names).has_value();
  if (!target) return false;
  for (const std::string& host : hosts) {
    if (!is_known_host(host, known_hosts) && !is_known_host(host, more_known_hosts)) return false;
  }
  return !other || is_search_post(argv, names);
}

bool is_auth_header(std::string_view header) {
  const std::string lower = scan::ascii_lower(header);
  const auto colon = lower.find(':');
  if (colon == std::string::npos) return false;
  const std::string_view name = std::string_view(lower).substr(0, colon);
  return std::any_of(kCredentialWords.begin(), kCredentialWords.end(),
                     [&](std::string_view word) { return name.find(word) != std::string_view::npos; });
}

bool is_usage_request(const packs::RuleSet& rules, std::string_view program, std::span<const std::string> args) {
  if (!rules.has_role(program, packs::Role::usage) || args.empty()) return false;
  if (std::any_of(args.begin(), args.end(), [](std::string_view a) { return a == "--version" || a == "--help"; })) {
    return true;
  }
  const std::string_view first = args.front();
  // Arguments arrive lower-cased, so curl's header option -H looks like -h here; requiring it to
  // stand alone keeps a header from passing as a help request.
  return first == "help" || (args.size() == 1 && first == "-h");
}

std::vector<std::string> url_path_words(Argv argv, Names names) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    auto path = path_of(argv[i], names);
    if (!path) continue;
    // Copies each piece, because the views point into path, which ends with this iteration.
    for_each_path_word(*path, [&](std::string_view piece) { out.emplace_back(piece); });
  }
  return out;
}

}  // namespace tovrel::broker::shell_risk
