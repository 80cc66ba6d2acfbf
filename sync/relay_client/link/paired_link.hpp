// The one text that takes a device to a relay team: a node's pairing link ("pair", with a
// team code) or a device link made on a member Mac ("link", with a link code), with the
// relay origin, and for a relay on the owner's node the certificate pin, other addresses,
// a tunnel route, the node's name and a phone handoff. The member Mac, the node's pairing
// command, the joining Mac and the phone write and read it byte for byte alike.
//
// Pure functions and plain values; codes and handoffs sit in wiped buffers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret.hpp"
#include "sync/relay_http/url.hpp"
#include "sync/sync_error.hpp"

namespace tovrel::sync::relay::link {

using relay_http::RelayUrl;
using relay_http::TunnelRoute;

inline constexpr std::size_t kMaxLinkBytes = 2048;
inline constexpr std::size_t kMaxNodeNameChars = 40;

// Why a link text was refused.
enum class LinkRefusal : std::uint8_t {
  TooLong,
  BadOrigin,
  UnknownKey,
  RepeatedKey,
  KeyOrder,
  EmptyValue,
  BadCode,
  NeedsPin,
  HandoffOnPair,
  BadPin,
  BadAlt,
  BadConnect,
  BadNode,
  BadName,
  BadHandoff,
};
std::string_view debug_name(LinkRefusal why);
// The sync error an owner sees for a refused link: only an unknown key has its own sentence.
SyncError link_error(LinkRefusal why);

template <class T>
using LinkResult = Expected<T, LinkRefusal>;

struct PairedLink {
  std::string origin;  // canonical
  SecretText code;
  std::vector<std::string> alternatives;  // host ":" port, in link order
  SecretText text;                        // the trimmed text up to "&handoff="; it holds the code
  std::optional<TunnelRoute> tunnel;
  std::optional<std::string> node_name;
  std::optional<SecretText> handoff;
  bool pair = false;
  std::optional<std::array<std::uint8_t, 32>> pin;

  // `account_origin` is the account service in use; a tunnel route must go through it.
  static LinkResult<PairedLink> parse_for(std::string_view text, std::string_view account_origin);
  // The link text of a device link (`pair` false) or a pairing link, read back to prove it.
  static LinkResult<SecretText> format_with(bool pair, const RelayUrl& url, std::string_view code,
                                            std::optional<std::string_view> name,
                                            const std::optional<TunnelRoute>& route,
                                            std::string_view account_origin);
  // The relay address the link leads to, with its pin, alternatives and route.
  SyncResult<RelayUrl> url() const;
};

std::optional<std::string> clean_node_name(std::string_view text);
std::string encode_node_name(std::string_view text);
LinkResult<std::string> decode_node_name(std::string_view text);
bool valid_handoff(std::string_view text);

struct Origin {
  std::string origin;
  std::string host;  // brackets removed; empty when not pinned
  std::uint16_t port = 0;
};
LinkResult<Origin> parse_origin(std::string_view text, bool pinned);
LinkResult<std::pair<std::vector<std::string>, std::optional<TunnelRoute>>> parse_alt(std::string_view value,
                                                                                      std::string_view origin_host,
                                                                                      std::uint16_t origin_port,
                                                                                      std::string_view account_origin);

}  // namespace tovrel::sync::relay::link
