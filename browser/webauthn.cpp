/*
 * Checks the client data of a passkey request against the request's own fields and decodes the
 * base64 texts that come with it. client_data is the main path: it checks the request id, type,
 * origin and relying party, then decodes the client data, compares it with those values in
 * check_json and hashes the decoded bytes. Both base64 forms go through decode, which accepts a
 * single spelling per byte string; its wrappers add padding and length rules. Failures come back
 * as a WireError, or as an empty optional from decode.
 */
#include "browser/webauthn.hpp"

#include <algorithm>

#include "browser/request_binding.hpp"
#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/domain_names.hpp"
#include "common/json.hpp"

namespace tovrel::browser::webauthn {
namespace {

constexpr std::string_view kBadOrigin = "A passkey request needs an https origin, or http://localhost.";
constexpr std::string_view kBadBytes = "A byte field is not canonical standard base64 of the allowed length.";
constexpr std::string_view kBadUrlId = "A credential ID is not canonical base64url of the allowed length.";
constexpr std::string_view kBadClientData = "The client data of the passkey request does not match the request.";
constexpr std::size_t kMaxOriginBytes = 2048;
constexpr std::size_t kMaxDnsNameBytes = 253;
constexpr std::size_t kMinChallengeBytes = 16;
constexpr std::size_t kMaxChallengeBytes = 1024;
// The base64 length of kMaxCredentialIdBytes.
constexpr std::size_t kMaxUrlIdChars = 1364;

// Gives a symbol's 6-bit value, or -1 outside the chosen alphabet. "=" also gives -1, so padding
// has to be removed before decoding.
int symbol_value(char c, Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == Alphabet::standard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The registrable domain: the label in front of the public suffix, ".", and the suffix.
std::optional<std::string> registrable_domain(std::string_view name, bool suffix_must_be_listed) {
  const text::PublicSuffix suffix = text::public_suffix_of(name);
  if (suffix.suffix.empty() || (suffix_must_be_listed && !suffix.listed)) return std::nullopt;
  // Needs at least one character and a dot in front of the suffix; a name that is itself a public
  // suffix has no registrable domain.
  if (name.size() < suffix.suffix.size() + 2 || !name.ends_with(suffix.suffix) ||
      name[name.size() - suffix.suffix.size() - 1] != '.')
    return std::nullopt;
  const std::string_view front = name.substr(0, name.size() - suffix.suffix.size() - 1);
  // For "login.example.co.uk" with suffix "co.uk", the front is "login.example" and the result
  // starts after its last dot: "example.co.uk".
  const std::size_t dot = front.rfind('.');
  return std::string(name.substr(dot == std::string_view::npos ? 0 : dot + 1));
}

}  // namespace

// Accepts scheme, host and optional port, nothing more. A path or a trailing slash is refused,
// because "/" is neither a port digit nor allowed in a host name.
Expected<OriginParts, WireError> parse_origin(std::string_view origin) {
  const auto refuse = [] { return std::unexpected(wire::bad(kBadOrigin)); };
  if (origin.size() > kMaxOriginBytes) return refuse();
  OriginParts out;
  std::string_view authority;
  if (origin.starts_with("https://")) {
    out.https = true;
    authority = origin.substr(8);
  } else if (origin.starts_with("http://")) {
    authority = origin.substr(7);
  } else {
    return refuse();
  }
  out.host = authority;
  if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    out.host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    // At most five digits keeps the sum below at 99999 or less, so it cannot overflow before the
    // range check.
    if (port.empty() || port.size() > 5 || port.front() == '0' || !std::all_of(port.begin(), port.end(), is_digit))
      return refuse();
    unsigned value = 0;
    for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535 || value == (out.https ? 443u : 80u)) return refuse();
    out.port = static_cast<std::uint16_t>(value);
  }
  // localhost passes with either scheme and has to be tested first, as is_dns_name refuses names
  // of one label.
  if (out.host == "localhost") return out;
  if (!out.https || !is_dns_name(out.host)) return refuse();
  return out;
}

