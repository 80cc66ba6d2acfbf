// A team's agents and grants: the requests that make them and the rows of their lists.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

// POST "/v1/agents"; the relay answers with `Issued`.
struct AgentCreate {
  std::string name;
  std::optional<std::uint32_t> days;  // the token's life; the relay takes 30 when none

  static constexpr std::string_view kName = "AgentCreate";
  // A strict body is refused for a key it doesn't know, so a caller who sends `ttl` instead of
  // `days` gets a fault, not a token with the default life.
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    // This order is also that of the compact text and of a body sent as an array: `["ci",7]` is
    // name "ci" with 7 days. Without days the key is left out, not written as null.
    return std::tuple{
        field("name", &AgentCreate::name),
        field("days", &AgentCreate::days, Need::defaulted, Emit::skip_none),
    };
  }
};

// A row of the agent list. It isn't strict, so keys added later are skipped by the reader, but the
// fields here are required: one row without `revoked` makes the whole list unreadable.
struct AgentView {
  ids::AgentId id;
  ids::MemberId member_id;
  std::string name;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  bool revoked = false;

  static constexpr std::string_view kName = "AgentView";
  static constexpr auto fields() {
    using M = AgentView;
    return std::tuple{
        field("id", &M::id),
        field("member_id", &M::member_id),
        field("name", &M::name),
        field("created_at", &M::created_at),
        field("expires_at", &M::expires_at),
        field("revoked", &M::revoked),
    };
  }
};
using AgentList = std::vector<AgentView>;

// POST "/v1/grants"; the relay answers with `Created`.
struct GrantCreate {
  ids::CollectionId collection_id;
  ids::MemberId member_id;

  static constexpr std::string_view kName = "GrantCreate";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    return std::tuple{
        field("collection_id", &GrantCreate::collection_id),
        field("member_id", &GrantCreate::member_id),
    };
  }
};

struct GrantView {
  ids::GrantId id;
  ids::CollectionId collection_id;
  std::string collection;
  ids::MemberId member_id;
  std::string member;
  std::uint64_t created_at = 0;

  static constexpr std::string_view kName = "GrantView";
  static constexpr auto fields() {
    using M = GrantView;
    // The indented text keeps this order, while the answer sorts by byte and starts with
    // `collection`.
    return std::tuple{
        field("id", &M::id),
        field("collection_id", &M::collection_id),
        field("collection", &M::collection),
        field("member_id", &M::member_id),
        field("member", &M::member),
        field("created_at", &M::created_at),
    };
  }
};
using GrantList = std::vector<GrantView>;

}  // namespace tovrel_relay::api
