// The address of a web page that a login may be filled into: its scheme, host and port,
// with the three refusals that both the MCP side (before a fill request is sent) and
// browser fill (before a page is trusted) give. It lives here, below both, so that they
// read addresses by one rule.
// Plain values and pure functions: safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tovrel::browser::site {

// Longer addresses are not read at all.
inline constexpr std::size_t kMaxPageAddress = 2048;

struct Page {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // lower case; an IPv6 address keeps its brackets
  std::optional<std::uint16_t> port;

  // The page's address, or one of "unreadable_address", "not_a_web_page" and "not_https"
  // with the sentence for the agent. No side effects.
  static Result<Page> parse(std::string_view address);

  friend bool operator==(const Page&, const Page&) = default;
};

// scheme "://" host, and ":" port when the page has one.
std::string origin(const Page& page);

}  // namespace tovrel::browser::site
