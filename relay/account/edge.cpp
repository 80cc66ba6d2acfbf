/*
 * Turns a method and path below /v1/account into an endpoint, and runs the endpoints that work
 * from a request body without a caller. The two halves meet in AccountEndpoint: route picks it
 * from the table in candidates, and dispatch_edge switches on it. Neither keeps state of its own;
 * what lasts is in the Accounts passed in.
 */
#include "relay/account/edge.hpp"

#include <vector>

#include "relay/account/creation.hpp"
#include "relay/account/sign_in.hpp"
#include "relay/records/accounts.hpp"

namespace tovrel_relay::server::account {
namespace {

struct Candidate {
  std::string_view method;
  Access access;
  AccountEndpoint endpoint;
};

// Leading slashes are dropped but later ones count: "//v1/account" gives v1, account, while
// "/v1/account/" gives a third, empty segment and so matches no route. The views point into path,
// which must outlive them.
std::vector<std::string_view> segments_of(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    // The last piece is pushed before this check, so even an empty path gives one empty segment.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The candidates of a path below "/v1/account", by its segments after those two.
std::vector<Candidate> candidates(const std::vector<std::string_view>& rest) {
  using enum AccountEndpoint;
  if (rest.empty()) return {{"POST", Access::edge, create}};
  if (rest.size() == 1 && rest[0] == "challenge") return {{"POST", Access::edge, challenge}};
  if (rest.size() == 1 && rest[0] == "token") return {{"POST", Access::edge, token}};
  return {};
}

}  // namespace

RelayResult<AccountRoute> route(std::string_view method, std::string_view path) {
  const auto segments = segments_of(path);
  if (segments.size() < 2 || segments[0] != "v1" || segments[1] != "account") {
    return tovrel::fail("not_found", "No such path.");
  }
  // The check above guarantees two segments, so begin() + 2 is at most end().
  const auto found = candidates({segments.begin() + 2, segments.end()});
  if (found.empty()) return tovrel::fail("not_found", "No such path.");
  // A known path with another method ends in method_not_allowed, an unknown path in not_found.
  // Methods compare by exact case.
  for (const Candidate& c : found) {
    if (c.method == method) return AccountRoute{c.access, c.endpoint};
  }
  return tovrel::fail("method_not_allowed", "This path does not allow this method.");
}

// A token answer goes in the second member of EdgeAnswer with an empty Json in the first; the
// other endpoints fill only the first.
RelayResult<EdgeAnswer> dispatch_edge(Accounts& accounts, AccountEndpoint endpoint, std::string_view body,
                                      std::uint64_t now) {
  switch (endpoint) {
    case AccountEndpoint::create: {
      // create takes the raw body, unlike the two cases below, which read theirs with strict
      // first.
      auto created = create(accounts, body, now);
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
  }
  return tovrel::fail("relay_error", "Not an edge endpoint.");
}

}  // namespace tovrel_relay::server::account
