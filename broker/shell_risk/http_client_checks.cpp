/*
 * Adds risk flags for a command that runs an HTTP client such as curl, wget or HTTPie.
 * check_http_client first works out whether the request goes to known hosts alone, then runs
 * independent checks on the method and path, on header printing, on secrets in arguments and on
 * recipients. They append to one shared list and remove nothing, so the same flag can appear more
 * than once. The known-hosts answer softens just the secret-argument check.
 */
#include "broker/shell_risk/http_client_checks.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "broker/shell_risk/env_refs.hpp"
#include "broker/shell_risk/hosts.hpp"
#include "broker/shell_risk/http_request.hpp"
#include "broker/shell_risk/recipients.hpp"
#include "broker/shell_risk/text_scan.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using scan::among;


constexpr std::array<std::string_view, 9> kDestructivePathWords = {"drop",  "wipe",   "purge",   "flush",   "reset",
                                                                   "erase", "delete", "destroy", "truncate"};
constexpr std::array<std::string_view, 10> kCampaignPathWords = {
    "blast",      "campaign",  "campaigns",   "marketing",  "broadcast",
    "broadcasts", "singlesend", "singlesends", "newsletter", "newsletters"};
// For these long options the value is the next word, which dumps_headers skips so that a value
// such as "-v" is not taken for an option.
constexpr std::array<std::string_view, 26> kSeparateValueOptions = {
    "--header",  "--data",       "--data-raw", "--data-binary", "--data-urlencode", "--json",       "--user",
    "--output",  "--request",    "--user-agent", "--referer",   "--cookie",         "--cookie-jar", "--form",
    "--upload-file", "--write-out", "--proxy", "--dump-header", "--config",         "--cert",       "--max-time",
    "--url",     "--method",     "--auth",     "--auth-type",   "--session"};
// curl's short options that take a value; in a bundle like "-sd", everything after such a letter
// is its value.
constexpr std::string_view kCurlValueLetters = "AbcCdDeEFHKmoPQrTuUwxXyYz";

bool is_httpie(std::string_view client) { return client == "http" || client == "https" || client == "httpie"; }

// Expects a lower-cased word, so "-U" and "-u" are treated alike.
bool is_credential_option(std::string_view lower) {
  return lower == "-u" || lower == "-a" || lower == "-n" || lower == "--user" || lower == "--auth" ||
         lower == "--netrc" || lower == "--netrc-optional" || lower.starts_with("--user=") ||
         lower.starts_with("--auth=") || lower.starts_with("--oauth2-bearer") || lower.starts_with("--netrc-file");
}

bool goes_only_to_known_hosts(const packs::Command& view) {
  const auto argv = view.effective_argv;
  // Every host the request reaches counts, also one written without a scheme or a proxy.
  const auto hosts = request_hosts(argv);
  // A destination is needed before anything can count as known. If request_hosts finds none, a
  // word such as "$API_URL/items" with a bound endpoint variable serves instead, and all_of over
  // the empty host list then gives true. With neither, the answer is false.
  bool destination = !hosts.empty();
  for (std::size_t i = 1; i < argv.size() && !destination; ++i) {
    destination = bound_endpoint(argv[i], view.secret_names).has_value();
  }
  if (!destination) return false;
  return std::all_of(hosts.begin(), hosts.end(),
                     [&](const std::string& host) {
                       return is_known_host(host, view.known_hosts) || is_known_host(host, view.more_known_hosts);
                     });
}

void check_destructive_request(const packs::Command& view, std::vector<std::string>& flags) {
  const std::string method = http_method(view.effective_argv);
  // Reading methods end the check here, so a GET to a path containing "delete" raises nothing.
  if (method == "GET" || method == "HEAD") return;
  if (method == "DELETE") flags.emplace_back("data_loss");
  const auto words = url_path_words(view.effective_argv, view.secret_names);
  if (std::any_of(words.begin(), words.end(), [](const std::string& w) { return among(w, kDestructivePathWords); })) {
    // A DELETE to a path with "purge" adds data_loss twice, as this test does not depend on the
    // method test above.
    flags.emplace_back("data_loss");
  }
  if (std::any_of(words.begin(), words.end(), [](const std::string& w) { return among(w, kCampaignPathWords); })) {
    flags.emplace_back("production");
  }
}

bool contains_b_or_h(std::string_view value) {
  // Upper case is meant: in HTTPie, B and H select the request body and headers, while b and h
  // select those of the response.
  return value.find('B') != std::string_view::npos || value.find('H') != std::string_view::npos;
}

