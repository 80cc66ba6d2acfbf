/*
 * Pulls network hosts out of command words, URLs, option values and connection strings by scanning
 * text, and decides whether a pipeline that names a provider's secret also reaches a host outside
 * the known ones. host_list, bare_url_host and scheme_url_hosts cut out candidate pieces and leave
 * the final stripping and character check to clean_host; url_hosts and connection_hosts do their
 * own cutting without that check. sends_to_foreign_host sits on top: it collects hosts from the
 * whole pipeline and compares them through is_known_host, which relies on hosts being lower-cased
 * already.
 */
#include "broker/shell_risk/hosts.hpp"

#include <algorithm>
#include <array>

#include "broker/shell_risk/client_hosts.hpp"
#include "broker/shell_risk/env_refs.hpp"
#include "broker/shell_risk/shell_words.hpp"
#include "broker/shell_risk/text_scan.hpp"
#include "vault/providers/providers.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using scan::is_digit;
using scan::starts_with_ci;
bool is_ascii_alnum(char c) { return scan::is_alnum(c); }
bool is_ascii_digit(char c) { return scan::is_digit(c); }
bool is_ascii_letter(char c) { return scan::is_letter(c); }

// The two ends are stripped independently, so unbalanced or mixed quotes go as well. A text made
// of quotes alone becomes empty, which clean_host then turns into no host.
std::string_view trim_quotes(std::string_view text) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  return text;
}

// Unicode white space, then quotes, from both ends.
std::string_view trim_value(std::string_view text) {
  // White space goes first, so a space just inside the quotes survives and clean_host later
  // refuses the text because of it.
  return trim_quotes(scan::trim_white_space(text));
}

// ':' and '%' are let through for IPv6 addresses and their zone suffix. Non-ASCII characters from
// U+00A0 up pass so that internationalised names work; the control range U+0080 to U+009F does
// not.
bool allowed_host_char(char32_t c) {
  if (c < 0x80) {
    return is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == ':' || c == '%';
  }
  return c >= 0xA0 && !text::is_white_space(c);
}

// One or more ASCII digits with an optional leading "+", value at most 255.
bool is_octet(std::string_view label) {
  if (!label.empty() && label.front() == '+') label.remove_prefix(1);
  if (label.empty()) return false;
  unsigned value = 0;
  for (char c : label) {
    if (!is_ascii_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Leaving inside the loop keeps value at 2559 or less (255 * 10 + 9), so a long run of digits
    // cannot overflow.
    if (value > 255) return false;
  }
  return true;
}

// Calls f for empty labels too: "a..b" gives "a", "" and "b", and a host without a dot is passed
// whole. An empty label makes is_octet false.
template <class F>
void for_each_label(std::string_view host, F&& f) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    f(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
}

// "jdbc:" has no "//" because another scheme follows it; connection_hosts looks for the "://" that
// comes later in the word.
constexpr std::array<std::string_view, 13> kDatabaseSchemes = {
    "jdbc:",     "postgres://", "postgresql://", "mysql://", "mariadb://",  "mongodb://",   "mongodb+srv://",
    "redis://", "rediss://",   "amqp://",       "amqps://", "sqlserver://", "clickhouse://",
};

// bound_endpoint compares these with the end of the upper-cased variable name, so both api_url and
// API_URL match "URL".
constexpr std::array<std::string_view, 9> kEndpointSuffixes = {
    "URL", "URI", "HOST", "ENDPOINT", "ADDR", "ADDRESS", "SERVER", "BASE", "DOMAIN",
};

}  // namespace

