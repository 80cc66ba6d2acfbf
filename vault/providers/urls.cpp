/*
 * Finds host names in strings by plain scanning. split_url takes apart a text that is one URL,
 * while url_authorities searches free text for "://" and cuts out what follows. url_hosts and
 * leading_url_hosts pass their pieces through host_of, which normalises a piece and lets
 * check_host decide whether it counts. split_url and url_authorities return views into the
 * caller's text, which must outlive them.
 */
#include "vault/providers/urls.hpp"

#include "common/text.hpp"
#include "vault/providers/checks.hpp"

namespace tovrel::vault::providers {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }

bool is_scheme(std::string_view scheme) {
  if (scheme.empty() || !is_ascii_letter(scheme.front())) return false;
  for (char c : scheme) {
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The characters that end an authority in free text, besides white space.
bool ends_authority(char c, bool stop_at_comma) {
  switch (c) {
    case '/': case '?': case '#': case '"': case '\'': case '`': case '<': case '>':
    case '(': case ')': case ';': case '|': case '\\':
      return true;
    case ',':
      return stop_at_comma;
    default:
      return false;
  }
}

// Returns an index into the whole text, not a length. Decoding code points lets white space
// outside ASCII, such as a no-break space, end the authority too; a decoded length of 0 still
// advances one byte, so the loop terminates.
std::size_t authority_end(std::string_view text, std::size_t pos, bool stop_at_comma) {
  while (pos < text.size()) {
    if (ends_authority(text[pos], stop_at_comma)) break;
    const auto decoded = text::decode_utf8(text, pos);
    if (text::is_white_space(decoded.code_point)) break;
    pos += decoded.length == 0 ? 1 : decoded.length;
  }
  return pos;
}

// The piece before its first ":", without trailing dots, lower-cased, when it is a host.
std::optional<std::string> host_of(std::string_view piece) {
  // The port goes before the dots, so "Db.example.:443" becomes "db.example". A bracketed IPv6
  // address is cut at its first colon to "[", which check_host refuses.
  if (const auto colon = piece.find(':'); colon != std::string_view::npos) piece = piece.substr(0, colon);
  while (!piece.empty() && piece.back() == '.') piece.remove_suffix(1);
  std::string lowered = text::to_lower(piece);
  if (!check_host(lowered)) return std::nullopt;
  return lowered;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view text) {
  const std::size_t mark = text.find("://");
  if (mark == std::string_view::npos) return std::nullopt;
  UrlParts parts;
  parts.scheme = text.substr(0, mark);
  if (!is_scheme(parts.scheme)) return std::nullopt;
  const std::string_view after = text.substr(mark + 3);
  // Without a delimiter find_first_of gives npos; the minimum turns that into the full length, and
  // rest is empty.
  const std::size_t end = std::min(after.find_first_of("/?#"), after.size());
  const std::string_view authority = after.substr(0, end);
  parts.rest = after.substr(end);
  // An "@" in the path or query would make the user info ambiguous.
  if (parts.rest.find('@') != std::string_view::npos) return std::nullopt;
  // The last "@" divides, so "a@b@db-host" has the user info "a@b". Without any "@" user_info
  // stays unset, which differs from an empty one.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts.user_info = authority.substr(0, at);
    parts.host_part = authority.substr(at + 1);
  } else {
    parts.host_part = authority;
  }
  return parts;
}

std::vector<std::string_view> url_authorities(std::string_view text, bool stop_at_comma) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t mark = text.find("://", from);
    if (mark == std::string_view::npos) break;
    // The next search starts right after "://", so a URL nested in this one is found too.
    from = mark + 3;
    // The search position has already moved on, so skipping here cannot meet the same match again.
    if (mark == 0 || !is_ascii_alnum(text[mark - 1])) continue;
    std::string_view authority = text.substr(from, authority_end(text, from, stop_at_comma) - from);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.push_back(authority);
  }
  return out;
}

std::vector<std::string> url_hosts(std::string_view text) {
  std::vector<std::string> hosts;
  for (std::string_view authority : url_authorities(text, true)) {
    if (auto host = host_of(authority)) hosts.push_back(std::move(*host));
  }
  return hosts;
}

std::vector<std::string> leading_url_hosts(std::string_view host_part) {
  std::vector<std::string> hosts;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = host_part.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? host_part.size() : comma;
    // Pieces are not trimmed: in "a.example, b.example" the second begins with a space and is
    // dropped. An empty input makes one empty piece, dropped as well.
    if (auto host = host_of(host_part.substr(start, end - start))) hosts.push_back(std::move(*host));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return hosts;
}

}  // namespace tovrel::vault::providers
