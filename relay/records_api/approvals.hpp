// The runs that wait for a decision, as the relay lists them to the team's members.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

// One item that a waiting run would use.
struct ApprovalItem {
  ids::ItemId id;
  std::string name;
  std::string collection;
  std::string environment;

  static constexpr std::string_view kName = "ApprovalItem";
  static constexpr auto fields() {
    using M = ApprovalItem;
    return std::tuple{
        field("id", &M::id),
        field("name", &M::name),
        field("collection", &M::collection),
        field("environment", &M::environment),
    };
  }
};

// A row of GET "/v1/approvals". `expires_at` 0 is a run without an expiry time; `member`
// is empty when the member has no name.
struct ApprovalView {
  ids::RunId run_id;
  ids::AgentId agent_id;
  std::string agent;
  std::string member;
  std::vector<ApprovalItem> items;
  std::vector<std::string> command;
  std::string purpose;
  std::optional<std::string> user_request;
  std::optional<std::string> cwd;
  std::vector<std::string> flags;
  std::string note;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;

  static constexpr std::string_view kName = "ApprovalView";
  static constexpr auto fields() {
    using M = ApprovalView;
    return std::tuple{
        field("run_id", &M::run_id),
        field("agent_id", &M::agent_id),
        field("agent", &M::agent),
        field("member", &M::member),
        field("items", &M::items),
        field("command", &M::command),
        field("purpose", &M::purpose),
        field("user_request", &M::user_request, Need::optional, Emit::null_none),
        field("cwd", &M::cwd, Need::optional, Emit::null_none),
        field("flags", &M::flags),
        field("note", &M::note),
        field("created_at", &M::created_at),
        field("expires_at", &M::expires_at),
    };
  }
};
using ApprovalList = std::vector<ApprovalView>;

}  // namespace tovrel_relay::api
