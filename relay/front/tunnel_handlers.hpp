// The tunnel paths under "/v1/tunnel": the node and dial WebSockets go to the broker, which
// owns the connection from its 101 answer on; the JSON endpoints are served for the account
// device whose token is checked before and after its body is read. Without a running broker
// every tunnel path is "No such path.".
//
// Thread-safety: runs on the request's own thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "relay/account_service/accounts.hpp"
#include "relay/hub/hub.hpp"
#include "relay/plainhttp/request.hpp"

namespace tovrel_relay::server::http {

void handle_tunnel(hub::Hub& hub, account::Accounts* accounts, std::string_view method, std::string_view path,
                   plainhttp::Request request, std::uint64_t now);

}  // namespace tovrel_relay::server::http
