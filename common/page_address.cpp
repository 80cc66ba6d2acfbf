/*
 * Splits a page's address into scheme, host and optional port, and accepts it only for https, or
 * for http on a loopback host. Page::parse cuts the text from left to right and lowercases scheme
 * and host before checking them, since the helpers compare lower-case text only. Each refusal
 * carries a code and a message: unreadable, not a web page, or not https. origin joins the
 * accepted parts again, without path, query or user name.
 */
#include "common/page_address.hpp"

#include <fmt/format.h>

#include <charconv>

namespace tovrel::browser::site {
namespace {

constexpr std::string_view kUnreadable = "Tovrel cannot read the address of this page.";
constexpr std::string_view kNotWebPage = "Tovrel fills logins on web pages only.";
constexpr std::string_view kNotHttps = "Tovrel fills logins on https pages only. http works only for localhost.";

std::unexpected<Error> unreadable() { return fail("unreadable_address", std::string(kUnreadable)); }

// Only A to Z change, whatever the locale, so the bytes of non-ASCII names pass through intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Bytes from 0x80 up let UTF-8 host names through; upper case needs no range because the host is
// already lowercased.
bool name_character(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c >= 0x80;
}

// The dot admits an IPv4 tail, as in ::ffff:127.0.0.1.
bool ipv6_character(unsigned char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == ':' || c == '.'; }

// 127.x.x.x written as four decimal parts of at most 255.
bool ipv4_loopback(std::string_view host) {
  int parts = 0;
  std::size_t start = 0;
  bool first_is_127 = false;
  while (start <= host.size()) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view part = host.substr(start, dot - start);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || error != std::errc() || end != part.data() + part.size() || value > 255) {
      return false;
    }
    if (parts == 0) first_is_127 = value == 127;
    ++parts;
    start = dot + 1;
  }
  return parts == 4 && first_is_127;
}

bool loopback(std::string_view host) {
  // The suffix keeps its dot, so "app.localhost" matches and "mylocalhost" does not.
  return host == "localhost" || host.ends_with(".localhost") || host == "[::1]" || ipv4_loopback(host);
}

}  // namespace

Result<Page> Page::parse(std::string_view address) {
  if (address.size() > kMaxPageAddress) return unreadable();
  const std::size_t separator = address.find("://");
  if (separator == std::string_view::npos) return fail("not_a_web_page", std::string(kNotWebPage));
  Page page;
  page.scheme = ascii_lower(address.substr(0, separator));
  if (page.scheme != "http" && page.scheme != "https") return fail("not_a_web_page", std::string(kNotWebPage));

  std::string_view authority = address.substr(separator + 3);
  // Browsers read a backslash as a slash in web addresses, so it ends the host here too.
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return unreadable();
    page.host = ascii_lower(authority.substr(0, close + 1));
    // The brackets stay in the host but are left out of this check.
    for (const char c : std::string_view(page.host).substr(1, page.host.size() - 2)) {
      if (!ipv6_character(static_cast<unsigned char>(c))) return unreadable();
    }
    if (page.host.size() == 2) return unreadable();
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return unreadable();
    if (!rest.empty()) port_text = rest.substr(1);
  } else {
    const std::size_t colon = authority.find(':');
    page.host = ascii_lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (page.host.empty()) return unreadable();
    for (const char c : page.host) {
      if (!name_character(static_cast<unsigned char>(c))) return unreadable();
    }
  }
  // A colon with nothing after it counts as no port. The range is checked before the cast, which
  // would turn 65536 into 0.
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (error != std::errc() || end != port_text.data() + port_text.size() || value > 65535) return unreadable();
    page.port = static_cast<std::uint16_t>(value);
  }
  if (page.scheme == "http" && !loopback(page.host)) return fail("not_https", std::string(kNotHttps));
  return page;
}

// An IPv6 host still has its brackets, so a port can be appended without ambiguity.
std::string origin(const Page& page) {
  if (page.port) return fmt::format("{}://{}:{}", page.scheme, page.host, *page.port);
  return fmt::format("{}://{}", page.scheme, page.host);
}

}  // namespace tovrel::browser::site