// Upper case is refused, not folded. A trailing dot leaves an empty last label and is refused too.
bool is_dns_name(std::string_view text) {
  if (text.empty() || text.size() > kMaxDnsNameBytes) return false;
  std::size_t labels = 0;
  std::string_view last;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-'; }))
      return false;
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2 && !std::all_of(last.begin(), last.end(), is_digit);
}

// Expects both names already checked for form, as client_data does.
Expected<void, WireError> check_rp_for_host(std::string_view rp_id, std::string_view host) {
  const auto refuse = [] {
    return std::unexpected(WireError{"unsupported", "Tovrel does not sign for this relying party on this page."});
  };
  // localhost pairs only with itself; public suffix rules do not apply to it.
  if (rp_id == "localhost" || host == "localhost") {
    if (rp_id == host) return {};
    return refuse();
  }
  // The dot test stops matches inside a label: "login.example.com" is within "example.com",
  // "myexample.com" is not.
  const bool within = host == rp_id || (host.size() > rp_id.size() && host.ends_with(rp_id) &&
                                        host[host.size() - rp_id.size() - 1] == '.');
  if (!within) return refuse();
  // Being within is not enough: "com" would cover every ".com" host, but has no registrable
  // domain. Comparing the two domains also refuses a host that lies under a longer public suffix
  // than the relying party's, since its domain is then longer.
  const auto rp_domain = registrable_domain(rp_id, true);
  const auto host_domain = registrable_domain(host, false);
  if (!rp_domain || !host_domain || *rp_domain != *host_domain) return refuse();
  return {};
}

// Expects an origin that has passed parse_origin, because the text is put into the JSON below
// without escaping.
Expected<void, WireError> check_json(std::span<const std::uint8_t> client_data, std::string_view origin,
                                          std::string_view type) {
  const auto refuse = [] { return std::unexpected(wire::bad(kBadClientData)); };
  const std::string_view text(reinterpret_cast<const char*>(client_data.data()), client_data.size());
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return refuse();
  json::RecordReader r(*parsed, "client data", {"type", "challenge", "origin", "crossOrigin"});
  const std::string got_type = r.text("type");
  const std::string challenge = r.text("challenge");
  const std::string got_origin = r.text("origin");
  const bool cross_origin = r.required_with<bool>("crossOrigin", json::RecordReader::read_bool);
  if (!r.finish() || got_type != type || got_origin != origin || cross_origin) return refuse();
  const auto challenge_bytes = decode(challenge, Alphabet::url);
  // Limits apply to the decoded challenge: 16 bytes are 22 characters, 1024 bytes are 1366.
  if (!challenge_bytes || challenge_bytes->size() < kMinChallengeBytes || challenge_bytes->size() > kMaxChallengeBytes)
    return refuse();
  // Rebuilds the one accepted spelling and compares it byte for byte, so another field order,
  // extra spaces or escaped characters are refused even when the parsed values agree. The
  // challenge needs no escaping, having just decoded as base64url.
  std::string canonical = "{\"type\":\"";
  canonical.append(type).append("\",\"challenge\":\"").append(challenge).append("\",\"origin\":\"");
  canonical.append(origin).append("\",\"crossOrigin\":false}");
  if (canonical != text) return refuse();
  return {};
}

Expected<ClientData, WireError> client_data(std::string_view request_id, std::string_view origin,
                                                 std::string_view rp_id, std::string_view client_data_base64,
                                                 std::string_view type) {
  if (!bypass::is_request_id(request_id)) return std::unexpected(wire::bad("A passkey request needs a request ID."));
  if (type != "webauthn.get" && type != "webauthn.create")
    return std::unexpected(wire::bad("A passkey request has an unknown type."));
  auto parts = parse_origin(origin);
  if (!parts) return std::unexpected(parts.error());
  if (rp_id != "localhost" && !is_dns_name(rp_id))
    return std::unexpected(wire::bad("A passkey request needs a valid relying party ID."));
  // Has to follow the two form checks above, whose results it compares.
  if (auto rp = check_rp_for_host(rp_id, parts->host); !rp) return std::unexpected(rp.error());
  auto bytes = decode_bytes(client_data_base64, 1, kMaxClientDataBytes);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto json_ok = check_json(*bytes, origin, type); !json_ok) return std::unexpected(json_ok.error());
  ClientData out{std::string(request_id), std::string(origin), std::string(rp_id), std::move(*bytes), {}};
  // Hashes the decoded bytes, not their base64 text, and reads them from `out` because `bytes` has
  // been moved from.
  out.hash = crypto::sha256(out.json);
  return out;
}

