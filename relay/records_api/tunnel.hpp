// Remote-access nodes reached through the relay's tunnel, and the grants that let another
// account reach a node. The tunnel routes check names, pins, ids and who may grant to whom.
#pragma once

#include <string>
#include <vector>

#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

// POST "/v1/tunnel/nodes": register the calling device's node, or rename it and change its pin.
struct TunnelNodeRegister {
  std::string name;
  std::string pin;  // the base64url SHA-256 of the node's certificate

  static constexpr std::string_view kName = "TunnelNodeRegister";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    return std::tuple{field("name", &TunnelNodeRegister::name), field("pin", &TunnelNodeRegister::pin)};
  }
};

// Every key must be one of its own, even inside the answer envelope: the account client reads
// it so.
struct TunnelNodeView {
  std::string node_id;
  std::string account_id;
  std::string device_id;
  std::string name;
  std::string pin;
  std::string public_name;  // empty when the node id has not the node form
  bool online = false;
  std::uint64_t created_at = 0;

  static constexpr std::string_view kName = "TunnelNodeView";
  static constexpr bool kStrict = true;
  static constexpr bool kStrictEverywhere = true;
  static constexpr auto fields() {
    using M = TunnelNodeView;
    return std::tuple{field("node_id", &M::node_id),         field("account_id", &M::account_id),
                      field("device_id", &M::device_id),     field("name", &M::name),
                      field("pin", &M::pin),                 field("public_name", &M::public_name),
                      field("online", &M::online),           field("created_at", &M::created_at)};
  }
};
using TunnelNodeList = std::vector<TunnelNodeView>;

struct TunnelNodeDeleted {
  std::string node_id;

  static constexpr std::string_view kName = "TunnelNodeDeleted";
  static constexpr auto fields() { return std::tuple{field("node_id", &TunnelNodeDeleted::node_id)}; }
};

// POST "/v1/tunnel/grants".
struct TunnelGrantRequest {
  std::string node_id;
  std::string account_id;  // the account that gets access

  static constexpr std::string_view kName = "TunnelGrantRequest";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    return std::tuple{field("node_id", &TunnelGrantRequest::node_id), field("account_id", &TunnelGrantRequest::account_id)};
  }
};

struct TunnelGrantView {
  std::string grant_id;
  std::string node_id;
  std::string account_id;
  std::uint64_t created_at = 0;

  static constexpr std::string_view kName = "TunnelGrantView";
  static constexpr auto fields() {
    using M = TunnelGrantView;
    return std::tuple{field("grant_id", &M::grant_id), field("node_id", &M::node_id),
                      field("account_id", &M::account_id), field("created_at", &M::created_at)};
  }
};
using TunnelGrantList = std::vector<TunnelGrantView>;

struct TunnelGrantDeleted {
  std::string grant_id;
  std::uint64_t closed_streams = 0;

  static constexpr std::string_view kName = "TunnelGrantDeleted";
  static constexpr auto fields() {
    return std::tuple{field("grant_id", &TunnelGrantDeleted::grant_id),
                      field("closed_streams", &TunnelGrantDeleted::closed_streams)};
  }
};

}  // namespace tovrel_relay::api
