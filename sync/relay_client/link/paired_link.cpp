/*
 * Reads, checks and writes the relay links of the form origin, "/link#" or "/pair#", code, then
 * "&key=value" pieces. PairedLink::parse_for splits the text, settles which keys are present and
 * in order, then hands each value to its own parser, and the first refusal ends the parse.
 * format_with builds the same text from a RelayUrl and runs it back through parse_for, so both
 * directions share one set of rules. The pin is the hinge: alternatives, node, name and the pair
 * form are accepted only with it. url() turns a parsed link into the RelayUrl used to connect.
 */
#include "sync/relay_client/link/paired_link.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/pin.hpp"
#include "common/text.hpp"
#include "relay/device/keys.hpp"
#include "sync/relay_crypto/head.hpp"

namespace tovrel::sync::relay::link {
namespace {

// The order here is the order the keys must have in a link, and parse_for uses a key's position as
// its index into the values. The Key enum below has to list them in the same order.
constexpr std::array<std::string_view, 5> kKeys = {"pin", "alt", "node", "name", "handoff"};
// Where parse_for cuts the link to keep a text without the hand-off. This works because the
// hand-off is the last key allowed.
constexpr std::string_view kHandoffKey = "&handoff=";
// Counts every comma-separated entry of "alt", a tunnel route included.
constexpr std::size_t kMaxAlternatives = 4;

enum Key : std::size_t { Pin, Alt, Node, Name, Handoff };

bool ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Characters that stand for themselves in a name. Encoding and decoding share this test, which is
// what gives a name a single spelling.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// C0 controls, DEL with the C1 controls, and the Unicode line and paragraph separators.
bool forbidden_in_name(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

// Lower-case digits give -1, so "%c3" is refused where "%C3" is read.
int upper_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps empty pieces and returns at least one: "a&" gives "a" and "", and an empty text gives one
// empty piece. The pieces are views into the caller's text.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto next = text.find(at, start);
    out.push_back(text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
    if (next == std::string_view::npos) return out;
    start = next + 1;
  }
}

// Strict base64url that must also decode to exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> decoded(std::string_view text, std::size_t size) {
  auto bytes = codec::base64url_decode_strict(text);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

// Loopback, unspecified and link-local addresses never reach another computer's node.
bool local_only(std::string_view host, bool bracketed) {
  if (bracketed) {
    std::array<std::uint8_t, 16> a{};
    // inet_pton needs a terminated string, which a view doesn't promise, hence the copy. Text that
    // isn't a numeric address returns false here.
    if (::inet_pton(AF_INET6, std::string(host).c_str(), a.data()) != 1) return false;
    const bool zero_prefix = std::all_of(a.begin(), a.begin() + 15, [](std::uint8_t b) { return b == 0; });
    // Matches ::, ::1 and fe80::/10; the 0xc0 mask keeps the top two bits of the second byte, so
    // fe80 through febf count as link-local.
    return (zero_prefix && (a[15] == 0 || a[15] == 1)) || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);
  }
  std::array<std::uint8_t, 4> a{};
  if (::inet_pton(AF_INET, std::string(host).c_str(), a.data()) != 1) return false;
  return (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) || a[0] == 127 || (a[0] == 169 && a[1] == 254);
}

std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::string_view debug_name(LinkRefusal why) {
  // Indexed by the enumerator's value, so a new LinkRefusal needs its name at the same position.
  static constexpr std::array<std::string_view, 15> names = {
      "TooLong",  "BadOrigin",     "UnknownKey", "RepeatedKey", "KeyOrder", "EmptyValue", "BadCode",   "NeedsPin",
      "HandoffOnPair", "BadPin", "BadAlt",     "BadConnect",  "BadNode",  "BadName",    "BadHandoff"};
  return names[static_cast<std::size_t>(why)];
}

// Only an unknown key keeps its own reason outside this namespace; the other refusals all become
// Malformed. The two enums share the name LinkRefusal, so the outer one is qualified.
SyncError link_error(LinkRefusal why) {
  return SyncError::link(why == LinkRefusal::UnknownKey ? sync::LinkRefusal::UnknownKey : sync::LinkRefusal::Malformed);
}

// Makes a displayable name out of free text by dropping what isn't allowed, where decode_node_name
// refuses it. Gives nullopt when nothing is left.
std::optional<std::string> clean_node_name(std::string_view text) {
  const auto trimmed = text::trim_white_space(text);
  std::string kept;
  std::size_t count = 0;
  // The limit counts kept code points, not bytes, and dropped ones don't use it up.
  for (std::size_t i = 0; i < trimmed.size() && count < kMaxNodeNameChars;) {
    const auto d = text::decode_utf8(trimmed, i);
    if (d.valid && !forbidden_in_name(d.code_point)) {
      kept.append(trimmed.substr(i, d.length));
      ++count;
    }
    // Invalid bytes are stepped over by the decoder's length as well, so the loop relies on that
    // length never being zero.
    i += d.length;
  }
  // Dropping or cutting can bare new white space at the ends: "\x01 Mac" passes the first trim
  // unchanged, then loses the control character and starts with a space.
  const auto again = text::trim_white_space(kept);
  if (again.empty()) return std::nullopt;
  return std::string(again);
}

// Works on bytes, so "é" becomes "%C3%A9" and a space "%20". "&", "#" and "=" are escaped too,
// which keeps a name from being read as link syntax.
std::string encode_node_name(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (unreserved(b)) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

LinkResult<std::string> decode_node_name(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (unreserved(c)) {
      bytes.push_back(text[i]);
      continue;
    }
    // Two digits must follow the percent sign: in "%4" at i = 0, 2 >= 2 refuses before text[i + 2]
    // is read.
    if (c != '%' || i + 2 >= text.size()) return std::unexpected(LinkRefusal::BadName);
    const int high = upper_hex(text[i + 1]);
    const int low = upper_hex(text[i + 2]);
    if (high < 0 || low < 0) return std::unexpected(LinkRefusal::BadName);
    const auto byte = static_cast<unsigned char>(high * 16 + low);
    // One name has one spelling: an unreserved byte is never encoded.
    if (unreserved(byte)) return std::unexpected(LinkRefusal::BadName);
    bytes.push_back(static_cast<char>(byte));
    // With the loop's own step this passes all three characters of the escape.
    i += 2;
  }
  // Checked on the whole name, since one character may span several escapes. The loop below can
  // then count code points without looking at d.valid.
  if (!text::is_valid_utf8(bytes)) return std::unexpected(LinkRefusal::BadName);
  std::size_t count = 0;
  for (std::size_t i = 0; i < bytes.size(); ++count) {
    const auto d = text::decode_utf8(bytes, i);
    if (forbidden_in_name(d.code_point)) return std::unexpected(LinkRefusal::BadName);
    i += d.length;
  }
  if (count < 1 || count > kMaxNodeNameChars) return std::unexpected(LinkRefusal::BadName);
  return bytes;
}

// Checks the form only: "2", 16 bytes, 32 bytes and a 65-byte public key, joined by dots. Sixteen
// bytes take 22 base64url characters without padding.
bool valid_handoff(std::string_view text) {
  const auto parts = split(text, '.');
  if (parts.size() != 4 || parts[0] != "2" || parts[1].size() != 22) return false;
  return decoded(parts[1], 16) && decoded(parts[2], 32) &&
         tovrel_relay::device::decode_public_key(parts[3]).has_value() && decoded(parts[3], 65);
}

// Without a pin, host and port stay empty and 0; parse_for needs them only to check "alt", which
// requires a pin.
LinkResult<Origin> parse_origin(std::string_view text, bool pinned) {
  auto url = RelayUrl::parse(text);
  if (!url) return std::unexpected(LinkRefusal::BadOrigin);
  if (!pinned) return Origin{url->origin, {}, 0};
  constexpr std::string_view kHttps = "https://";
  if (!text.starts_with(kHttps)) return std::unexpected(LinkRefusal::BadOrigin);
  const auto rest = text.substr(kHttps.size());
  if (rest.find_first_of("/@") != std::string_view::npos) return std::unexpected(LinkRefusal::BadOrigin);
  auto split_up = relay_http::split_host_port(rest);
  if (!split_up || !split_up->port || *split_up->port == 443 || text != url->origin) {
    return std::unexpected(LinkRefusal::BadOrigin);
  }
  return Origin{url->origin, std::string(without_brackets(split_up->host)), *split_up->port};
}

// Returns the direct addresses as "host:port" and, apart from them, the tunnel route if there is
// one.
LinkResult<std::pair<std::vector<std::string>, std::optional<TunnelRoute>>> parse_alt(std::string_view value,
                                                                                      std::string_view origin_host,
                                                                                      std::uint16_t origin_port,
                                                                                      std::string_view account_origin) {
  const auto entries = split(value, ',');
  if (entries.empty() || entries.size() > kMaxAlternatives) return std::unexpected(LinkRefusal::BadAlt);
  std::vector<std::string> addresses;
  std::optional<TunnelRoute> route;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto entry = entries[i];
    if (entry.find("://") != std::string_view::npos) {
      // A route may only be the last entry.
      if (route || i + 1 != entries.size()) return std::unexpected(LinkRefusal::BadConnect);
      route = TunnelRoute::parse(entry);
      if (!route || !route->is_through(account_origin)) return std::unexpected(LinkRefusal::BadConnect);
      continue;
    }
    auto hp = relay_http::split_host_port(entry);
    if (!hp) return std::unexpected(LinkRefusal::BadAlt);
    const std::uint16_t port = hp->port.value_or(origin_port);
    const bool bracketed = hp->host.starts_with('[');
    const auto bare = without_brackets(hp->host);
    if (local_only(bare, bracketed)) return std::unexpected(LinkRefusal::BadAlt);
    // The origin is tried anyway, so listing it again is refused; origin_host comes without
    // brackets, hence the bare form.
    if (bare == origin_host && port == origin_port) return std::unexpected(LinkRefusal::BadAlt);
    std::string normal = fmt::format("{}:{}", hp->host, port);
    if (std::find(addresses.begin(), addresses.end(), normal) != addresses.end()) {
      return std::unexpected(LinkRefusal::BadAlt);
    }
    addresses.push_back(std::move(normal));
  }
  return std::pair(std::move(addresses), std::move(route));
}

