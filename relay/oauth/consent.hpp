// The owner's side of a connection: the pending connect requests that the in-app node
// lists and watches, the owner's allow or deny, and the wake-up of everything waiting on
// the teams' change notifiers when a request comes, goes or is decided. The browser's side
// (authorize and the wait page) is `Flow::authorize` and `Flow::wait`.
// Thread-safety: each call is one directory transaction or read; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay/error/relay_error.hpp"
#include "relay/hub/hub.hpp"
#include "relay/oauth/flow.hpp"

namespace tovrel_relay::server::oauth {

// One pending request as the owner's list shows it.
struct ConnectView {
  std::string id;
  std::string client_id;
  std::optional<std::string> client_name;
  std::string match_code;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::string redirect_host;
  std::string redirect_uri;
};

// The live pending requests: how many, and the highest row number among them.
using PendingMark = std::pair<std::uint64_t, std::uint64_t>;

// Allows the request as the agent, or denies it without one; then wakes the hosts.
RelayStatus decide(hub::Hub& hub, std::string_view id, const std::optional<AgentRef>& decision, std::uint64_t now);
// Overdue requests expire; the others, oldest first.
RelayResult<std::vector<ConnectView>> pending(store::Store& directory, std::uint64_t now);
RelayResult<PendingMark> pending_mark(store::Store& directory, std::uint64_t now);
void wake_hosts(hub::Hub& hub);

}  // namespace tovrel_relay::server::oauth
