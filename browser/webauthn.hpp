// The checks that a passkey request from a web page passes before the vault signs anything
// or creates a passkey (origin, relying party id against the page, the one canonical client
// data JSON), and the byte encodings every passkey path shares: canonical standard base64
// with padding, and canonical unpadded base64url. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "browser/wire.hpp"
#include "common/error.hpp"

namespace tovrel::browser::webauthn {

using wire::Bytes;
using wire::WireError;

inline constexpr std::size_t kMaxClientDataBytes = 4096;
inline constexpr std::size_t kMaxCredentialIdBytes = 1023;
inline constexpr std::size_t kMaxCredentialIds = 256;

struct ClientData {
  std::string request_id;
  std::string origin;
  std::string rp_id;
  Bytes json;                        // the decoded client data JSON
  std::array<std::uint8_t, 32> hash{};  // its SHA-256 digest, what the passkey signs over
};

struct OriginParts {
  std::string_view host;  // a slice of the origin
  std::optional<std::uint16_t> port;  // only when not the scheme's default
  bool https = false;
};

enum class Alphabet { standard, url };

// Every check of a passkey request's client data, in order; `type` is "webauthn.get" or
// "webauthn.create".
Expected<ClientData, WireError> client_data(std::string_view request_id, std::string_view origin,
                                                 std::string_view rp_id, std::string_view client_data_base64,
                                                 std::string_view type);
// "https://" with a DNS name, or "http://" or "https://" with "localhost"; an optional
// port that is not the default; nothing else (no path, no upper case, no address).
Expected<OriginParts, WireError> parse_origin(std::string_view origin);
// Two or more lower-case LDH labels, the last not all digits, 1 to 253 bytes.
bool is_dns_name(std::string_view text);
// The relying party id is the page's host or a parent of it, with a registrable domain of
// its own that the page shares. Fails with "unsupported".
Expected<void, WireError> check_rp_for_host(std::string_view rp_id, std::string_view host);
// The client data is exactly the canonical text for this origin and type with a challenge
// of 16 to 1024 bytes.
Expected<void, WireError> check_json(std::span<const std::uint8_t> client_data, std::string_view origin,
                                          std::string_view type);
// Canonical unpadded base64 in the alphabet, or nothing.
std::optional<Bytes> decode(std::string_view text, Alphabet alphabet);
// Canonical standard base64 with padding of `lowest` to `highest` bytes.
Expected<Bytes, WireError> decode_bytes(std::string_view text, std::size_t lowest, std::size_t highest);
std::string encode_bytes(std::span<const std::uint8_t> bytes);
// One canonical base64url credential id of 1 to 1023 bytes.
Expected<Bytes, WireError> decode_url_id(std::string_view text);
// At most 256 standard base64 credential ids of 1 to 1023 bytes each, in order.
Expected<std::vector<Bytes>, WireError> decode_ids(std::span<const std::string> texts);

}  // namespace tovrel::browser::webauthn
