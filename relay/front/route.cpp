/*
 * Resolves a method and path by searching one constant table, whose row order equals the order of
 * the endpoint tags. The path is cut into segments, matched first against patterns without
 * parameters and then against those with one; the parameter is read before the method is compared,
 * so a malformed one is reported ahead of a wrong method. The same matching yields the Allow list.
 * Separate prefix checks decide what a listener serves and which requests are agent calls or long
 * polls, working on the raw text without consulting the table. Returned views point into the
 * caller's text or into constants.
 */
#include "relay/front/route.hpp"

#include <limits>
#include <string>

#include "common/codec.hpp"

namespace tovrel_relay::server::http {
namespace {

using E = Endpoint;
using error::RelayError;

// One method on one path. Rows that share a path repeat the same pattern text, and that equality
// is how candidates_of groups them.
struct RouteRow {
  E::Tag tag;
  std::string_view method;
  Need need;
  std::string_view pattern;  // the path after "/v1/"; "{n}", "{qid}", "{action_id}" are parameters
};

// In tag order; the candidates of one path keep this order.
constexpr RouteRow kRows[] = {
    {E::Me, "GET", Need::MemberOrAgent, "me"},
    {E::CreateTeam, "POST", Need::Public, "teams"},
    {E::CreateConnectTeam, "POST", Need::Public, "connect"},
    {E::ConnectChallenge, "POST", Need::Public, "connect/challenge"},
    {E::Join, "POST", Need::Public, "join"},
    {E::AuthChallenge, "POST", Need::Public, "auth/challenge"},
    {E::AuthToken, "POST", Need::Public, "auth/token"},
    {E::EnrollDevice, "POST", Need::Member, "devices/enroll"},
    {E::ListDevices, "GET", Need::Member, "devices"},
    {E::RevokeDevice, "DELETE", Need::Member, "devices/{n}"},
    {E::SetKeyHolder, "POST", Need::Owner, "devices/{n}/key-holder"},
    {E::CreateLink, "POST", Need::Member, "devices/links"},
    {E::RequestLink, "POST", Need::Public, "devices/link"},
    {E::CancelLink, "POST", Need::Public, "devices/link/cancel"},
    {E::ListLinks, "GET", Need::Member, "devices/links"},
    {E::ConfirmLink, "POST", Need::Member, "devices/links/{n}/confirm"},
    {E::RefuseLink, "POST", Need::Member, "devices/links/{n}/refuse"},
    {E::ListJoins, "GET", Need::Manager, "joins"},
    {E::ConfirmJoin, "POST", Need::Manager, "joins/{n}/confirm"},
    {E::RefuseJoin, "POST", Need::Manager, "joins/{n}/refuse"},
    {E::Leave, "POST", Need::Member, "leave"},
    {E::ChangeRole, "PUT", Need::Owner, "members/{n}/role"},
    {E::CreateInvite, "POST", Need::Manager, "invites"},
    {E::ListInvites, "GET", Need::Manager, "invites"},
    {E::ListMembers, "GET", Need::Manager, "members"},
    {E::RevokeMember, "DELETE", Need::Owner, "members/{n}"},
    {E::CreateCollection, "POST", Need::Manager, "collections"},
    {E::ListCollections, "GET", Need::Member, "collections"},
    {E::PutPolicy, "PUT", Need::Manager, "collections/{n}/policy"},
    {E::CreateItem, "POST", Need::Manager, "items"},
    {E::ListItems, "GET", Need::Member, "items"},
    {E::ArchiveItem, "DELETE", Need::Manager, "items/{n}"},
    {E::CreateGrant, "POST", Need::Manager, "grants"},
    {E::ListGrants, "GET", Need::Manager, "grants"},
    {E::RevokeGrant, "DELETE", Need::Manager, "grants/{n}"},
    {E::CreateAgent, "POST", Need::Member, "agents"},
    {E::ListAgents, "GET", Need::Member, "agents"},
    {E::RevokeAgent, "DELETE", Need::Member, "agents/{n}"},
    {E::ListApprovals, "GET", Need::Manager, "approvals"},
    {E::Approve, "POST", Need::Manager, "approvals/{n}/approve"},
    {E::DenyApproval, "POST", Need::Manager, "approvals/{n}/deny"},
    {E::ListAudit, "GET", Need::Manager, "audit"},
    {E::Access, "GET", Need::Agent, "access"},
    {E::RequestRun, "POST", Need::Agent, "runs"},
    {E::GetRun, "GET", Need::Agent, "runs/{n}"},
    {E::EndRun, "POST", Need::Agent, "runs/{n}/end"},
    {E::ListHostRequests, "GET", Need::Owner, "host/requests"},
    {E::ReleaseHostRequest, "POST", Need::Owner, "host/requests/{n}/release"},
    {E::DenyHostRequest, "POST", Need::Owner, "host/requests/{n}/deny"},
    {E::Mcp, "POST", Need::Agent, ""},  // "/mcp", matched before the table
    {E::GetSyncHead, "GET", Need::Member, "sync/head"},
    {E::GetSnapshot, "GET", Need::Member, "sync/snapshot"},
    {E::PutSnapshot, "PUT", Need::Member, "sync/snapshot"},
    {E::PostReceipt, "POST", Need::Member, "sync/receipt"},
    {E::DeleteSync, "DELETE", Need::Member, "sync"},
    {E::PostQuestion, "POST", Need::Member, "questions"},
    {E::ListQuestions, "GET", Need::Member, "questions"},
    {E::PostAnswer, "POST", Need::Member, "questions/{qid}/answers"},
    {E::ListAnswers, "GET", Need::Member, "questions/{qid}/answers"},
    {E::SettleQuestion, "POST", Need::Member, "questions/{qid}/settle"},
    {E::PutPushToken, "PUT", Need::Member, "push/token"},
    {E::DeletePushToken, "DELETE", Need::Member, "push/token"},
    {E::PutPushHandle, "PUT", Need::Member, "push/handle"},
    {E::DeletePushHandle, "DELETE", Need::Member, "push/handle"},
    {E::PutFeed, "PUT", Need::Member, "feed"},
    {E::ListFeed, "GET", Need::Member, "feed"},
    {E::DeleteFeed, "DELETE", Need::Member, "feed"},
    {E::PostAction, "POST", Need::Member, "feed/actions"},
    {E::ListActions, "GET", Need::Member, "feed/actions"},
    {E::GetAction, "GET", Need::Member, "feed/actions/{action_id}"},
    {E::SettleAction, "POST", Need::Member, "feed/actions/{action_id}/settle"},
};
// Together with the order check below, this pins one row to each tag from Me (0) to SettleAction
// (70). A tag added to the enum without a row is not caught by the order check, so raise this
// number with both.
static_assert(std::size(kRows) == 71);

// Compares each row's tag with its index. The tag ranges used further down, such as CreateTeam to
// AuthToken, rely on the enum order that this table mirrors.
constexpr bool check_rows_in_tag_order() {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    if (kRows[i].tag != i) return false;
  }
  return true;
}
static_assert(check_rows_in_tag_order());

// Paths under "/v1/" have one to four further segments.
constexpr std::size_t kMaxSegments = 5;

// The items are views into the path given to split_path, so that text must outlive them. Entries
// from count onward are empty views and carry no meaning.
struct Segments {
  std::array<std::string_view, kMaxSegments> items;
  std::size_t count = 0;
  bool too_many = false;
};

// Empty segments are kept: "v1/me/" gives "v1", "me" and "", which is why a trailing slash finds
// no route. An empty path gives one empty segment, so count is at least 1.
Segments split_path(std::string_view path) {
  Segments out;
  while (true) {
    const auto slash = path.find('/');
    // Tested before storing, so a sixth segment sets the flag instead of writing past the array.
    // "v1/feed/actions/a/b/c" stops here with count 5.
    if (out.count == kMaxSegments) {
      out.too_many = true;
      return out;
    }
    // With no further slash, find returns npos and substr takes the whole rest, so the last
    // segment needs no separate case.
    out.items[out.count++] = path.substr(0, slash);
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

enum class Param { None, Number, Qid, ActionId };

// The comparison is exact, so a misspelt placeholder in the table would count as literal text and
// match just itself.
Param param_of(std::string_view pattern_segment) {
  if (pattern_segment == "{n}") return Param::Number;
  if (pattern_segment == "{qid}") return Param::Qid;
  if (pattern_segment == "{action_id}") return Param::ActionId;
  return Param::None;
}

// Whether the pattern's literal segments equal the path's (segments after "v1"); with
// `literal_only`, a pattern with a parameter never matches.
bool literals_match(std::string_view pattern, const Segments& path, bool literal_only) {
  // Starts at 1 because items[0] is "v1", which patterns leave out; the callers have checked it.
  std::size_t i = 1;
  while (true) {
    const auto slash = pattern.find('/');
    const auto piece = pattern.substr(0, slash);
    // Guards the index when the pattern is longer than the path: "devices/{n}" against
    // "v1/devices" ends here.
    if (i >= path.count) return false;
    const bool is_param = param_of(piece) != Param::None;
    if (is_param && literal_only) return false;
    // A parameter accepts whatever stands in its place, even an empty segment; read_param judges
    // the value later.
    if (!is_param && piece != path.items[i]) return false;
    ++i;
    // The pattern is used up, so the path must be too. Without this, "me" would also match
    // "v1/me/x".
    if (slash == std::string_view::npos) return i == path.count;
    pattern.remove_prefix(slash + 1);
  }
}

RelayError not_found() { return {"not_found", "No such path."}; }
RelayError method_not_allowed() { return {"method_not_allowed", "This path does not allow this method."}; }

// Twenty-two characters carry 132 bits and 16 bytes need 128, so the strict decoder must also
// refuse text whose four spare bits are not zero. The length is tested first, which also
// guarantees that the text fills Endpoint::code exactly.
bool is_code(std::string_view text) {
  if (text.size() != Endpoint::kCodeLength) return false;
  const auto bytes = tovrel::codec::base64url_decode_strict(text);
  return bytes && bytes->size() == 16;
}

// Reads the parameter of a matched pattern into the endpoint.
error::RelayStatus read_param(std::string_view pattern, const Segments& path, Endpoint& out) {
  std::size_t i = 1;
  while (true) {
    const auto slash = pattern.find('/');
    const auto param = param_of(pattern.substr(0, slash));
    const auto segment = path.items[i];
    if (param == Param::Number) {
      const auto n = parse_u64(segment);
      // A bad number is answered as an unknown path, while a bad code below is an invalid request.
      // "/v1/devices/7x" therefore gives not_found.
      if (!n) return tovrel::fail(not_found());
      out.id = *n;
    } else if (param == Param::Qid || param == Param::ActionId) {
      if (!is_code(segment)) {
        return tovrel::fail("invalid_request", param == Param::Qid
                                                   ? "The qid is 22 base64url characters (16 bytes)."
                                                   : "The action_id is 22 base64url characters (16 bytes).");
      }
      std::copy(segment.begin(), segment.end(), out.code.begin());
    }
    ++i;
    if (slash == std::string_view::npos) return {};
    pattern.remove_prefix(slash + 1);
  }
}

// Three places suit the fullest path, "feed", which has PUT, GET and DELETE. Further rows for one
// path would not be stored, so enlarge the array before adding a fourth method.
struct Candidates {
  std::array<const RouteRow*, 3> rows{};
  std::size_t count = 0;
};

Candidates candidates_of(std::string_view pattern) {
  Candidates out;
  for (const auto& row : kRows) {
    if (row.pattern == pattern && !row.pattern.empty() && out.count < out.rows.size()) out.rows[out.count++] = &row;
  }
  return out;
}

// The path is known to exist by now, so a method without a row is method_not_allowed rather than
// not_found. The comparison is case-sensitive, and HEAD has no row: map it with routing_method
// first.
RelayResult<Route> pick(std::string_view method, const Candidates& candidates, const Endpoint& params) {
  for (std::size_t i = 0; i < candidates.count; ++i) {
    const RouteRow& row = *candidates.rows[i];
    if (row.method == method) {
      // Copies the endpoint that already holds the parameter, then replaces its default tag with
      // that of the chosen row.
      Endpoint endpoint = params;
      endpoint.tag = row.tag;
      return Route{row.need, endpoint};
    }
  }
  return tovrel::fail(method_not_allowed());
}

// Paths in the first list must match whole, while those in the second also admit what lies below
// them after a slash.
bool any_of(std::string_view path, std::initializer_list<std::string_view> exact,
            std::initializer_list<std::string_view> below) {
  for (auto p : exact) {
    if (path == p) return true;
  }
  for (auto p : below) {
    if (at_or_below(path, p)) return true;
  }
  return false;
}

// "/v1/join" and "/v1/joins" are both listed because neither covers the other: the prefix test
// asks for a slash where the longer one has an "s". "/v1/invites" is exact, so "/v1/invites/x" is
// not served.
bool tailnet_serves(std::string_view path) {
  return any_of(path, {"/healthz", "/v1/join", "/v1/me", "/v1/invites", "/v1/teams", "/v1/leave"},
                {"/v1/auth", "/v1/devices", "/v1/joins", "/v1/members", "/v1/sync", "/v1/questions", "/v1/push",
                 "/v1/feed"});
}

// Widens the tailnet set and removes nothing from it. The "/p/" test includes the closing slash,
// so a bare "/p" is not served.
bool tailnet_full_serves(std::string_view path) {
  return tailnet_serves(path) || path.starts_with("/p/") ||
         any_of(path, {"/v1/access", "/v1/audit", "/mcp"},
                {"/v1/collections", "/v1/items", "/v1/grants", "/v1/agents", "/v1/approvals", "/v1/runs", "/v1/host"});
}

}  // namespace

bool at_or_below(std::string_view path, std::string_view prefix) {
  // The size test comes first so that path[prefix.size()] is read only when the path is longer.
  // "/v1/devicesx" fails on the "x".
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// Must list the tags whose pattern holds "{n}". If one were left out, eq would treat two endpoints
// with different ids as equal.
bool Endpoint::has_id() const {
  switch (tag) {
    case RevokeDevice: case SetKeyHolder: case ConfirmLink: case RefuseLink: case ConfirmJoin: case RefuseJoin:
    case ChangeRole: case RevokeMember: case PutPolicy: case ArchiveItem: case RevokeGrant: case RevokeAgent:
    case Approve: case DenyApproval: case GetRun: case EndRun: case ReleaseHostRequest: case DenyHostRequest:
      return true;
    default:
      return false;
  }
}

// The counterpart for "{qid}" and "{action_id}"; for other tags, code stays filled with zero
// characters.
bool Endpoint::has_code() const {
  return tag == PostAnswer || tag == ListAnswers || tag == SettleQuestion || tag == GetAction || tag == SettleAction;
}

// Parameters are compared in stored form, so "/v1/devices/7" and "/v1/devices/+7" are equal: both
// hold id 7.
bool Endpoint::eq(const Endpoint& other) const {
  if (tag != other.tag) return false;
  if (has_id()) return id == other.id;
  if (has_code()) return code == other.code;
  return true;
}

// The range covers six neighbouring tags, and with the two link tags it equals the set of
// Need::Public rows. A tag inserted between CreateTeam and AuthToken would join it silently.
bool is_edge(Endpoint::Tag tag) { return (tag >= E::CreateTeam && tag <= E::AuthToken) || tag == E::RequestLink || tag == E::CancelLink; }

bool is_sync(Endpoint::Tag tag) {
  // Listed one by one because PostReceipt stands between PutSnapshot and DeleteSync in the enum
  // and does not belong to this set.
  return tag == E::GetSyncHead || tag == E::GetSnapshot || tag == E::PutSnapshot || tag == E::DeleteSync;
}

bool is_team_vault(Endpoint::Tag tag) {
  return tag == E::CreateCollection || tag == E::PutPolicy || tag == E::CreateItem || tag == E::CreateGrant ||
         tag == E::CreateAgent || (tag >= E::Access && tag <= E::Mcp);
}

bool kept_in_connect_mode(Endpoint::Tag tag) {
  // Here the sync tags are a range, so PostReceipt is included, unlike in is_sync.
  return tag == E::Me || tag == E::AuthChallenge || tag == E::AuthToken || tag == E::ListDevices ||
         (tag >= E::GetSyncHead && tag <= E::DeleteSync);
}

// Leading zeros are accepted, so "007" reads as 7. A second sign, a space or a lone "+" gives no
// value.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps are checked because either can overflow. For 18446744073709551616 the
    // multiplication still fits, at 18446744073709551610, and adding the 6 is what fails; ending
    // in 5, it is the largest accepted value.
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

RelayResult<Route> route(std::string_view method, std::string_view path) {
  // Removes one slash at most, so "//v1/me" keeps an empty first segment and is refused below.
  if (path.starts_with('/')) path.remove_prefix(1);
  const Segments segments = split_path(path);
  // A single segment can only be "mcp", because the table's paths need "v1" and at least one more.
  // The empty path also lands here and is not found.
  if (segments.count == 1) {
    if (segments.items[0] != "mcp") return tovrel::fail(not_found());
    if (method != "POST") return tovrel::fail("method_not_allowed", "MCP takes POST only.");
    return Route{Need::Agent, Endpoint(E::Mcp)};
  }
  if (segments.too_many || segments.items[0] != "v1") return tovrel::fail(not_found());
  // Literal segments win over parameters: a fixed path first, then the parameterised ones.
  for (bool literal_only : {true, false}) {
    for (const auto& row : kRows) {
      // The Mcp row has an empty pattern, which would otherwise match the empty segment of "/v1/"
      // and lead to MCP by a second path.
      if (row.pattern.empty() || !literals_match(row.pattern, segments, literal_only)) continue;
      Endpoint params;
      if (!literal_only) {
        // A failed read ends the search without trying later patterns. POST
        // "/v1/devices/links/key-holder" matches "devices/{n}/key-holder", and "links" is no
        // number, so the answer is not_found.
        if (auto read = read_param(row.pattern, segments, params); !read) return tovrel::fail(read.error());
      }
      // The first matching pattern settles the path, and its sibling rows supply the methods. In
      // the literal pass, GET "/v1/devices/link" thus ends as method_not_allowed and never reaches
      // "devices/{n}".
      return pick(method, candidates_of(row.pattern), params);
    }
  }
  return tovrel::fail(not_found());
}

// Follows the same search as route but does not read the parameter, so "/v1/devices/abc" yields
// "DELETE" although route answers not_found. Use it after a method_not_allowed answer.
std::string allowed_methods(std::string_view path) {
  // The health path has no table row, so its methods are stated here.
  if (path == "/healthz") return "GET, HEAD";
  if (path.starts_with('/')) path.remove_prefix(1);
  const Segments segments = split_path(path);
  if (segments.count == 1) return segments.items[0] == "mcp" ? "POST" : "";
  if (segments.too_many || segments.items[0] != "v1") return "";
  for (bool literal_only : {true, false}) {
    for (const auto& row : kRows) {
      if (row.pattern.empty() || !literals_match(row.pattern, segments, literal_only)) continue;
      const auto candidates = candidates_of(row.pattern);
      std::string out;
      for (std::size_t i = 0; i < candidates.count; ++i) {
        const auto method = candidates.rows[i]->method;
        out += out.empty() ? "" : ", ";
        out += method;
        // HEAD follows GET at once, and the rest keeps table order: "/v1/feed" gives "PUT, GET,
        // HEAD, DELETE".
        if (method == "GET") out += ", HEAD";
      }
      return out;
    }
  }
  return "";
}

std::string_view routing_method(std::string_view method) { return method == "HEAD" ? "GET" : method; }

// Expects the leading slash, which route treats as optional. True means just that the listener
// takes the path; route can still answer not_found or method_not_allowed.
bool serves(Scope scope, std::string_view method, std::string_view path) {
  switch (scope) {
    case Scope::Node:
      return true;
    case Scope::Public:
      // Every method of "/mcp", so that the others are answered 405 as on the other listeners.
      (void)method;
      return path == "/mcp" || path.starts_with("/p/");
    case Scope::Tailnet:
      return tailnet_serves(path);
    case Scope::TailnetFull:
      return tailnet_full_serves(path);
  }
  return false;
}

std::string_view scope_name(Scope scope) {
  switch (scope) {
    case Scope::Node: return "node";
    case Scope::Public: return "public";
    case Scope::Tailnet: case Scope::TailnetFull: return "tailnet";
  }
  return "node";
}

// Later question marks stay in the query: "/a?b?c" gives "/a" and "b?c". Both views share the
// target's storage.
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return {target, {}};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

bool is_agent_path(std::string_view target) {
  const auto path = split_target(target).first;
  return path.starts_with("/p/") || path == "/v1/access" || path == "/mcp" || at_or_below(path, "/v1/runs");
}

// HEAD is mapped to GET first, so a HEAD with a wait counts as a poll too. A wait that does not
// read, or is 0, gives None, but the upper limit is not applied: wait=30 is still classed as a
// poll, and wait_of refuses it later.
PollKind poll_kind(std::string_view method, std::string_view target) {
  if (routing_method(method) != "GET") return PollKind::None;
  const auto [path, query] = split_target(target);
  const auto wait = query_param(query, "wait");
  if (!wait) return PollKind::None;
  const auto seconds = parse_u64(*wait);
  if (!seconds || *seconds == 0) return PollKind::None;
  // One non-empty segment without "/" after `prefix`, then exactly `suffix`.
  const auto one_segment = [](std::string_view rest, std::string_view suffix) {
    if (!rest.ends_with(suffix)) return false;
    rest.remove_suffix(suffix.size());
    return !rest.empty() && rest.find('/') == std::string_view::npos;
  };
  if (path == "/v1/questions") return PollKind::Questions;
  // 14 is the length of "/v1/questions/". For "q/answers" the suffix leaves "q" and passes; for
  // "//answers" after the name nothing is left, so it fails.
  if (path.starts_with("/v1/questions/") && one_segment(path.substr(14), "/answers")) return PollKind::Questions;
  if (path == "/v1/feed" || path == "/v1/feed/actions") return PollKind::Feed;
  // 17 is the length of "/v1/feed/actions/". The empty suffix asks for one bare segment, which
  // keeps "abc/settle" out.
  if (path.starts_with("/v1/feed/actions/") && one_segment(path.substr(17), "")) return PollKind::Feed;
  return PollKind::None;
}

// A piece without "=" is passed over, so "wait&wait=4&wait=5" gives "4". An empty value comes back
// as an empty view, which differs from an absent name.
std::optional<std::string_view> query_param(std::string_view query, std::string_view name) {
  while (true) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) return piece.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// Has three outcomes: an absent name succeeds without a value, a readable one succeeds with its
// number, and anything else fails. "limit=" is a failure, not an absence.
RelayResult<std::optional<std::uint64_t>> number(std::string_view query, std::string_view name) {
  const auto value = query_param(query, name);
  if (!value) return std::optional<std::uint64_t>{};
  const auto n = parse_u64(*value);
  if (!n) return tovrel::fail("invalid_request", "The query value `" + std::string(name) + "` is a number.");
  return n;
}

RelayResult<std::uint64_t> wait_of(std::string_view query) {
  auto wait = number(query, "wait");
  // Passes on the error from number, so "wait=x" is reported as not being a number and "wait=26"
  // as out of range.
  if (!wait) return tovrel::fail(wait.error());
  const std::uint64_t seconds = wait->value_or(0);
  if (seconds > kMaxWaitSeconds) return tovrel::fail("invalid_request", "The wait is from 0 to 25 seconds.");
  return seconds;
}

}  // namespace tovrel_relay::server::http