std::optional<std::string> clean_host(std::string_view text) {
  std::string_view part = trim_value(text);
  // '$' and '`' mean that the shell fills in the value, so the host cannot be known from the text;
  // a leading '/' is a socket path.
  if (part.empty() || part.find('$') != std::string_view::npos || part.find('`') != std::string_view::npos ||
      part.front() == '/') {
    return std::nullopt;
  }
  // The last '@' is used because a password may itself contain one.
  if (const auto at = part.rfind('@'); at != std::string_view::npos) part.remove_prefix(at + 1);
  if (!part.empty() && part.front() == '[') {
    part.remove_prefix(1);
    part = part.substr(0, part.find(']'));
  } else {
    // A port is cut off if there is exactly one colon. "db:5432" becomes "db", while "fe80::1" has
    // two colons and is kept whole as an IPv6 address.
    const auto first = part.find(':');
    if (first != std::string_view::npos && part.find(':', first + 1) == std::string_view::npos) {
      part = part.substr(0, first);
    }
  }
  while (!part.empty() && part.back() == '.') part.remove_suffix(1);
  std::string host = text::to_lower(part);
  if (host.empty() || host.front() == '-' || host.front() == '.') return std::nullopt;
  // decode_next moves pos past the character it reads, which is why the loop header has no
  // increment.
  for (std::size_t pos = 0; pos < host.size();) {
    if (!allowed_host_char(scan::decode_next(host, pos))) return std::nullopt;
  }
  return host;
}

// The first slash is looked at before the commas, because it decides whether the text is a whole
// URL, starts with "user/", or is a plain list.
std::vector<std::string> host_list(std::string_view value) {
  std::string_view text = trim_value(value);
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    const auto colon = text.substr(0, slash).find(':');
    if (colon == std::string_view::npos) {
      text.remove_prefix(slash + 1);
    } else if (text.substr(colon).starts_with("://")) {
      // A whole URL: its host is the authority, not the scheme before the colon.
      return scheme_url_hosts(text);
    }
  }
  std::vector<std::string> hosts;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // A piece that is not a host is dropped without spoiling the others: "x.example, $Y" still
    // gives "x.example".
    if (auto host = clean_host(piece)) hosts.push_back(std::move(*host));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return hosts;
}

// Guesses from shape alone whether a word is a host, so a file name like notes.txt passes as well.
// A leading '@' marks a file argument and '=' a field or assignment; neither is read as a host.
std::optional<std::string> bare_url_host(std::string_view word) {
  if ((!word.empty() && word.front() == '@') || word.find('=') != std::string_view::npos) return std::nullopt;
  // The path has to go before clean_host, which refuses '/', '#' and '?'.
  word = word.substr(0, word.find_first_of("#/?"));
  auto host = clean_host(word);
  if (!host) return std::nullopt;
  // localhost has no dot, and a colon still present after clean_host means an IPv6 address, so
  // both skip the label tests below.
  if (*host == "localhost" || host->find(':') != std::string::npos) return host;
  const auto last_dot = host->rfind('.');
  if (last_dot == std::string::npos) return std::nullopt;
  const std::string_view last = std::string_view(*host).substr(last_dot + 1);
  bool all_octets = true;
  std::size_t labels = 0;
  for_each_label(*host, [&](std::string_view label) {
    ++labels;
    all_octets = all_octets && is_octet(label);
  });
  // A dotted-quad address is a host whatever the length of its last part (10.0.0.1).
  if (all_octets && labels == 4) return host;
  if (last.size() < 2) return std::nullopt;
  bool letters = true;
  for (char c : last) letters = letters && is_ascii_letter(c);
  if (letters || all_octets) return host;
  return std::nullopt;
}

