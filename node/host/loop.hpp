// The host loop: the app's side of remote runs while the node runs. One "tovrel-node-host"
// thread fetches the runs that wait on the node and gives each its own "tovrel-node-run"
// thread, watches the connect requests, closes the proxy sessions that released runs
// opened, keeps the node's catalogue current, and joins every thread it started when the
// stop flag is raised.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/thread.hpp"
#include "node/host/shared.hpp"

namespace tovrel::node::host {

inline constexpr std::chrono::milliseconds kFetchWait{100};
inline constexpr std::chrono::milliseconds kIdleSleep{250};
inline constexpr std::chrono::seconds kHousekeepingEvery{5};
inline constexpr std::chrono::seconds kHoldOffKept{600};

// Starts the host thread; the caller joins it after `Shared::take_node`.
std::expected<NamedThread, std::string> spawn(std::shared_ptr<Shared> shared);
// The loop; returns once the stop flag is raised and every run thread has ended.
void run(const std::shared_ptr<Shared>& shared);
// Closes every live session with the reason, one after the other.
void end_all_sessions(Shared& shared, std::string_view reason);
// Closes the sessions that the node reports ended or whose time is over.
void check_sessions(Shared& shared);

}  // namespace tovrel::node::host