// Whether some option tells the client to print the request headers.
bool dumps_headers(const packs::Command& view) {
  const auto argv = view.effective_argv;
  const std::string_view client = view.program;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view word = argv[i];
    // What follows "--" is operands, so no later word can switch on header printing.
    if (word == "--") return false;
    if (word.size() < 2) continue;
    if (word.starts_with("--")) {
      const auto eq = word.find('=');
      // For "--print=H" the '=' is at index 7, so five characters are taken and the name is
      // "print".
      const std::string_view name = word.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
      if (client == "curl" && (name == "trace" || name == "trace-ascii" || name == "verbose" || name == "libcurl")) {
        return true;
      }
      if (client == "wget" && name == "debug") return true;
      if (is_httpie(client)) {
        if (name == "verbose" || name == "offline") return true;
        if (name == "print") {
          // Without "=" the value is the next word, which the scan still visits on its own.
          const std::string_view value =
              eq != std::string_view::npos ? word.substr(eq + 1)
                                           : (i + 1 < argv.size() ? std::string_view(argv[i + 1]) : std::string_view());
          if (contains_b_or_h(value)) return true;
          continue;
        }
      }
      // With "=" the value is in the same word, and skipping another would miss a real option.
      if (eq == std::string_view::npos && among(word, kSeparateValueOptions)) ++i;
      continue;
    }
    if (word.front() != '-') continue;
    if (client == "curl") {
      // Walks through bundled letters: "-sv" reaches v and reports, while "-dv" stops at d because
      // "v" is its data. If the value letter is the last one, the value is the next word and is
      // skipped.
      for (std::size_t k = 1; k < word.size(); ++k) {
        if (word[k] == 'v') return true;
        if (kCurlValueLetters.find(word[k]) != std::string_view::npos) {
          if (k + 1 == word.size()) ++i;
          break;
        }
      }
    } else if (client == "wget") {
      // wget's two-letter options start with n, and the d in "-nd" does not mean debug output.
      if (word[1] == 'n') continue;
      // Requiring letters throughout keeps words with an attached path, such as "-O/tmp/d", from
      // matching on their d.
      const bool letters = std::all_of(word.begin() + 1, word.end(), [](char c) { return scan::is_letter(c); });
      if (letters && word.find('d') != std::string_view::npos) return true;
    } else if (is_httpie(client)) {
      if (word[1] == 'p') {
        std::string_view value = word.substr(2);
        if (word == "-p") value = i + 1 < argv.size() ? std::string_view(argv[++i]) : std::string_view();
        if (contains_b_or_h(value)) return true;
      } else if (word[1] == 'v' && std::all_of(word.begin() + 1, word.end(), [](char c) { return c == 'v'; })) {
        return true;
      }
    }
  }
  return false;
}

// Printing headers is not flagged by itself; some argument must also name a secret, pass
// credentials or hold an authorization header. The return after the first hit keeps this check to
// one flag.
void check_header_dump(const packs::Command& view, std::vector<std::string>& flags) {
  if (!dumps_headers(view)) return;
  const auto argv = view.effective_argv;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string lower = scan::ascii_lower(argv[i]);
    if (refs_secret(argv[i], view.secret_names) || is_credential_option(lower) || is_auth_header(lower)) {
      flags.emplace_back("secret_output");
      return;
    }
  }
}

void check_secret_arguments(const packs::Command& view, bool known_only, std::vector<std::string>& flags) {
  const auto argv = view.effective_argv;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    const std::string lower = scan::ascii_lower(word);
    std::string value;
    bool option_value = false;
    bool bound = false;
    // The word is lower-cased, so "-H" and "-h" both take the next word as their value.
    const bool consumes = lower == "-h" || lower == "-u" || lower == "--user" || lower == "--header";
    if (consumes) {
      value = i + 1 < argv.size() ? argv[i + 1] : std::string();
      option_value = true;
    } else if (lower.starts_with("--header=")) {
      value = lower.substr(9);
      option_value = true;
    } else {
      value = word;
      // A variable used as the URL is the destination and not a leaked value, so "$API_URL/items"
      // is not flagged even though the variable is in secret_names.
      bound = bound_endpoint(word, view.secret_names).has_value();
    }
    if (refs_secret(value, view.secret_names) && !bound) {
      if (!option_value) {
        flags.emplace_back("secret_output");
      } else {
        const std::string v = scan::ascii_lower(value);
        // A value without a colon has no header name to judge by, so it is treated as a
        // credential.
        const bool credential_like = is_auth_header(v) || v.starts_with("apikey:") ||
                                     v.find(':') == std::string::npos || lower == "-u" || lower == "--user";
        if (credential_like) {
          // Sending a credential to a known host is its ordinary use, so the flag is raised just
          // for other destinations.
          if (!known_only) flags.emplace_back("secret_output");
        } else if (!(v.find(":$") != std::string::npos && known_only)) {
          flags.emplace_back("secret_output");
        }
      }
    }
    // "@name" makes the client read a file, so the '@' is removed before the path is judged.
    if (word.starts_with("@") && is_secret_file(std::string_view(word).substr(1))) flags.emplace_back("secret_output");
    if ((lower.starts_with("-f") || lower == "--form") && i + 1 < argv.size()) {
      const std::string& next = argv[i + 1];
      // "@-" sends standard input. The index does not move here, so the next word is also examined
      // on its own.
      if (next.find("@-") != std::string::npos || next.find(".env") != std::string::npos) {
        flags.emplace_back("secret_output");
      }
    }
    // Skips the value just judged as an option's; otherwise the next round would flag it again as
    // a plain argument.
    if (consumes) ++i;
  }
}

}  // namespace

void check_http_client(const packs::Command& view, std::vector<std::string>& flags) {
  // Computed before the checks because check_secret_arguments needs it; the order of the checks
  // affects just the order of the flags.
  const bool known_only = goes_only_to_known_hosts(view);
  check_destructive_request(view, flags);
  check_header_dump(view, flags);
  check_secret_arguments(view, known_only, flags);
  check_recipients_text(view.text, view.lower_text, flags);
}

}  // namespace tovrel::broker::shell_risk
