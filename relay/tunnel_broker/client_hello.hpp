// What the public ingress reads before it knows the node: the server name of a TLS
// connection's first ClientHello record, and the host of a plain-HTTP ACME challenge
// request head. Pure functions over outside bytes; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tovrel_relay::server::ingress {

inline constexpr std::size_t kRecordHeader = 5;
inline constexpr std::size_t kMaxRecord = 16'384;

// Why a first record gives no server name, the first failing rule deciding.
enum class SniOutcome : std::uint8_t {
  Incomplete = 0,
  NotHandshake = 1,
  BadVersion = 2,
  BadLength = 3,
  NotClientHello = 4,
  SplitHandshake = 5,
  Malformed = 6,
  NoServerName = 7,
  BadName = 8,
};

// The header rules of a first record (type, version, length); the code of the first broken
// one, or the payload length.
std::variant<std::size_t, SniOutcome> record_header(std::span<const std::uint8_t> header);
// The lower-cased host name of the record's ClientHello, or why there is none.
std::variant<std::string, SniOutcome> server_name(std::span<const std::uint8_t> record);
// The server-name extension's data.
std::variant<std::string, SniOutcome> parse_server_name(std::span<const std::uint8_t> data);
// 1 to 253 bytes of labels of letters, digits and inner "-", 1 to 63 bytes each.
bool valid_host(std::string_view name);

// The lower-cased host of a well-formed challenge request head, ":80" removed.
std::optional<std::string> acme_host(std::string_view head);

}  // namespace tovrel_relay::server::ingress
