// The front of the account service under "/v1/account": the route table that turns a
// method and a path into an account endpoint and its access need, the strict reading of
// request bodies, the body hash that recognises a repeated request, and the dispatch of
// the edge routes, which a device calls before it holds a token.
// Pure apart from the handlers' store work; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "relay/account_service/accounts.hpp"
#include "relay/records_api/record.hpp"

namespace tovrel_relay::server::account {

// An edge route takes no token; the others an account device's token.
enum class Access { edge, account_device };

enum class AccountEndpoint {
  create, challenge, token, join, join_cancel, recover, link, pending, confirm, refuse, remove_device,
  view, delete_account, recovery_rotate, vaults_create, vaults_list, vault_delete, vault_device_add,
  // Every path under "/v1/account/peers" and "/v1/account/list": the peer routes match them.
  peers,
  // "/v1/account/group" and every path under it: the group routes match them.
  group,
};

struct AccountRoute {
  Access access = Access::edge;
  AccountEndpoint endpoint = AccountEndpoint::create;
  // The pending join a confirm or refuse names, the device a removal names, the vault
  // store a store route names.
  std::uint64_t join_id = 0;
  std::string device_id;
  std::string team_id;
  friend bool operator==(const AccountRoute&, const AccountRoute&) = default;
};

// not_found "No such path." or method_not_allowed for a known path and another method.
RelayResult<AccountRoute> route(std::string_view method, std::string_view path);
// The segments of a path between its slashes, leading slashes dropped.
std::vector<std::string_view> path_segments(std::string_view path);
// A decimal number that fits 64 bits.
std::optional<std::uint64_t> path_number(std::string_view text);

// The body read as the route's record; any fault is the one invalid-request sentence.
template <class T>
RelayResult<T> strict(std::string_view body) {
  auto record = api::read_body<T>(body);
  if (!record) return tovrel::fail("invalid_request", "The request body does not match the contract.");
  return record;
}

// The SHA-256 of the record written compact in its declared field order, so a repeat with
// other spacing or field order hashes the same.
template <class T>
KeyHash body_hash(const T& record) {
  const std::string text = api::compact(record);
  return tovrel::crypto::sha256(tovrel::crypto::view(text));
}

// The answer of an edge endpoint: a JSON document, or for a token the wiped answer text.
struct EdgeAnswer {
  tovrel::json::Json value;
  std::optional<tovrel::SecretText> secret_body;
};
// `prefix` is the client's verified network prefix, none when the front knows none.
RelayResult<EdgeAnswer> dispatch_edge(Accounts& accounts, AccountEndpoint endpoint, std::string_view body,
                                      std::uint64_t now, std::optional<std::string_view> prefix = std::nullopt);
// The answer of an account-device endpoint for the signed-in caller: the body rule and the
// field checks of the endpoint before any store work, then its handler.
RelayResult<tovrel::json::Json> dispatch(Accounts& accounts, const AccountCaller& caller, const AccountRoute& route,
                                         std::string_view body, std::uint64_t now);

}  // namespace tovrel_relay::server::account