LinkResult<PairedLink> PairedLink::parse_for(std::string_view raw, std::string_view account_origin) {
  const auto text = trim_ascii(raw);
  if (text.size() > kMaxLinkBytes) return std::unexpected(LinkRefusal::TooLong);
  const auto hash = text.find('#');
  // Exactly one "#" and no "?" anywhere. The bound on `hash` comes last but must hold before the
  // substr below, which would otherwise wrap around.
  if (hash == std::string_view::npos || text.find('#', hash + 1) != std::string_view::npos ||
      text.find('?') != std::string_view::npos || hash < 5) {
    return std::unexpected(LinkRefusal::BadOrigin);
  }
  const auto kind = text.substr(hash - 5, 5);
  if (kind != "/link" && kind != "/pair") return std::unexpected(LinkRefusal::BadOrigin);
  const bool pair = kind == "/pair";

  const auto pieces = split(text.substr(hash + 1), '&');
  std::array<std::optional<std::string_view>, kKeys.size()> values;
  std::optional<std::size_t> last;
  // Faults are gathered over all pieces and reported in a fixed order, so the answer doesn't
  // depend on which came first. "pin" given twice sets both `repeated` and `out_of_order`, and
  // RepeatedKey is reported.
  bool unknown = false;
  bool repeated = false;
  bool out_of_order = false;
  bool empty = false;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const auto eq = pieces[i].find('=');
    const auto key = eq == std::string_view::npos ? std::string_view() : pieces[i].substr(0, eq);
    const auto at = std::find(kKeys.begin(), kKeys.end(), key);
    // A piece without "=" counts as unknown, and so does the empty piece after a trailing "&".
    if (eq == std::string_view::npos || at == kKeys.end()) {
      unknown = true;
      continue;
    }
    const auto index = static_cast<std::size_t>(at - kKeys.begin());
    if (values[index]) repeated = true;
    if (last && index <= *last) out_of_order = true;
    last = index;
    values[index] = pieces[i].substr(eq + 1);
    if (values[index]->empty()) empty = true;
  }
  if (unknown) return std::unexpected(LinkRefusal::UnknownKey);
  if (repeated) return std::unexpected(LinkRefusal::RepeatedKey);
  if (out_of_order) return std::unexpected(LinkRefusal::KeyOrder);
  if (empty) return std::unexpected(LinkRefusal::EmptyValue);

  const auto code = pieces[0];
  if (pair ? !relay_crypto::valid_team_code(code) : !relay_crypto::link_code_team(code)) {
    return std::unexpected(LinkRefusal::BadCode);
  }
  const bool pinned = values[Pin].has_value();
  if (pinned && pair && values[Handoff]) return std::unexpected(LinkRefusal::HandoffOnPair);
  // A hand-off isn't in this list: a "/link" without a pin may carry one.
  if (!pinned && (values[Name] || values[Node] || values[Alt] || pair)) return std::unexpected(LinkRefusal::NeedsPin);

  auto origin = parse_origin(text.substr(0, hash - 5), pinned);
  if (!origin) return std::unexpected(origin.error());
  PairedLink out;
  out.origin = origin->origin;
  out.pair = pair;
  if (pinned) {
    auto pin = net::pin::parse(*values[Pin]);
    if (!pin) return std::unexpected(LinkRefusal::BadPin);
    out.pin = pin->digest();
  }
  if (values[Alt]) {
    auto alt = parse_alt(*values[Alt], origin->host, origin->port, account_origin);
    if (!alt) return std::unexpected(alt.error());
    out.alternatives = std::move(alt->first);
    out.tunnel = std::move(alt->second);
  }
  // The node must repeat the one in the tunnel route, and without a route it mustn't be there at
  // all.
  if (out.tunnel ? (!values[Node] || !relay_http::valid_node_id(*values[Node]) || *values[Node] != out.tunnel->node)
                 : values[Node].has_value()) {
    return std::unexpected(LinkRefusal::BadNode);
  }
  if (values[Name]) {
    auto name = decode_node_name(*values[Name]);
    if (!name) return std::unexpected(name.error());
    out.node_name = std::move(*name);
  }
  if (values[Handoff]) {
    if (!valid_handoff(*values[Handoff])) return std::unexpected(LinkRefusal::BadHandoff);
    out.handoff = SecretText(*values[Handoff]);
  }
  out.code = SecretText(code);
  // The kept text ends before the hand-off; when there is none, find gives npos and min keeps the
  // whole text.
  out.text = SecretText(text.substr(0, std::min(text.find(kHandoffKey), text.size())));
  return out;
}

