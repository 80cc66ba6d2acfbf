// The account service's requests under "/v1/account": the edge routes, which take no
// Authorization at all, and the routes of a signed-in account device, whose account token
// is checked before its endpoint runs. A refused creation waits an hour before it retries.
// `network` is the client's network, which creation and recovery count their allowances by.
//
// Thread-safety: runs on the request's own thread; the account service locks its own state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/account_service/accounts.hpp"
#include "relay/plainhttp/request.hpp"

namespace tovrel_relay::server::http {

void handle_account(account::Accounts& accounts, std::string_view method, std::string_view path,
                    plainhttp::Request request, const std::optional<std::string>& network, std::uint64_t now);

}  // namespace tovrel_relay::server::http
