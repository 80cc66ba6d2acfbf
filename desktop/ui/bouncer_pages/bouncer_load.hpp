// Fills the bouncer snapshot from its sources and keeps the cached one current: the open
// vault (one locked pass), the owner session's agents and owner activity, the approval
// queue's waiting runs, the remote-access node's connection requests and the other computers'
// feeds that the app holds (their environments). A source that is not running contributes
// nothing.
//
// Thread-safety: GUI thread only. `load` is synchronous and holds the session's vault lock
// for its one vault pass.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/ui/bouncer_pages/bouncer.hpp"
#include "node/core/backend.hpp"
#include "questions/approval_records/records.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/learning_store/bouncer_log.hpp"
#include "vault/learning_store/stats.hpp"

namespace tovrel::vault {
class Vault;
}

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::bouncer_load {

using bouncer::BouncerData;
using bouncer::ConnectLine;
using bouncer::ProxyRow;

// Decision-log rows are read in pages of this many.
inline constexpr std::size_t kLogPage = 200;
// Owner-activity rows a load reads at most.
inline constexpr std::uint32_t kActivityRows = 500;
// Reload at most this often while the change stamp moves, and at least this often otherwise.
inline constexpr double kFastReload = 2.0;
inline constexpr double kSlowReload = 10.0;

// What one locked pass over the open vault yields; empty when the vault is locked or a read fails.
struct LocalRead {
  std::vector<vault::trusted_device::TrustedDevice> trusted_devices;
  std::optional<vault::stats::LocalStats> stats;
  std::set<std::string> own_devices;  // uuids of the devices that are this computer
  std::optional<std::string> device_name;
  std::vector<vault::bouncer_log::LogRow> rows;  // newest first
  bool more_events = false;
  std::vector<std::pair<std::uint64_t, std::vector<std::string>>> projects;  // per agent id, newest first
  std::optional<std::pair<std::uint64_t, std::string>> project_last_run;
  std::set<std::uint64_t> cloud_agents;
  bool route_on = false;

  // `pages` below 1 reads one page.
  static LocalRead read(vault::Vault& vault, std::uint64_t window_start, std::uint64_t now,
                        const std::optional<std::string>& project, std::uint32_t pages);
};

// A new snapshot from every source.
BouncerData load(AppHost& app, const std::vector<broker::approvals::PendingRun>& waiting,
                 const std::optional<std::string>& project, std::uint32_t pages);
// Reloads the cache when it is stale and asks for a repaint in 10 seconds.
void refresh(AppHost& app, const std::vector<broker::approvals::PendingRun>& waiting);
// The stamp `refresh` compares: vault epoch, waiting runs, status counter, connection
// requests and each other computer's (feed id, number).
std::uint64_t change_stamp(AppHost& app, const std::vector<broker::approvals::PendingRun>& waiting);
// The node's waiting connection requests, by creation time then id; empty while no node runs.
std::vector<ConnectLine> pending_connects(AppHost& app);
// The HTTPS requests the node proxied for a cloud run, oldest first; empty while no node runs.
std::vector<ProxyRow> proxied_requests(AppHost& app, std::uint64_t relay_run_id);
// The proxy rows among a node's audit rows of the run, oldest first; rows whose detail does
// not parse are left out.
std::vector<ProxyRow> proxy_rows(const std::vector<node::backend::AuditRow>& audit, std::uint64_t relay_run_id);

}  // namespace tovrel::desktop::ui::bouncer_load
