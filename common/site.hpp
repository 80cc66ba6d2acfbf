// Which stored logins belong to a web page: the parsed address of the page a browser or
// the system's AutoFill asks about (`Page`), the parsed website an item stores (`Website`),
// and whether one matches the other. Host names go through strict IDNA and the
// public-suffix list (common/domain_names.hpp). No state; every function is pure and
// thread-safe. It sits in common/ (namespace unchanged) because the vault reads item
// websites by the same rule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"

namespace tovrel::browser::site {

// Longer page addresses and item websites are not read at all.
inline constexpr std::size_t kMaxAddressBytes = 2048;

// A lower-case ASCII name in punycode form, without a trailing dot.
struct Domain {
  std::string name;
  friend bool operator==(const Domain&, const Domain&) = default;
};
struct Ipv4 {
  std::array<std::uint8_t, 4> octets{};
  friend bool operator==(const Ipv4&, const Ipv4&) = default;
};
// The literal with its brackets, lower case, checked for its characters only: two
// spellings of one address are two hosts.
struct Ipv6 {
  std::string literal;
  friend bool operator==(const Ipv6&, const Ipv6&) = default;
};

struct Host {
  std::variant<Domain, Ipv4, Ipv6> value;

  const Domain* domain() const { return std::get_if<Domain>(&value); }
  // The domain as stored, the octets in decimal joined by ".", or the bracketed literal.
  std::string text() const;
  friend bool operator==(const Host&, const Host&) = default;
};

// A host with the port that the address names, kept only when it differs from the
// scheme's default.
struct Authority {
  Host host;
  std::optional<std::uint16_t> port;
  friend bool operator==(const Authority&, const Authority&) = default;
};

enum class PageError {
  NotWebPage,  // no "://", an empty scheme, or a scheme other than http and https
  PlainHttp,   // an http page on a host that is not a loopback host
  Unreadable,  // longer than kMaxAddressBytes, or an authority that does not parse
};

// The sentence for a page that cannot be used ("Tovrel fills logins on web pages only.", ...).
std::string_view message(PageError error);

struct Page {
  Host host;
  std::optional<std::uint16_t> port;  // present only when not the scheme's default
  bool http = false;                  // false for https

  // Reads the address as given, without trimming.
  static Expected<Page, PageError> parse(std::string_view address);
  // The host's text form.
  std::string host_text() const;
  // "https://" or "http://", the host's text form, and ":" with the port when there is one.
  std::string origin() const;
  friend bool operator==(const Page&, const Page&) = default;
};

struct Website {
  Host host;
  std::optional<std::uint16_t> port;  // present only when not the default of its own scheme

  // The website in an item field's text, or nothing when the text names no usable one
  // (no host, another scheme, or a public suffix such as "com" or "github.io").
  static std::optional<Website> parse(std::string_view text);
  // Same port, same host, or a page on a subdomain of this website (and, for a website
  // "www.<name>", the page <name> itself). Schemes are not compared.
  bool matches(const Page& page) const;
  friend bool operator==(const Website&, const Website&) = default;
};

// The leading part of the text up to the first "/", "?", "#" or "\".
std::string_view authority(std::string_view text);

// A host with an optional port from authority text; `http` selects the default port that
// is dropped (80, else 443). Nothing for user information, a bad port or a bad host.
std::optional<Authority> parse_authority(std::string_view text, bool http);

// Whether an item field holds a website: the fields "url" and "website", and custom fields
// whose label (trimmed, lower-cased) begins with "website" or "url".
bool is_website_field(std::string_view name, std::optional<std::string_view> label);

}  // namespace tovrel::browser::site
