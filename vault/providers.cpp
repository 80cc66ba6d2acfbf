#include "vault/providers.hpp"

#include <string_view>

#include "common/text.hpp"

namespace tovrel::vault::providers {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The 14 characters that end a URL authority in free text.
bool ends_authority(char c) {
  switch (c) {
    case '/': case '?': case '#': case '"': case '\'': case '`': case '<': case '>':
    case '(': case ')': case ',': case ';': case '|': case '\\':
      return true;
    default:
      return false;
  }
}

std::string_view authority_at(std::string_view text, std::size_t start) {
  std::size_t pos = start;
  while (pos < text.size()) {
    if (ends_authority(text[pos])) break;
    const auto decoded = text::decode_utf8(text, pos);
    if (text::is_white_space(decoded.code_point)) break;
    pos += decoded.length == 0 ? 1 : decoded.length;
  }
  return text.substr(start, pos - start);
}

}  // namespace

Status check_host(std::string_view host) {
  if (host.empty()) return fail("invalid_host", "The host is empty.");
  if (host.front() == '-' || host.front() == '.' || host.back() == '-' || host.back() == '.') {
    return fail("invalid_host", "A host cannot begin or end with \"-\" or \".\".");
  }
  if (host.find("..") != std::string_view::npos) {
    return fail("invalid_host", "A host cannot hold an empty label (\"..\").");
  }
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) {
      return fail("invalid_host", "A host holds only lower-case letters, digits, \"-\" and \".\".");
    }
  }
  return {};
}

std::vector<std::string> url_hosts(std::string_view text) {
  std::vector<std::string> hosts;
  std::size_t from = 0;
  while (true) {
    const std::size_t mark = text.find("://", from);
    if (mark == std::string_view::npos) break;
    from = mark + 3;
    if (mark == 0 || !is_ascii_alnum(text[mark - 1])) continue;
    std::string_view host = authority_at(text, mark + 3);
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (const auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::string lowered = text::to_lower(host);
    if (check_host(lowered)) hosts.push_back(std::move(lowered));
  }
  return hosts;
}

}  // namespace tovrel::vault::providers