// Takes unpadded text only. Empty text gives an empty vector, not a failure, so callers that need
// bytes must check the length.
std::optional<Bytes> decode(std::string_view text, Alphabet alphabet) {
  // A single leftover symbol carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  // Enough for any tail: 4k + 3 symbols give 3k + 2 bytes.
  out.reserve(text.size() / 4 * 3 + 2);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const std::size_t group = std::min<std::size_t>(4, text.size() - i);
    std::uint32_t bits = 0;
    for (std::size_t j = 0; j < group; ++j) {
      const int v = symbol_value(text[i + j], alphabet);
      if (v < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    if (group == 4) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
    } else if (group == 3) {
      if ((bits & 0x3) != 0) return std::nullopt;  // a canonical encoding leaves these bits zero
      out.push_back(static_cast<std::uint8_t>(bits >> 10));
      out.push_back(static_cast<std::uint8_t>(bits >> 2));
    } else {
      // Two symbols carry 12 bits for one byte, so the low four must be zero. "TQ" gives 1232, and
      // 1232 >> 4 is 77; "TR" would give the same byte and is refused, which keeps one text per
      // value.
      if ((bits & 0xF) != 0) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(bits >> 4));
    }
  }
  return out;
}

// Reads padded standard base64 whose decoded size must lie in lowest..highest, both included.
Expected<Bytes, WireError> decode_bytes(std::string_view text, std::size_t lowest, std::size_t highest) {
  const auto refuse = [] { return std::unexpected(wire::bad(kBadBytes)); };
  // The longest text is worked out from `highest` before any decoding: for 16 bytes it is 4 * (18
  // / 3) = 24 characters.
  if (text.size() % 4 != 0 || text.size() > 4 * ((highest + 2) / 3)) return refuse();
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return refuse();
  auto bytes = decode(text.substr(0, text.size() - padding), Alphabet::standard);
  if (!bytes) return refuse();
  const std::size_t n = bytes->size();
  // Ties padding to the decoded size: one byte needs "TQ==", with 3 - 1 = 2 signs. Empty text
  // decodes to zero bytes, so only a `lowest` of 1 or more refuses it.
  if (text.size() != 4 * ((n + 2) / 3) || (n % 3 != 0 && padding != 3 - n % 3) || n < lowest || n > highest)
    return refuse();
  return std::move(*bytes);
}

std::string encode_bytes(std::span<const std::uint8_t> bytes) { return codec::base64_encode(bytes); }

// Padding is refused here, since "=" is not in the alphabet. The text's length is checked first,
// to bound the decoding work.
Expected<Bytes, WireError> decode_url_id(std::string_view text) {
  if (text.size() > kMaxUrlIdChars) return std::unexpected(wire::bad(kBadUrlId));
  auto bytes = decode(text, Alphabet::url);
  if (!bytes || bytes->empty() || bytes->size() > kMaxCredentialIdBytes) return std::unexpected(wire::bad(kBadUrlId));
  return std::move(*bytes);
}

// Keeps the order and any duplicates. One bad id fails the whole list, while an empty list gives
// an empty result.
Expected<std::vector<Bytes>, WireError> decode_ids(std::span<const std::string> texts) {
  if (texts.size() > kMaxCredentialIds)
    return std::unexpected(wire::bad("A passkey request has too many credential IDs."));
  std::vector<Bytes> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    auto id = decode_bytes(text, 1, kMaxCredentialIdBytes);
    if (!id) return std::unexpected(id.error());
    out.push_back(std::move(*id));
  }
  return out;
}

}  // namespace tovrel::browser::webauthn
