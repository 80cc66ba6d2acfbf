/*
 * Reads page addresses and stored websites into comparable hosts and ports, then decides whether a
 * website covers a page. Both parsers cut the text down to its authority and share
 * parse_authority, which normalizes the host to a domain, IPv4 or bracketed IPv6 and drops the
 * default port. The match can therefore compare stored values directly. A refused page carries an
 * error, while a refused website simply yields nothing.
 */
#include "common/site.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/domain_names.hpp"
#include "common/text.hpp"

namespace tovrel::browser::site {

std::string_view message(PageError error) {
  switch (error) {
    case PageError::NotWebPage: return "Tovrel fills logins on web pages only.";
    case PageError::PlainHttp: return "Tovrel fills logins on https pages only. http works only for localhost.";
    case PageError::Unreadable: break;
  }
  return "Tovrel cannot read the address of this page.";
}

namespace {

constexpr std::string_view kSchemeMark = "://";
constexpr std::size_t kMaxPortDigits = 5;
constexpr std::size_t kMaxDomainBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ldh(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-'; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits on `sep`, keeping empty pieces.
template <class F>
void for_each_piece(std::string_view text, char sep, F&& f) {
  // The body runs at least once, and a trailing separator gives a last empty piece: "a.b." yields
  // "a", "b" and "".
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(sep, start);
    f(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// A port text read: "" and the scheme's default port give no port.
struct PortReading {
  bool valid = false;
  std::optional<std::uint16_t> port;
};

// Leading zeros count as digits: "0443" reads as 443 and gives no port for https, while "004430"
// has six digits and fails. Five digits reach at most 99999, so value cannot overflow.
PortReading parse_port(std::string_view text, bool http) {
  if (text.empty()) return {true, std::nullopt};
  if (text.size() > kMaxPortDigits || !std::all_of(text.begin(), text.end(), is_digit)) return {};
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value == 0 || value > 65535) return {};
  if (value == (http ? 80u : 443u)) return {true, std::nullopt};
  return {true, static_cast<std::uint16_t>(value)};
}

std::optional<Host> parse_ipv6(std::string_view host) {
  if (host.size() < 3 || host.back() != ']') return std::nullopt;
  const std::string_view inside = host.substr(1, host.size() - 2);
  if (inside.find(':') == std::string_view::npos) return std::nullopt;
  if (!std::all_of(inside.begin(), inside.end(), [](char c) { return is_hex(c) || c == ':' || c == '.'; }))
    return std::nullopt;
  return Host{Ipv6{ascii_lower(host)}};
}

std::optional<Ipv4> read_ipv4(std::string_view host) {
  Ipv4 out;
  std::size_t parts = 0;
  bool ok = true;
  for_each_piece(host, '.', [&](std::string_view part) {
    if (parts >= 4 || part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit)) {
      ok = false;
    } else {
      unsigned value = 0;
      for (char c : part) value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) ok = false;
      else out.octets[parts] = static_cast<std::uint8_t>(value);
    }
    ++parts;
  });
  if (!ok || parts != 4) return std::nullopt;
  return out;
}

bool valid_domain(std::string_view name) {
  bool labels_ok = true;
  for_each_piece(name, '.', [&](std::string_view label) {
    if (label.empty() || label.size() > kMaxLabelBytes || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), is_ldh))
      labels_ok = false;
  });
  // All digits and dots would be a malformed address (1.2.3, 256.1.1.1), not a name.
  return labels_ok && std::any_of(name.begin(), name.end(), [](char c) { return !is_digit(c) && c != '.'; });
}

std::optional<Host> parse_named_host(std::string_view host) {
  // One trailing dot marks a full name and is dropped; a second one would leave an empty label,
  // which does not pass valid_domain.
  if (host.ends_with('.')) host.remove_suffix(1);
  auto ascii = text::domain_to_ascii(host);
  if (!ascii || ascii->empty() || ascii->size() > kMaxDomainBytes) return std::nullopt;
  if (auto v4 = read_ipv4(*ascii)) return Host{*v4};
  if (!valid_domain(*ascii)) return std::nullopt;
  return Host{Domain{std::move(*ascii)}};
}

bool is_loopback(const Host& host) {
  if (const auto* d = std::get_if<Domain>(&host.value)) return d->name == "localhost" || d->name.ends_with(".localhost");
  if (const auto* v4 = std::get_if<Ipv4>(&host.value)) return v4->octets[0] == 127;
  // The literal is compared as text, so only this spelling of the IPv6 loopback counts.
  return std::get<Ipv6>(host.value).literal == "[::1]";
}

