// The watch thread of the notification centre, "tovrel-notify-watch": about once a second,
// and at once when woken, it compares what waits for the owner (runs in the approval queue,
// open credential requests and corrections, recent denied activity) with what it already
// notified, queues notifications for new items with a route that a click leads back
// through, withdraws those of settled items, and asks the notifier to reconcile and for the
// routes of clicked notifications.
//
// Thread-safety: watch_loop runs alone on its thread; the helpers below take the mutexes of
// Shared they need (the vault slot before the routing mutex).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native/notify_center.hpp"

namespace tovrel::desktop::notify {

// The newest activity rows a pass reads.
inline constexpr std::int64_t kActivityRows = 50;

// The first 40 characters of `name` that are not control characters; "unknown" when that
// is empty or only white space.
std::string preview_name(std::string_view name);

// The ids of this pass above the previous mark (ascending; none when the vault is not the
// same as in the previous pass), and the new mark.
std::pair<std::vector<std::uint64_t>, std::uint64_t> fresh_ids(bool same_vault, std::uint64_t previous_mark,
                                                               std::vector<std::uint64_t> ids);

// Records the event as being sent, gives it a route while `vault_path` is the open vault,
// and offers the job.
void queue_notification(Shared& shared, const JobSender& jobs, EventKey event, std::string_view display_name,
                        NotificationEvent kind, const std::optional<std::filesystem::path>& vault_path);

// The body of "tovrel-notify-watch"; returns once stopping is set.
void watch_loop(std::shared_ptr<Shared> shared, std::weak_ptr<ApprovalQueue> queue, vault::SharedVaultSlot slot,
                JobSender jobs);

}  // namespace tovrel::desktop::notify