std::vector<std::string> scheme_url_hosts(std::string_view text) {
  std::vector<std::string> hosts;
  // A comma does not end the authority here: connection URLs list several hosts.
  for (std::string_view authority : vault::providers::url_authorities(text, false)) {
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = authority.find(',', start);
      const auto piece =
          authority.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      if (auto host = clean_host(piece)) hosts.push_back(std::move(*host));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return hosts;
}

// The fields are views into text, so the caller must keep that text alive. Empty fields are kept,
// so that a field's position keeps its meaning: "a::b" gives "a", "" and "b".
std::vector<std::string_view> split_host_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  bool inside = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[') inside = true;
    else if (text[i] == ']') inside = false;
    else if (text[i] == ':' && !inside) {
      fields.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // Adding the remainder without a test is what guarantees one field even for empty text.
  fields.push_back(text.substr(start));
  return fields;
}

std::vector<std::string> url_hosts(Words words) {
  std::vector<std::string> hosts;
  for (const std::string& word : words) {
    // The scheme is read in any letter case: "HTTPS://" reaches the same host.
    std::size_t skip = 0;
    if (starts_with_ci(word, "https://")) skip = 8;
    else if (starts_with_ci(word, "http://")) skip = 7;
    else continue;
    std::string_view rest = std::string_view(word).substr(skip);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (!rest.empty() && rest.front() == '[') {
      rest.remove_prefix(1);
      rest = rest.substr(0, rest.find(']'));
    } else {
      // The first colon can be taken as the port separator because IPv6 hosts in URLs are
      // bracketed and handled above.
      rest = rest.substr(0, rest.find(':'));
    }
    std::string host = text::to_lower(rest);
    if (!host.empty()) hosts.push_back(std::move(host));
  }
  return hosts;
}

std::vector<std::string> connection_hosts(Words words) {
  std::vector<std::string> hosts;
  for (const std::string& word : words) {
    std::size_t earliest = std::string::npos;
    // npos is the largest size_t, so min ignores schemes that are absent and leaves npos if none
    // is found.
    for (std::string_view scheme : kDatabaseSchemes) earliest = std::min(earliest, word.find(scheme));
    if (earliest == std::string::npos) continue;
    const std::size_t mark = word.find("://", earliest);
    // Forms without an authority, such as "jdbc:oracle:thin:@db:1521", yield nothing.
    if (mark == std::string::npos) continue;
    std::string_view authority = std::string_view(word).substr(mark + 3);
    authority = authority.substr(0, authority.find_first_of("/?\"';"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[') {
      authority.remove_prefix(1);
      authority = authority.substr(0, authority.find(']'));
    } else {
      // Of a comma list the first host is kept: "db1:5432,db2:5433" gives "db1".
      authority = authority.substr(0, authority.find(','));
      if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        bool digits = true;
        for (char c : authority.substr(colon + 1)) digits = digits && is_ascii_digit(c);
        // A port is removed if it consists of digits or is empty; "h.example:33a" keeps its
        // suffix.
        if (digits) authority = authority.substr(0, colon);
      }
    }
    std::string host = text::to_lower(authority);
    if (host.empty() || host.find('$') != std::string::npos) continue;
    hosts.push_back(std::move(host));
  }
  return hosts;
}

std::vector<std::string> conninfo_hosts(std::string_view text) {
  std::vector<std::string> hosts;
  for (std::string_view piece : scan::split_white_space(text)) {
    // value points into this string, which lives for one round of the loop. host_list returns
    // strings of its own, so nothing refers to it afterwards.
    const std::string lowered = text::to_lower(piece);
    std::string_view value;
    if (lowered.starts_with("host=")) value = std::string_view(lowered).substr(5);
    else if (lowered.starts_with("hostaddr=")) value = std::string_view(lowered).substr(9);
    else continue;
    for (auto& host : host_list(value)) hosts.push_back(std::move(host));
  }
  return hosts;
}

// Compares letter by letter, so host and known entries must already share the same case. The
// character filter refuses ':', so an IPv6 address is unknown even when it is listed.
bool is_known_host(std::string_view host, std::span<const std::string> known) {
  for (char c : host) {
    if (!is_ascii_alnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  for (const std::string& entry : known) {
    if (host == entry) return true;
    // The dot before the suffix marks a real subdomain. For "pay.example", index 3 of
    // "api.pay.example" is '.', but in "evilpay.example" it is 'l', so that one does not match.
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// An empty string and nullopt differ: "$API_URL" gives "" (an endpoint with nothing after it),
// while a word that does not start with a bound endpoint variable gives nullopt.
std::optional<std::string> bound_endpoint(std::string_view word, std::span<const std::string> names) {
  if (word.empty() || word.front() != '$') return std::nullopt;
  std::string_view name;
  std::string_view rest;
  if (word.size() > 1 && word[1] == '{') {
    const auto close = word.find('}', 2);
    if (close == std::string_view::npos) return std::nullopt;
    // Everything up to the brace is the name, so "${API_URL:-x}" yields "API_URL:-x", which does
    // not equal the entry API_URL.
    name = word.substr(2, close - 2);
    rest = word.substr(close + 1);
  } else {
    std::size_t end = 1;
    while (end < word.size() && (is_ascii_alnum(word[end]) || word[end] == '_')) ++end;
    name = word.substr(1, end - 1);
    rest = word.substr(end);
  }
  bool bound = false;
  for (const std::string& entry : names) bound = bound || entry == name;
  if (!bound || name.size() < 3) return std::nullopt;
  const std::string upper = [&] {
    std::string out(name);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }();
  bool endpoint = false;
  for (std::string_view suffix : kEndpointSuffixes) endpoint = endpoint || upper.ends_with(suffix);
  if (!endpoint) return std::nullopt;
  if (rest.empty()) return std::string();
  if (rest.front() == ':') {
    // digits starts at 1 to count the colon. For ":8443/x" it ends at 5 and leaves "/x"; if it
    // stays at 1 there is no port number and the word is refused.
    std::size_t digits = 1;
    while (digits < rest.size() && is_ascii_digit(rest[digits])) ++digits;
    if (digits == 1) return std::nullopt;
    rest.remove_prefix(digits);
    if (rest.empty()) return std::string();
  }
  // Any other character would still belong to the authority: in "$API_URL.x" the text extends the
  // host name, so the variable no longer decides the host.
  if (rest.front() != '#' && rest.front() != '/' && rest.front() != '?') return std::nullopt;
  return scan::ascii_lower(rest);
}

bool sends_to_foreign_host(std::span<const Segment> segments, std::span<const ProviderHosts> providers,
                           std::span<const std::string> known_hosts) {
  // argvs[i] must belong to segments[i], because the overload below uses one index for both.
  std::vector<std::vector<std::string>> argvs;
  argvs.reserve(segments.size());
  for (const Segment& segment : segments) argvs.push_back(effective_argv(segment));
  return sends_to_foreign_host(segments, argvs, providers, known_hosts);
}

// Works in two stages: find the providers whose variable appears anywhere in the pipeline, then
// collect hosts from the whole pipeline. Secret and host may therefore stand in different
// segments. Both spans must have the same length.
bool sends_to_foreign_host(std::span<const Segment> segments, std::span<const std::vector<std::string>> argvs,
                           std::span<const ProviderHosts> providers, std::span<const std::string> known_hosts) {
  // Every text of the pipeline: assignments, words, redirect targets and here-documents.
  const auto any_text = [&](auto&& pred) {
    for (const Segment& segment : segments) {
      for (const auto& text : segment.assignments) {
        if (pred(text)) return true;
      }
      for (const auto& text : segment.words) {
        if (pred(text)) return true;
      }
      for (const auto& text : segment.redirect_targets) {
        if (pred(text)) return true;
      }
      if (pred(segment.heredoc)) return true;
    }
    return false;
  };
  // Only a provider whose variable the pipeline names can have its secret sent; the hosts
  // are read only when there is one.
  std::vector<const ProviderHosts*> named;
  for (const ProviderHosts& provider : providers) {
    if (any_text([&](std::string_view t) { return names_secret(t, provider.env_name); })) named.push_back(&provider);
  }
  if (named.empty()) return false;
  std::vector<std::string> hosts;
  // Returning false for each text keeps any_text from stopping early, so it serves here as a plain
  // loop over all texts.
  any_text([&](std::string_view text) {
    for (auto& host : vault::providers::url_hosts(text)) hosts.push_back(std::move(host));
    return false;
  });
  // Hosts given to an HTTP client without a scheme ("curl evil.example/x") are reached too.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    for (auto& host : http_client_hosts(argvs[i], segments[i].settings)) hosts.push_back(std::move(host));
  }
  for (const ProviderHosts* provider : named) {
    for (const std::string& host : hosts) {
      // A host must be acceptable for every named provider. If two providers are named, a host
      // that belongs to just one of them is foreign to the other, unless known_hosts covers it.
      if (!is_known_host(host, provider->hosts) && !is_known_host(host, known_hosts)) return true;
    }
  }
  // Reached also when no host was found, so a named secret by itself is not reported.
  return false;
}

}  // namespace tovrel::broker::shell_risk
