/*
 * Holds the running state of one team: its store, limits, request window, cached name and the
 * count of agent requests in progress. Where a refusal is recorded depends on the team: hosted
 * teams have those made outside their store written to the directory's audit, others to their own.
 * Slot guards raise and lower the agent request count, and the file-size functions turn the
 * store's page counts into bytes and a cap level. State shared between threads sits behind its own
 * mutex or in an atomic, and locks are kept short.
 */
#include "relay/hub/core.hpp"

#include <fmt/format.h>

#include "relay/store_teams/team_reads.hpp"


namespace tovrel_relay::server {
namespace {

using tovrel::json::Json;

constexpr std::uint64_t kLimitPeriod = hub::kLimitAuditSeconds;
constexpr std::uint64_t kPageBytes = static_cast<std::uint64_t>(store::kPageSize);
constexpr std::uint64_t kCapWarningSeconds = 3600;
constexpr std::uint64_t kNearPercent = 90;
constexpr std::uint64_t kFullPercent = 98;

// A hosted team's refusal keys as the directory records them.
std::string directory_key(std::string_view key) {
  // Only these keys keep their name: "token" becomes "connect_token", while anything else falls
  // under "connect_other", so the set of directory keys stays fixed.
  for (std::string_view known : {"token", "members", "invite_reused", "device_sign_in", "agent_requests"}) {
    if (key == known) return "connect_" + std::string(key);
  }
  return "connect_other";
}

struct PageUse {
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
  CapLevel level = CapLevel::ok;
};

error::RelayResult<PageUse> page_use(Core& team) {
  auto pages = team.store()->pages();
  if (!pages) return std::unexpected(pages.error());
  // Division rounds down: 899 of 1000 pages is 89 and ok, 900 is near, 980 is full. The floor of 1
  // on the limit avoids dividing by zero, and then a single page in use already counts as full.
  const std::uint64_t percent = saturating_mul_u64(pages->in_use, 100) / std::max<std::uint64_t>(pages->limit, 1);
  const CapLevel level = percent >= kFullPercent ? CapLevel::full : percent >= kNearPercent ? CapLevel::near : CapLevel::ok;
  return PageUse{pages->in_use, pages->limit, level};
}

}  // namespace

std::string_view cap_level_name(CapLevel level) {
  switch (level) {
    case CapLevel::ok:
      return "ok";
    case CapLevel::near:
      return "near";
    case CapLevel::full:
      return "full";
  }
  return "ok";
}

// limits_ is taken from parts_, because parts has been moved from by then. This needs parts_ to be
// declared before limits_, as members are initialised in declaration order.
Core::Core(CoreParts parts) : parts_(std::move(parts)), limits_(parts_.limits) {}

error::RelayResult<std::string> Core::team_name() {
  {
    std::lock_guard lock(team_name_mutex_);
    if (team_name_) return *team_name_;
  }
  // The read runs without the name lock, so two first callers may both read; they store the result
  // in turn. A failed read is not cached, and the next call tries again.
  auto name = parts_.store->read([](tovrel::sql::Connection& conn) { return store::team_name(conn); });
  if (!name) return name;
  std::lock_guard lock(team_name_mutex_);
  team_name_ = *name;
  return name;
}

tovrel::Expected<void, RetryError> Core::take_request(std::uint64_t now) {
  // Noted for every request, including those refused below and those of teams that are not hosted.
  last_request_.store(now);
  if (!hosted()) return {};
  // A member limit of 0 is treated as 1, so the team still gets one member's share. The window is
  // shared: 5 members allow 5 times kRequestsPerMember for the team as a whole.
  const std::uint64_t members = std::max<std::uint64_t>(limits().members, 1);
  const auto taken = request_window_.take(saturating_mul_u64(members, kRequestsPerMember), now);
  if (!taken.refused) return {};
  (void)parts_.store->with([&](tovrel::sql::Connection& conn) {
    return limit_error_every(conn, now, "requests_per_minute", kLimitPeriod);  // the answer is ours, not its
  });
  return std::unexpected(RetryError{{"rate_limited", "This team sent too many requests this minute. Try again in a moment."},
                                    taken.retry_after});
}

error::RelayError Core::limit_error_every(tovrel::sql::Connection& conn, std::uint64_t now, std::string_view name,
                                          std::uint64_t period) {
  return limit_refusals_.limit_error_every(conn, *parts_.audit, now, name, period);
}

error::RelayError Core::outside_limit(std::uint64_t now, std::string_view name) {
  if (hosted()) {
    // The hosted branch records the refusal in the directory and words the error itself, without
    // using the team's own store.
    outside_refusal(now, name, "limit_reached", Json{{"limit", name}});
    return {"team_limit", fmt::format("The team's {} limit is reached.", name)};
  }
  return parts_.store->with(
      [&](tovrel::sql::Connection& conn) { return limit_error_every(conn, now, name, kLimitPeriod); });
}

void Core::outside_refusal(std::uint64_t now, std::string_view key, std::string_view action, const Json& detail) {
  if (!hosted()) {
    parts_.audit->refusal(*parts_.store, now, key, action, detail);
    return;
  }
  Json copied = detail;
  // The directory's audit serves many teams, so the row must say which one it concerns. A detail
  // that is not an object is passed on unchanged.
  if (copied.is_object()) copied["team_id"] = parts_.id.str();
  parts_.directory_audit->refusal(*parts_.directory_store, now, directory_key(key), action, copied);
}

error::RelayStatus Core::store_device_live(ids::DeviceId device) const {
  if (parts_.kind != TeamKind::account) return {};
  // An account team without the means to check its devices is refused, not let through.
  if (!parts_.store_devices || !parts_.directory_store) {
    return tovrel::fail("unauthenticated", "The token is missing, unknown, or revoked.");
  }
  return parts_.store_devices->live(*parts_.directory_store, parts_.id, device);
}

TeamLimits Core::limits() const {
  std::shared_lock lock(limits_mutex_);
  return limits_;
}

void Core::set_limits(const TeamLimits& limits) {
  std::unique_lock lock(limits_mutex_);
  limits_ = limits;
}

void Core::close() {
  // The flag is set before the notification, so a waiter that wakes up finds the team already
  // closed.
  closed_->store(true);
  notifier_.notify();
  run_keys_.clear();
  device_auth_.clear();
  {
    std::lock_guard lock(run_state_mutex_);
    // Cleared but not destroyed, because run_state() hands out references that callers may still
    // hold.
    if (run_state_) run_state_->clear();
  }
  // The audit rows the proxy queued are in the file before the team is taken further.
  if (parts_.store) parts_.store->flush();
}

RunState& Core::run_state(const std::function<std::unique_ptr<RunState>()>& make) {
  std::lock_guard lock(run_state_mutex_);
  // make runs under the lock and only while no state exists, so later callers get the first one's
  // object. It must not return null, since the result is dereferenced at once.
  if (!run_state_) run_state_ = make();
  return *run_state_;
}

FeedMemory& Core::feed_memory(const std::function<std::unique_ptr<FeedMemory>()>& make) const {
  std::lock_guard lock(feed_memory_mutex_);
  if (!feed_memory_) feed_memory_ = make();
  return *feed_memory_;
}

std::optional<TeamSlotGuard> TeamSlotGuard::take(const CoreHandle& team, std::uint64_t now, bool audit_in_team) {
  bool raised = false;
  {
    std::shared_lock lock(team->limits_mutex_);
    const std::uint64_t limit = team->limits_.agent_requests;
    std::uint64_t count = team->agent_requests_.load();
    while (count < limit) {
      // A failed exchange reloads count, and the loop tests the limit again, so the count never
      // passes the limit read above. With limit 2 and count 1, two callers compete: one raises it
      // to 2, the other then sees 2 and leaves without a slot.
      if (team->agent_requests_.compare_exchange_weak(count, count + 1)) {
        raised = true;
        break;
      }
    }
  }
  if (raised) return TeamSlotGuard(team);
  // The limits lock has been released by now, so writing the refusal does not hold up a change of
  // limits.
  if (audit_in_team) {
    (void)team->store()->with([&](tovrel::sql::Connection& conn) {
      return team->limit_error_every(conn, now, "agent_requests", kLimitPeriod);  // recorded; the caller says busy
    });
  } else {
    (void)team->outside_limit(now, "agent_requests");
  }
  return std::nullopt;
}

TeamSlotGuard::~TeamSlotGuard() {
  // Returns the slot that take() raised; a guard without a team has nothing to return.
  if (team_) team_->agent_requests_.fetch_sub(1);
}

error::RelayResult<FileUse> file_use(Core& team) {
  auto use = page_use(team);
  if (!use) return std::unexpected(use.error());
  FileUse out{saturating_mul_u64(use->used, kPageBytes), std::nullopt, std::nullopt};
  // Other teams report only the bytes used; cap and level stay empty.
  if (team.hosted()) {
    out.cap_bytes = saturating_mul_u64(use->limit, kPageBytes);
    out.level = use->level;
  }
  return out;
}

error::RelayResult<CapLevel> watch_cap(Core& team, std::uint64_t now) {
  auto use = page_use(team);
  if (!use) return std::unexpected(use.error());
  if (!team.hosted() || use->level == CapLevel::ok) return CapLevel::ok;
  // Held from the comparison to the update, so two callers at once do not both print the same
  // warning.
  std::lock_guard lock(team.cap_warning_mutex());
  auto& last = team.cap_warning();
  // Warns at once when the level rises, otherwise once per period: near at 1000 stays quiet until
  // 4600, but full at 1200 warns right away. A drop to a lower level does not reset the stored
  // one, so full at 1000, near at 2000 and full at 3000 give one warning.
  const bool warn = use->level > last.level || now >= saturating_add_u64(last.at, kCapWarningSeconds);
  if (!warn) return use->level;
  last = Core::CapWarning{use->level, now};
  const std::uint64_t used = saturating_mul_u64(use->used, kPageBytes);
  const std::uint64_t cap = saturating_mul_u64(use->limit, kPageBytes);
  const std::uint64_t percent = saturating_mul_u64(used, 100) / std::max<std::uint64_t>(cap, 1);
  const std::string_view message =
      use->level == CapLevel::full ? "is full: its writes are refused with 403 team_limit" : "is near its cap";
  audit::report(fmt::format("warning: the file of Connect team {} {} ({} of {} bytes, {}%). Nothing is deleted. Raise "
                            "its cap with `tovrel-relay admin limits {} --question-bytes <bytes>` (each byte more is a "
                            "byte more of file), or delete the team.",
                            team.id().str(), message, used, cap, percent, team.id().str()));
  return use->level;
}

}  // namespace tovrel_relay::server
