// The tunnel API under "/v1/tunnel": account devices register their node, list, delete and
// grant access to nodes, over the directory tables tunnel_node and tunnel_grant; and what
// the account service calls when an account goes or two accounts stop sharing a group.
//
// Thread-safety: runs on request threads; every write is one transaction on the directory
// store, and the broker is told after the commit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "relay/error/relay_error.hpp"
#include "relay/hub/hub.hpp"
#include "relay/tunnel_broker/broker.hpp"
#include "relay/tunnel_broker/directory.hpp"

namespace tovrel_relay::server::tunnel {

struct TunnelEndpoint {
  enum Tag : std::uint8_t { Register, NodeList, NodeDelete, NodeLink, Dial, GrantAdd, GrantList, GrantDelete };
  Tag tag = Register;
  std::string id;  // the node id of NodeDelete and Dial, the grant id of GrantDelete
};

// "/v1/tunnel" itself and every path below it.
bool is_tunnel_path(std::string_view path);
// The endpoint of a method and path, or not_found / method_not_allowed.
error::RelayResult<TunnelEndpoint> route(std::string_view method, std::string_view path);
// Serves the six JSON endpoints for the authenticated account device.
error::RelayResult<tovrel::json::Json> dispatch(hub::Hub& hub, const Broker& broker, const Caller& caller,
                                                const TunnelEndpoint& endpoint, std::string_view body,
                                                std::uint64_t now);

// After the account service deleted an account (with its node and grant rows): ends its
// links and streams, forgets its usage and deletes its usage rows. Failures go to stderr.
void account_deleted(hub::Hub& hub, std::string_view account_id);
// After the account service revoked or removed a device (with its node and grant rows):
// ends the link of the node it registered and the streams it dialled; how many streams.
std::size_t device_removed(hub::Hub& hub, std::string_view device_id);
// Ends the grants between `account` and each of `others`, in both directions; how many.
error::RelayResult<std::size_t> grants_end_between(hub::Hub& hub, std::string_view account,
                                                   const std::vector<std::string>& others, std::uint64_t now);

}  // namespace tovrel_relay::server::tunnel
