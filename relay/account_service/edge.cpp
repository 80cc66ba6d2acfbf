/*
 * Maps a method and path to an account route and runs the endpoint behind it. `route` cuts the
 * path into segments, `candidates` lists what that path offers, and the method picks one of them.
 * Routes with edge access are answered by dispatch_edge, which knows no caller; `dispatch` needs
 * the signed-in device. Both read the request body before they call the service function and turn
 * its result into JSON, except that a token answer is passed on as it is. Checks made while
 * routing are relied on later, so a route should come from `route`.
 */
#include "relay/account_service/edge.hpp"

#include <vector>

#include "relay/account_service/account_view.hpp"
#include "relay/account_service/creation.hpp"
#include "relay/account_service/device_list.hpp"
#include "relay/account_service/joins.hpp"
#include "relay/account_service/recovery.hpp"
#include "relay/account_service/revoke.hpp"
#include "relay/account_service/sign_in.hpp"
#include "relay/account_service/vault_stores.hpp"
#include "relay/device/keys.hpp"
#include "relay/ids/ids.hpp"
#include "relay/records_api/accounts.hpp"

namespace tovrel_relay::server::account {
namespace {

// One method that a path allows and where it leads. `method` is only a view, of a literal or of
// the request's own method, while the route owns copies of its ids.
struct Candidate {
  std::string_view method;
  AccountRoute route;
};

Candidate edge_route(std::string_view method, AccountEndpoint endpoint) {
  return {method, AccountRoute{Access::edge, endpoint, 0, {}, {}}};
}
// Only the confirm and refuse routes set a join id, and only the removal of a device sets a device
// id; elsewhere they stay 0 and empty.
Candidate device_route(std::string_view method, AccountEndpoint endpoint, std::uint64_t join_id = 0,
                       std::string device_id = {}) {
  return {method, AccountRoute{Access::account_device, endpoint, join_id, std::move(device_id), {}}};
}
Candidate store_route(std::string_view method, AccountEndpoint endpoint, std::string_view team_id) {
  return {method, AccountRoute{Access::account_device, endpoint, 0, {}, std::string(team_id)}};
}

// "/vaults", "/vaults/{store}" and "/vaults/{store}/devices"; a store segment that is not a
// store id matches nothing.
std::vector<Candidate> vault_candidates(const std::vector<std::string_view>& rest) {
  using enum AccountEndpoint;
  if (rest.size() == 1) return {store_route("POST", vaults_create, {}), store_route("GET", vaults_list, {})};
  // Parsing here makes a malformed store id an unknown path, and it lets `dispatch` dereference
  // the same parse later without testing it.
  if (!ids::TeamId::parse(rest[1])) return {};
  if (rest.size() == 2) return {store_route("DELETE", vault_delete, rest[1])};
  if (rest.size() == 3 && rest[2] == "devices") return {store_route("POST", vault_device_add, rest[1])};
  return {};
}

// The candidates of a path below "/v1/account", by its segments after those two.
std::vector<Candidate> candidates(std::string_view method, const std::vector<std::string_view>& rest) {
  using enum AccountEndpoint;
  // "peers" matches with whatever follows it, "list" only on its own. Echoing the request's method
  // makes the comparison in `route` succeed for every method.
  if (!rest.empty() && (rest[0] == "peers" || (rest.size() == 1 && rest[0] == "list"))) {
    // Every method: the peer routes give their own method refusals.
    return {device_route(method, peers)};
  }
  if (!rest.empty() && rest[0] == "group") return {device_route(method, group)};
  // One path with two kinds of access: POST creates an account and so has no device yet, while GET
  // and DELETE act for a signed-in one. Past this line `rest` has at least one segment, which the
  // `rest[0]` tests below depend on.
  if (rest.empty()) return {edge_route("POST", create), device_route("GET", view), device_route("DELETE", delete_account)};
  if (rest.size() == 1 && rest[0] == "recovery") return {device_route("POST", recovery_rotate)};
  if (rest.size() == 1 && rest[0] == "challenge") return {edge_route("POST", challenge)};
  if (rest.size() == 1 && rest[0] == "token") return {edge_route("POST", token)};
  if (rest.size() == 1 && rest[0] == "recover") return {edge_route("POST", recover)};
  if (rest[0] == "vaults") return vault_candidates(rest);
  // From here on the first segment is "devices". The path "/v1/account/devices" alone matches none
  // of the lengths below and is not found.
  if (rest[0] != "devices") return {};
  if (rest.size() == 2 && rest[1] == "join") return {edge_route("POST", join)};
  if (rest.size() == 3 && rest[1] == "join" && rest[2] == "cancel") return {edge_route("POST", join_cancel)};
  if (rest.size() == 2 && rest[1] == "link") return {device_route("POST", link)};
  if (rest.size() == 2 && rest[1] == "pending") return {device_route("GET", pending)};
  // The id must carry the device prefix, so words such as "join" or "link" cannot be taken for a
  // device.
  if (rest.size() == 2 && secret::is_connect_id(rest[1], secret::kDeviceIdPrefix)) {
    return {device_route("DELETE", remove_device, 0, std::string(rest[1]))};
  }
  // For "/v1/account/devices/pending/7/confirm" the segments are devices, pending, 7 and confirm,
  // and the route carries join id 7. A number that does not parse gives "No such path." rather
  // than an invalid request.
  if (rest.size() == 4 && rest[1] == "pending" && (rest[3] == "confirm" || rest[3] == "refuse")) {
    const auto n = path_number(rest[2]);
    if (!n) return {};
    return {device_route("POST", rest[3] == "confirm" ? confirm : refuse, *n)};
  }
  return {};
}

// Empty, white space only, or the empty request.
RelayStatus empty_body(std::string_view body) {
  if (!api::read_optional_body<api::EmptyRequest>(body)) {
    return tovrel::fail("invalid_request", "The request body does not match the contract.");
  }
  return {};
}

}  // namespace

// Decimal digits only, with no sign or space. 20 characters is the length of the largest 64-bit
// value; leading zeros count towards it, so "007" is 7.
std::optional<std::uint64_t> path_number(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because an unsigned overflow would wrap silently. With n =
    // 1844674407370955161 a next digit of 5 still fits and gives the maximum, while for 6 the
    // bound drops to 1844674407370955160 and the number is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// The segments are views into `path`, which must outlive them. Leading slashes are dropped, but
// empty segments further on are kept: "/v1/account/" gives "v1", "account" and "", so a trailing
// slash makes a different path, which is not found.
std::vector<std::string_view> path_segments(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = path.find('/');
    // Without another slash `find` gives npos and `substr` takes all that is left, so the last
    // segment is stored before the loop ends.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

RelayResult<AccountRoute> route(std::string_view method, std::string_view path) {
  const auto segments = path_segments(path);
  if (segments.size() < 2 || segments[0] != "v1" || segments[1] != "account") {
    return tovrel::fail("not_found", "No such path.");
  }
  const auto found = candidates(method, {segments.begin() + 2, segments.end()});
  // No candidates means that the path itself is unknown. Candidates without a matching method mean
  // a known path: PUT on "/v1/account" gets method_not_allowed, not not_found.
  if (found.empty()) return tovrel::fail("not_found", "No such path.");
  for (const Candidate& c : found) {
    if (c.method == method) return c.route;
  }
  return tovrel::fail("method_not_allowed", "This path does not allow this method.");
}

// An answer has two places, a JSON body and a token answer. Only the token endpoint fills the
// second and leaves the JSON empty; the others do the reverse. `create`, `join`, `join_cancel` and
// `recover` take the raw body and read it themselves.
RelayResult<EdgeAnswer> dispatch_edge(Accounts& accounts, AccountEndpoint endpoint, std::string_view body,
                                      std::uint64_t now, std::optional<std::string_view> prefix) {
  switch (endpoint) {
    case AccountEndpoint::create: {
      auto created = create(accounts, body, prefix, now);
      if (!created) return std::unexpected(created.error());
      return EdgeAnswer{std::move(*created), std::nullopt};
    }
    case AccountEndpoint::challenge: {
      auto request = strict<api::AccountChallengeRequest>(body);
      if (!request) return std::unexpected(request.error());
      auto answer = challenge(accounts, *request, now);
      if (!answer) return std::unexpected(answer.error());
      return EdgeAnswer{std::move(*answer), std::nullopt};
    }
    case AccountEndpoint::token: {
      auto request = strict<api::AccountTokenRequest>(body);
      if (!request) return std::unexpected(request.error());
      auto answer = token(accounts, *request, now);
      if (!answer) return std::unexpected(answer.error());
      return EdgeAnswer{tovrel::json::Json(), std::move(*answer)};
    }
    case AccountEndpoint::join: {
      auto joined = join(accounts, body, now);
      if (!joined) return std::unexpected(joined.error());
      return EdgeAnswer{api::to_value(*joined), std::nullopt};
    }
    case AccountEndpoint::join_cancel: {
      auto cancelled = join_cancel(accounts, body, now);
      if (!cancelled) return std::unexpected(cancelled.error());
      return EdgeAnswer{api::to_value(*cancelled), std::nullopt};
    }
    case AccountEndpoint::recover: {
      auto recovered = recover(accounts, body, prefix, now);
      if (!recovered) return std::unexpected(recovered.error());
      return EdgeAnswer{api::to_value(*recovered), std::nullopt};
    }
    // Endpoints for signed-in devices end here, so they cannot run without a caller.
    default:
      break;
  }
  return tovrel::fail("relay_error", "Not an edge endpoint.");
}

RelayResult<tovrel::json::Json> dispatch(Accounts& accounts, const AccountCaller& caller, const AccountRoute& route,
                                         std::string_view body, std::uint64_t now) {
  // Shared ending of the cases: an error passes through unchanged and a value becomes JSON. It is
  // generic because each service function returns its own type.
  const auto answer = [](auto result) -> RelayResult<tovrel::json::Json> {
    if (!result) return std::unexpected(result.error());
    return api::to_value(*result);
  };
  switch (route.endpoint) {
    case AccountEndpoint::link: {
      auto request = strict<api::AccountLinkRequest>(body);
      if (!request) return std::unexpected(request.error());
      // `strict` only fits the body to the request type; the form of the hash is a rule of its
      // own, tested before `link` sees it.
      if (!valid_link_hash(request->link_hash)) {
        return tovrel::fail("invalid_request", "The link hash is b64u of 32 bytes.");
      }
      return answer(link(accounts, caller, request->link_hash, now));
    }
    case AccountEndpoint::pending:
      return answer(pending(accounts, caller, now));
    case AccountEndpoint::confirm: {
      auto request = strict<api::AccountConfirm>(body);
      if (!request) return std::unexpected(request.error());
      // The key and then the statement are decoded before `confirm` runs, so malformed text is
      // refused before the join is touched. The version travels along because the statement is
      // signed over it.
      auto key = public_key_of(request->public_key);
      if (!key) return std::unexpected(key.error());
      auto statement = statement_of(request->statement);
      if (!statement) return std::unexpected(statement.error());
      return answer(confirm(accounts, caller, route.join_id, *key, *statement, request->version, now));
    }
    case AccountEndpoint::remove_device: {
      // This DELETE needs a body: removing a device appends a signed entry to the list, so the
      // caller sends the signature and the version it signed.
      auto request = strict<api::AccountRevoke>(body);
      if (!request) return std::unexpected(request.error());
      auto statement = statement_of(request->statement);
      if (!statement) return std::unexpected(statement.error());
      return answer(revoke(accounts, caller, route.device_id, *statement, request->version, now));
    }
    case AccountEndpoint::view:
      return answer(view(accounts, caller));
    case AccountEndpoint::delete_account: {
      // A delete takes no input, so a body with content is refused before anything is deleted.
      if (auto empty = empty_body(body); !empty) return std::unexpected(empty.error());
      return answer(delete_account(accounts, caller, now));
    }
    case AccountEndpoint::recovery_rotate: {
      auto request = strict<api::AccountRecoveryRotate>(body);
      if (!request) return std::unexpected(request.error());
      return answer(recovery_rotate(accounts, caller, *request, now));
    }
    case AccountEndpoint::vaults_create: {
      auto request = strict<api::VaultStoreCreate>(body);
      if (!request) return std::unexpected(request.error());
      return answer(make_store(accounts, caller, *request, now));
    }
    case AccountEndpoint::vaults_list:
      return answer(list_stores(accounts, caller));
    case AccountEndpoint::vault_delete: {
      if (auto empty = empty_body(body); !empty) return std::unexpected(empty.error());
      // The dereference relies on vault_candidates having parsed this id; a route filled in by
      // hand with another text would break that. The same holds for adding a device below.
      return answer(delete_store(accounts, caller, *ids::TeamId::parse(route.team_id), now));
    }
    case AccountEndpoint::vault_device_add: {
      auto request = strict<api::StoreDeviceAdd>(body);
      if (!request) return std::unexpected(request.error());
      return answer(add_device(accounts, caller, *ids::TeamId::parse(route.team_id), *request, now));
    }
    case AccountEndpoint::refuse: {
      if (auto empty = strict<api::EmptyRequest>(body); !empty) return std::unexpected(empty.error());
      return answer(refuse(accounts, caller, route.join_id, now));
    }
    // Edge endpoints end here, and so do `peers` and `group`, which have a route but no case in
    // this switch.
    default:
      break;
  }
  return tovrel::fail("relay_error", "Not an account endpoint.");
}

}  // namespace tovrel_relay::server::account
