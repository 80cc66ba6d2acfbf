// Node ids and the public host names they give in the relay's node zone. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovrel_relay::server::tunnel {

// "node_" and 10 characters of a-z and 2-7.
bool valid_node_id(std::string_view text);
// The derived node id of an account's device: "node_" and the first 50 bits, in base32, of
// SHA-256 over "tovrel-connect-tunnel-node-v1" 0 account 0 device.
std::string node_id_of(std::string_view account_id, std::string_view device_id);
// The 10 characters after "node_", a dot and the zone, lower-cased.
std::optional<std::string> public_name(std::string_view node_id, std::string_view zone);
// The node a host name in the zone names.
std::optional<std::string> node_of_public_name(std::string_view host, std::string_view zone);
// The zone lower-cased, trailing dots removed.
std::string normal_zone(std::string_view zone);

}  // namespace tovrel_relay::server::tunnel
