/*
 * Finds the host name a new connection asks for, from the raw bytes of either a TLS record or a
 * plain HTTP request head. server_name checks the record header, walks the ClientHello field by
 * field with a Cursor and hands the server-name extension to parse_server_name; acme_host splits
 * the head into lines and checks them in order. Both paths end in valid_host and lower-casing, so
 * a returned name has one spelling. No state outlives a call.
 */
#include "relay/tunnel_broker/client_hello.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/ascii.hpp"
#include "common/text.hpp"

namespace tovrel_relay::server::ingress {
namespace {

constexpr std::uint8_t kHandshake = 22;
constexpr std::uint8_t kClientHello = 1;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::size_t kMaxHost = 253;
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxSessionId = 32;
constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";
// The shortest line is 4 bytes of "GET ", the 28-byte prefix, one token byte and the 9 bytes of "
// HTTP/1.1", which makes 42. A 128-byte token makes it 169.
constexpr std::size_t kMinRequestLine = 42;
constexpr std::size_t kMaxRequestLine = 169;
constexpr std::size_t kMaxToken = 128;

// A cursor that reports running past the end instead of reading there.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}
  // at_ must not pass the end, or the subtraction wraps to a huge count. Callers ask here before
  // number, take or skip, which rely on that answer.
  bool has(std::size_t n) const { return data_.size() - at_ >= n; }
  std::size_t left() const { return data_.size() - at_; }
  // Big-endian, for at most four bytes: 0x01 0x02 gives 258.
  std::uint32_t number(std::size_t bytes) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | data_[at_++];
    return v;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    auto out = data_.subspan(at_, n);
    at_ += n;
    return out;
  }
  void skip(std::size_t n) { at_ += n; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool tls_version(std::uint8_t major, std::uint8_t minor) { return major == 3 && minor >= 1 && minor <= 3; }

bool token_char(char c) {
  return alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool challenge_char(char c) { return alnum(c) || c == '-' || c == '_'; }

// Returns at least one element even for empty text, so acme_host may take the front. Two CRLFs in
// a row give an empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto end = text.find("\r\n");
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 2);
  }
  return out;
}

bool valid_request_line(std::string_view line) {
  if (line.size() < kMinRequestLine || line.size() > kMaxRequestLine) return false;
  if (!line.starts_with("GET ") || !line.ends_with(" HTTP/1.1")) return false;
  // The size check above keeps this length from wrapping and the two fixed ends from overlapping;
  // a 42-byte line leaves a 29-byte path.
  const auto path = line.substr(4, line.size() - 4 - 9);
  if (!path.starts_with(kChallengePrefix)) return false;
  const auto token = path.substr(kChallengePrefix.size());
  if (token.empty() || token.size() > kMaxToken) return false;
  for (char c : token) {
    if (!challenge_char(c)) return false;
  }
  return true;
}

}  // namespace

