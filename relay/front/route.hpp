// The relay's route table: how a team request's method and path become one endpoint and the
// principal it needs, which paths each listener serves, how the serving threads tell agent
// requests and long polls apart before a request is admitted, and how numeric query values
// are read. Pure functions over plain values; thread-safe. Nothing here allocates beyond the
// error texts it returns.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "relay/error/relay_error.hpp"
#include "relay/front/need.hpp"

namespace tovrel_relay::server::http {

using auth::Need;
using error::RelayResult;

// One team endpoint: its tag and the one parameter its path carries, if any.
struct Endpoint {
  enum Tag : std::uint8_t {
    Me, CreateTeam, CreateConnectTeam, ConnectChallenge, Join, AuthChallenge, AuthToken, EnrollDevice,
    ListDevices, RevokeDevice, SetKeyHolder, CreateLink, RequestLink, CancelLink, ListLinks, ConfirmLink,
    RefuseLink, ListJoins, ConfirmJoin, RefuseJoin, Leave, ChangeRole, CreateInvite, ListInvites, ListMembers,
    RevokeMember, CreateCollection, ListCollections, PutPolicy, CreateItem, ListItems, ArchiveItem, CreateGrant,
    ListGrants, RevokeGrant, CreateAgent, ListAgents, RevokeAgent, ListApprovals, Approve, DenyApproval,
    ListAudit, Access, RequestRun, GetRun, EndRun, ListHostRequests, ReleaseHostRequest, DenyHostRequest, Mcp,
    GetSyncHead, GetSnapshot, PutSnapshot, PostReceipt, DeleteSync, PostQuestion, ListQuestions, PostAnswer,
    ListAnswers, SettleQuestion, PutPushToken, DeletePushToken, PutPushHandle, DeletePushHandle, PutFeed,
    ListFeed, DeleteFeed, PostAction, ListActions, GetAction, SettleAction,
  };
  static constexpr std::size_t kCodeLength = 22;

  Tag tag = Me;
  std::uint64_t id = 0;                     // the {n} of the id variants
  std::array<char, kCodeLength> code{};     // the {qid} or {action_id}, unchanged

  constexpr Endpoint() = default;
  constexpr Endpoint(Tag t) : tag(t) {}  // NOLINT: a bare tag is an endpoint without parameter

  std::string_view code_text() const { return {code.data(), code.size()}; }
  bool has_id() const;
  bool has_code() const;
  // Equal tags, and for the id and code variants equal parameters.
  bool eq(const Endpoint& other) const;
  friend bool operator==(const Endpoint& a, const Endpoint& b) { return a.eq(b); }
};

// Endpoint sets that the front door's checks use.
bool is_edge(Endpoint::Tag tag);            // takes no bearer token
bool is_sync(Endpoint::Tag tag);            // answered by the sync responder
bool is_team_vault(Endpoint::Tag tag);      // refused without shared team vaults
bool kept_in_connect_mode(Endpoint::Tag tag);

struct Route {
  Need need = Need::Public;
  Endpoint endpoint;
};

// The route of a method and a path (the target before its "?"): the endpoint and what it
// needs, or not_found, method_not_allowed or the parameter's invalid_request.
RelayResult<Route> route(std::string_view method, std::string_view path);

// The methods a path takes, for the Allow header of a 405 ("GET, HEAD" where GET is
// served); empty when no route has the path.
std::string allowed_methods(std::string_view path);

// The method a request is routed by: HEAD is served wherever GET is, with the same head.
std::string_view routing_method(std::string_view method);

// The scope of a listener: which paths it serves at all.
enum class Scope : std::uint8_t { Tailnet = 0, TailnetFull = 1, Node = 2, Public = 3 };
bool serves(Scope scope, std::string_view method, std::string_view path);
// "node", "public", and "tailnet" for both tailnet scopes.
std::string_view scope_name(Scope scope);

// Whether a target (path, optionally with its query) belongs to an agent: MCP, runs, access
// and proxied requests.
bool is_agent_path(std::string_view target);

enum class PollKind : std::uint8_t { Questions = 0, Feed = 1, None = 2 };
// The long-poll class of a request; only a GET whose "wait" is above 0 can be one.
PollKind poll_kind(std::string_view method, std::string_view target);

// Whether `path` is `prefix` itself or lies below it ("/v1/sync" and "/v1/sync/head").
bool at_or_below(std::string_view path, std::string_view prefix);

// The target split at its first "?"; without one the query is empty.
std::pair<std::string_view, std::string_view> split_target(std::string_view target);

// The raw value of the first pair name=value in a query (without "?"), not percent-decoded.
std::optional<std::string_view> query_param(std::string_view query, std::string_view name);
// No value when the name is absent; a number, or invalid_request when the value does not read.
RelayResult<std::optional<std::uint64_t>> number(std::string_view query, std::string_view name);
// The long-poll wait in seconds: absent is 0; 0 to 25 accepted.
inline constexpr std::uint64_t kMaxWaitSeconds = 25;
RelayResult<std::uint64_t> wait_of(std::string_view query);

// An unsigned 64-bit decimal: an optional leading "+", then digits only, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace tovrel_relay::server::http