// Writes the keys in kKeys order. Without a pin only origin and code are written, and a given name
// is left out.
LinkResult<SecretText> PairedLink::format_with(bool pair, const RelayUrl& given, std::string_view code,
                                               std::optional<std::string_view> name,
                                               const std::optional<TunnelRoute>& route,
                                               std::string_view account_origin) {
  auto url = RelayUrl(given).with_tunnel(route);
  if (!url) return std::unexpected(given.pin ? LinkRefusal::BadAlt : LinkRefusal::NeedsPin);
  SecretBytes text;
  text.append(url->origin);
  text.append(pair ? std::string_view("/pair#") : std::string_view("/link#"));
  text.append(code);
  if (url->pin) {
    text.append("&pin=");
    text.append(codec::base64url_encode(*url->pin));
    const auto others = url->alternative_list();
    if (!others.empty()) {
      text.append("&alt=");
      for (std::size_t i = 0; i < others.size(); ++i) {
        if (i > 0) text.append(",");
        text.append(others[i]);
      }
    }
    if (url->tunnel) {
      text.append("&node=");
      text.append(url->tunnel->node);
    }
    if (name) {
      if (auto cleaned = clean_node_name(*name)) {
        text.append("&name=");
        text.append(encode_node_name(*cleaned));
      }
    }
  }
  // Reading the result back means no link is returned that parse_for would refuse.
  auto back = parse_for(text.view(), account_origin);
  if (!back) return std::unexpected(back.error());
  // A `code` that itself contained "&handoff=" would read back as a link with a hand-off.
  if (back->pair != pair || back->handoff) return std::unexpected(LinkRefusal::BadCode);
  return SecretText(std::move(text));
}

SyncResult<RelayUrl> PairedLink::url() const {
  auto parsed = RelayUrl::parse(origin);
  if (!parsed) return fail(parsed.error());
  const bool direct_https = parsed->destination.https() != nullptr && !origin.ends_with(":443");
  // Repeats the pin rules on the fields themselves: a pin needs an https origin not on port 443,
  // and without a pin there may be no alternatives or tunnel.
  if (pin ? !direct_https : (!alternatives.empty() || tunnel)) return fail(SyncErrorKind::InvalidRelayAddress);
  parsed->pin = pin;
  std::vector<std::string> others = alternatives;
  // The route goes last, as in the "alt" value.
  if (tunnel) others.push_back(tunnel->text());
  return std::move(*parsed).with_alternatives(others);
}

}  // namespace tovrel::sync::relay::link