// Checks one label per turn. A leading, doubled or trailing dot leaves an empty label, so
// "a.example." fails, while labels made only of digits pass.
bool valid_host(std::string_view name) {
  if (name.empty() || name.size() > kMaxHost) return false;
  for (;;) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!alnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

std::variant<std::size_t, SniOutcome> record_header(std::span<const std::uint8_t> h) {
  // Looks at the first five bytes only, so a header can be judged before its payload has arrived.
  if (h.size() < kRecordHeader) return SniOutcome::Incomplete;
  if (h[0] != kHandshake) return SniOutcome::NotHandshake;
  if (!tls_version(h[1], h[2])) return SniOutcome::BadVersion;
  const std::size_t length = (std::size_t{h[3]} << 8) | h[4];
  if (length == 0 || length > kMaxRecord) return SniOutcome::BadLength;
  return length;
}

std::variant<std::string, SniOutcome> server_name(std::span<const std::uint8_t> record) {
  auto header = record_header(record);
  if (auto* outcome = std::get_if<SniOutcome>(&header)) return *outcome;
  const std::size_t length = std::get<std::size_t>(header);
  if (record.size() < kRecordHeader + length) return SniOutcome::Incomplete;
  if (record.size() > kRecordHeader + length) return SniOutcome::Malformed;
  Cursor c(record.subspan(kRecordHeader));
  if (!c.has(4)) return SniOutcome::Incomplete;
  if (c.number(1) != kClientHello) return SniOutcome::NotClientHello;
  const std::size_t hello = c.number(3);
  // The cursor covers exactly `length` bytes and has(4) passed, so the subtraction cannot wrap.
  // With a length of 80 the body must be 76 bytes: 77 runs on past this record, 75 leaves stray
  // bytes behind it.
  if (hello > length - 4) return SniOutcome::SplitHandshake;
  if (hello < length - 4) return SniOutcome::Malformed;
  if (!c.has(2)) return SniOutcome::Incomplete;
  const auto major = static_cast<std::uint8_t>(c.number(1));
  const auto minor = static_cast<std::uint8_t>(c.number(1));
  if (!tls_version(major, minor)) return SniOutcome::BadVersion;
  if (!c.has(32 + 1)) return SniOutcome::Incomplete;
  c.skip(32);
  const std::size_t session = c.number(1);
  if (session > kMaxSessionId) return SniOutcome::Malformed;
  // The extra 2 covers the cipher suite length read right after the session id; the checks below
  // reserve the next length field in the same way.
  if (!c.has(session + 2)) return SniOutcome::Incomplete;
  c.skip(session);
  const std::size_t suites = c.number(2);
  if (suites < 2 || suites % 2 != 0) return SniOutcome::Malformed;
  if (!c.has(suites + 1)) return SniOutcome::Incomplete;
  c.skip(suites);
  const std::size_t compressions = c.number(1);
  if (compressions < 1) return SniOutcome::Malformed;
  if (!c.has(compressions)) return SniOutcome::Incomplete;
  c.skip(compressions);
  // A hello may end after its compression methods with no extension block, which counts as a
  // missing name and not as a cut-off record.
  if (c.left() == 0) return SniOutcome::NoServerName;
  if (!c.has(2)) return SniOutcome::Incomplete;
  const std::size_t extensions = c.number(2);
  if (extensions != c.left()) return extensions > c.left() ? SniOutcome::Incomplete : SniOutcome::Malformed;
  std::set<std::uint32_t> seen;
  std::optional<std::span<const std::uint8_t>> sni;
  // The walk continues after the server name is found, so a repeated or cut-off extension later in
  // the block still fails the record.
  while (c.left() > 0) {
    if (!c.has(4)) return SniOutcome::Incomplete;
    const auto type = c.number(2);
    const std::size_t size = c.number(2);
    if (!c.has(size)) return SniOutcome::Incomplete;
    if (!seen.insert(type).second) return SniOutcome::Malformed;
    auto data = c.take(size);
    if (type == kServerNameExtension) sni = data;
  }
  if (!sni) return SniOutcome::NoServerName;
  return parse_server_name(*sni);
}

std::variant<std::string, SniOutcome> parse_server_name(std::span<const std::uint8_t> data) {
  Cursor c(data);
  if (!c.has(2)) return SniOutcome::Incomplete;
  const std::size_t list = c.number(2);
  // For "a.example" the data is 14 bytes: a list length of 12, the type 0, a name length of 9 and
  // the name.
  if (list != c.left()) return SniOutcome::Malformed;
  if (list == 0) return SniOutcome::NoServerName;
  if (!c.has(3)) return SniOutcome::Incomplete;
  if (c.number(1) != 0) return SniOutcome::BadName;
  const std::size_t n = c.number(2);
  if (!c.has(n)) return SniOutcome::Incomplete;
  auto name = c.take(n);
  // Bytes left here would be a further list entry; just one name is accepted, so there is no
  // choice between several.
  if (c.left() > 0) return SniOutcome::BadName;
  const std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
  if (!valid_host(text)) return SniOutcome::BadName;
  return tovrel::ascii::to_lower(text);
}

std::optional<std::string> acme_host(std::string_view head) {
  if (!tovrel::text::is_valid_utf8(head) || !head.ends_with("\r\n\r\n")) return std::nullopt;
  head.remove_suffix(4);
  const auto lines = lines_of(head);
  for (auto line : lines) {
    // The split consumed every CRLF pair, so a CR or LF still present stands alone.
    if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  }
  if (!valid_request_line(lines.front())) return std::nullopt;
  std::optional<std::string> host;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    // An empty line also ends here, so a head with a blank line in its middle gives no host.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const auto name = lines[i].substr(0, colon);
    for (char c : name) {
      // A space is not a token character, which refuses indented continuation lines and a space
      // before the colon.
      if (!token_char(c)) return std::nullopt;
    }
    // Either header refuses the request whatever its value, even "Content-Length: 0".
    if (tovrel::ascii::iequals(name, "Transfer-Encoding") || tovrel::ascii::iequals(name, "Content-Length")) {
      return std::nullopt;
    }
    if (!tovrel::ascii::iequals(name, "Host")) continue;
    // A second Host line is refused even when it repeats the same name.
    if (host) return std::nullopt;
    auto value = lines[i].substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // A port after the name is the one the check was made on: any port, written as a port.
    if (const auto colon_at = value.rfind(':'); colon_at != std::string_view::npos) {
      const auto port = value.substr(colon_at + 1);
      // Five digits at most keep stoul in range, and barring a leading zero rules out both "0" and
      // "080". Only the last port is cut off, so "a.example:80:80" leaves "a.example:80", which
      // valid_host refuses.
      const bool digits = !port.empty() && port.size() <= 5 && port.front() != '0' &&
                          std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!digits || std::stoul(std::string(port)) > 65535) return std::nullopt;
      value.remove_suffix(port.size() + 1);
    }
    if (!valid_host(value)) return std::nullopt;
    host = tovrel::ascii::to_lower(value);
  }
  // Still empty when no Host line was seen.
  return host;
}

}  // namespace tovrel_relay::server::ingress
