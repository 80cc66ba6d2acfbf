/*
 * Converts between node ids and host names, and derives an id from an account and a device.
 * public_name and node_of_public_name undo each other for a valid id and the same zone, and both
 * rely on valid_node_id for the form.
 */
#include "relay/tunnel_broker/public_names.hpp"

#include "common/ascii.hpp"
#include "common/codec.hpp"
#include "common/crypto.hpp"

namespace tovrel_relay::server::tunnel {
namespace {

constexpr std::string_view kNodePrefix = "node_";
constexpr std::size_t kNodeChars = 10;

bool base32_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

}  // namespace

bool valid_node_id(std::string_view text) {
  if (text.size() != kNodePrefix.size() + kNodeChars || !text.starts_with(kNodePrefix)) return false;
  for (char c : text.substr(kNodePrefix.size())) {
    if (!base32_char(c)) return false;
  }
  return true;
}

// The zero bytes keep the parts apart: without them account "ab" with device "c" would hash like
// "a" with "bc".
std::string node_id_of(std::string_view account_id, std::string_view device_id) {
  tovrel::crypto::Sha256 hash;
  hash.update(tovrel::crypto::view("tovrel-connect-tunnel-node-v1"));
  const std::uint8_t zero = 0;
  hash.update({&zero, 1});
  hash.update(tovrel::crypto::view(account_id));
  hash.update({&zero, 1});
  hash.update(tovrel::crypto::view(device_id));
  const auto digest = hash.finish();
  return std::string(kNodePrefix) + tovrel::codec::base32_encode(digest).substr(0, kNodeChars);
}

std::string normal_zone(std::string_view zone) {
  while (zone.ends_with('.')) zone.remove_suffix(1);
  return tovrel::ascii::to_lower(zone);
}

std::optional<std::string> public_name(std::string_view node_id, std::string_view zone) {
  if (!valid_node_id(node_id)) return std::nullopt;
  return std::string(node_id.substr(kNodePrefix.size())) + "." + tovrel::ascii::to_lower(zone);
}

std::optional<std::string> node_of_public_name(std::string_view host, std::string_view zone) {
  const std::string lower = tovrel::ascii::to_lower(host);
  // Splits at the first dot, so a name with a further label in front fails the zone comparison. So
  // does a trailing dot that the zone lacks, which is why zones should come through normal_zone.
  const auto dot = lower.find('.');
  if (dot == std::string::npos) return std::nullopt;
  if (!tovrel::ascii::iequals(std::string_view(lower).substr(dot + 1), zone)) return std::nullopt;
  std::string id = std::string(kNodePrefix) + lower.substr(0, dot);
  if (!valid_node_id(id)) return std::nullopt;
  return id;
}


}  // namespace tovrel_relay::server::tunnel