// `page` is `site` with at least one more label in front.
bool is_subdomain(std::string_view page, std::string_view site) {
  // The dot before the suffix sets apart a.example.com from badexample.com, whose byte there is
  // "d". The size test comes first and keeps the index from wrapping.
  return page.size() > site.size() && page.ends_with(site) && page[page.size() - site.size() - 1] == '.';
}

}  // namespace

std::string Host::text() const {
  if (const auto* d = std::get_if<Domain>(&value)) return d->name;
  if (const auto* v4 = std::get_if<Ipv4>(&value))
    return fmt::format("{}.{}.{}.{}", v4->octets[0], v4->octets[1], v4->octets[2], v4->octets[3]);
  return std::get<Ipv6>(value).literal;
}

// With no delimiter the search gives npos and the whole text remains. The backslash ends the host
// as a slash does, the way browsers read http and https addresses.
std::string_view authority(std::string_view text) { return text.substr(0, text.find_first_of("/?#\\")); }

std::optional<Authority> parse_authority(std::string_view text, bool http) {
  if (text.empty() || text.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = text;
  std::string_view port_text;
  // A bracketed host is handled first, because its own colons would mislead the search for the
  // port's colon.
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return std::nullopt;
      port_text = text.substr(close + 2);
    }
    host = text.substr(0, close + 1);
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  const PortReading port = parse_port(port_text, http);
  if (!port.valid) return std::nullopt;
  auto parsed = host.front() == '[' ? parse_ipv6(host) : parse_named_host(host);
  if (!parsed) return std::nullopt;
  return Authority{std::move(*parsed), port.port};
}

Expected<Page, PageError> Page::parse(std::string_view address) {
  if (address.size() > kMaxAddressBytes) return std::unexpected(PageError::Unreadable);
  const std::size_t mark = address.find(kSchemeMark);
  if (mark == std::string_view::npos || mark == 0) return std::unexpected(PageError::NotWebPage);
  const std::string scheme = ascii_lower(address.substr(0, mark));
  if (scheme != "http" && scheme != "https") return std::unexpected(PageError::NotWebPage);
  const bool http = scheme == "http";
  auto parsed = parse_authority(authority(address.substr(mark + kSchemeMark.size())), http);
  if (!parsed) return std::unexpected(PageError::Unreadable);
  // The host must be parsed before plain http can be judged, so a bad http address gives
  // Unreadable, not PlainHttp.
  if (http && !is_loopback(parsed->host)) return std::unexpected(PageError::PlainHttp);
  return Page{std::move(parsed->host), parsed->port, http};
}

std::string Page::host_text() const { return host.text(); }

std::string Page::origin() const {
  std::string out = fmt::format("{}://{}", http ? "http" : "https", host.text());
  if (port) out += fmt::format(":{}", *port);
  return out;
}

std::optional<Website> Website::parse(std::string_view text) {
  std::string_view rest = text::trim_white_space(text);
  if (rest.empty() || rest.size() > kMaxAddressBytes) return std::nullopt;
  bool http = false;
  if (const std::size_t mark = rest.find(kSchemeMark); mark != std::string_view::npos) {
    const std::string scheme = ascii_lower(rest.substr(0, mark));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    http = scheme == "http";
    rest.remove_prefix(mark + kSchemeMark.size());
  }
  auto parsed = parse_authority(ascii_lower(authority(rest)), http);
  if (!parsed) return std::nullopt;
  // A suffix such as co.uk would otherwise match the pages of every site registered under it.
  if (const Domain* d = parsed->host.domain(); d && text::is_public_suffix(d->name)) return std::nullopt;
  return Website{std::move(parsed->host), parsed->port};
}

bool Website::matches(const Page& page) const {
  if (port != page.port) return false;
  const Domain* site = host.domain();
  const Domain* visited = page.host.domain();
  if (site == nullptr || visited == nullptr) return host == page.host;
  if (site->name == visited->name) return true;
  if (site->name.starts_with("www.")) {
    const std::string_view bare = std::string_view(site->name).substr(4);
    if (bare.find('.') != std::string_view::npos && visited->name == bare && !text::is_public_suffix(bare)) return true;
  }
  // A single-label name such as localhost covers itself only, so app.localhost is no match.
  return site->name.find('.') != std::string::npos && is_subdomain(visited->name, site->name);
}

bool is_website_field(std::string_view name, std::optional<std::string_view> label) {
  // The name is compared exactly, so "URL" as a name fails while "URL" as a label passes.
  if (name == "url" || name == "website") return true;
  if (!label) return false;
  const std::string lower = text::to_lower(text::trim_white_space(*label));
  return lower.starts_with("website") || lower.starts_with("url");
}

}  // namespace tovrel::browser::site
