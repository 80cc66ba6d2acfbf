/*
 * Holds at most one grant from a finished owner check and decides whether it may serve again.
 * Observer reports set the heartbeat and snapshot, seed stores a grant if the generation read
 * before the check is still current, ticket turns the grant into a WindowProof, and the proof
 * tests itself against the live state whenever it is used. Events that end reuse move the
 * generation and drop the grant, which defeats both old proofs and checks still under way.
 * Functions that consult the probe do so before taking the state mutex, because a failing probe
 * leads to observe, which locks it.
 */
#include "broker/approval_queue/owner_window.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "common/boot_clock.hpp"
#include "common/trace.hpp"

namespace tovrel::broker::approvals::owner_window {

namespace {

constexpr std::string_view kTarget = "tovrel::broker::approvals::owner_window";

struct FrequencyRow {
  OwnerFrequency code;
  std::string_view key;
  std::string_view label;
  std::optional<std::chrono::seconds> length;
};

// Rows must stay in the order of the enum values, because row() uses the value as an index and
// checks no range.
constexpr FrequencyRow kFrequencies[] = {
    {OwnerFrequency::EveryTime, "every_time", "Every time", std::nullopt},
    {OwnerFrequency::OneMinute, "1m", "1 minute", std::chrono::seconds(60)},
    {OwnerFrequency::FiveMinutes, "5m", "5 minutes", std::chrono::seconds(300)},
    {OwnerFrequency::FifteenMinutes, "15m", "15 minutes", std::chrono::seconds(900)},
    {OwnerFrequency::OneHour, "1h", "1 hour", std::chrono::seconds(3600)},
    {OwnerFrequency::UntilLock, "until_lock", "Until the computer locks", std::nullopt},
};

const FrequencyRow& row(OwnerFrequency f) { return kFrequencies[static_cast<std::size_t>(f)]; }

[[noreturn]] void stop(std::string_view why) {
  // The explicit precision is needed because a string_view need not end in a null character.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(why.size()), why.data());
  std::abort();
}

struct Grant {
  // The observer snapshot at the time of the check, empty if none had been reported; a later
  // difference makes the grant unusable.
  std::optional<Snapshot> snapshot;
  Duration granted_at{};
  Epoch epoch{};
  std::uint8_t method = 0;
};

// A grant is expired once `length` has fully passed; a clock reading before the grant
// (possible only across clock quirks) never expires it.
bool expired(const Grant& grant, Duration now, std::chrono::seconds length) {
  if (now < grant.granted_at) return false;
  // With a 60 s length, a grant made at 100 s still serves at 159 s and is expired at exactly 160
  // s.
  return now - grant.granted_at >= length;
}

bool policy_allows(OwnerFrequency policy, const Grant& grant, Duration now) {
  if (policy == OwnerFrequency::EveryTime) return false;
  if (policy == OwnerFrequency::UntilLock) return true;
  // The dereference relies on the two returns above, which take out both policies that have no
  // length.
  return !expired(grant, now, *row(policy).length);
}

std::optional<std::uint64_t> age_ms(const std::optional<Duration>& heartbeat, Duration now) {
  if (!heartbeat) return std::nullopt;
  // Clamped to zero, since a negative difference would turn into a huge number in the unsigned
  // cast.
  if (now < *heartbeat) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *heartbeat).count());
}

}  // namespace

std::optional<OwnerFrequency> parse(std::string_view text) {
  for (const auto& r : kFrequencies)
    if (r.key == text) return r.code;
  return std::nullopt;
}
std::string_view key(OwnerFrequency f) { return row(f).key; }
std::string_view label(OwnerFrequency f) { return row(f).label; }
std::optional<std::chrono::seconds> reuse_length(OwnerFrequency f) { return row(f).length; }

Duration sleep_inclusive_now() {
  const auto since = BootClock::now().time_since_epoch();
  // Zero is refused along with negative readings, so a returned time is strictly positive.
  if (since <= Duration::zero()) stop("nonnegative monotonic boot clock");
  return since;
}

struct OwnerWindow::Shared {
  explicit Shared(std::shared_ptr<const WindowClock> c) : clock(std::move(c)) {}

  // Guards the fields down to the policy. The clock pointer is set once at construction and is
  // read without the lock in observe.
  mutable std::mutex mutex;
  std::optional<Snapshot> snapshot;
  std::optional<Grant> grant;
  std::optional<Duration> heartbeat;
  std::uint64_t generation = 0;
  OwnerFrequency policy = OwnerFrequency::EveryTime;

  std::shared_ptr<const WindowClock> clock;

  mutable std::mutex probe_mutex;
  LifecycleProbe probe;

  // With the state lock held.
  void bump(std::string_view exhausted) {
    // Stopping is preferred to wrapping round, since a repeated number could make an old proof or
    // a pending seed match again.
    if (generation == std::numeric_limits<std::uint64_t>::max()) stop(exhausted);
    ++generation;
  }
};

OwnerWindow::OwnerWindow() : OwnerWindow(std::make_shared<SleepInclusive>()) {}
OwnerWindow::OwnerWindow(std::shared_ptr<const WindowClock> clock)
    : shared_(std::make_shared<Shared>(std::move(clock))) {}

std::uint64_t OwnerWindow::generation() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->generation;
}

OwnerFrequency OwnerWindow::policy() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->policy;
}

void OwnerWindow::configure(OwnerFrequency frequency) const {
  auto& s = *shared_;
  std::lock_guard lock(s.mutex);
  // Drops a grant that has run out under the old policy before the new one applies. Otherwise a
  // grant 90 s old, dead under one minute, would come back to life on a switch to one hour.
  if (s.policy != OwnerFrequency::EveryTime && s.grant) {
    if (const auto length = row(s.policy).length; length && expired(*s.grant, s.clock->now(), *length)) {
      s.grant.reset();
    }
  }
  s.policy = frequency;
}

std::optional<std::uint64_t> OwnerWindow::begin_unlock(std::optional<std::uint64_t> expected) const {
  auto& s = *shared_;
  std::lock_guard lock(s.mutex);
  const std::uint64_t old = s.generation;
  s.bump("owner window generation exhausted");
  trace::info(kTarget, "owner window generation changed", {{"generation", s.generation}});
  s.grant.reset();
  // Tested only after the bump, so a stale caller still ends reuse. At generation 7, expecting 7
  // returns 8, while expecting 6 returns nothing and leaves the counter at 8 all the same.
  if (expected && *expected != old) return std::nullopt;
  return s.generation;
}

void OwnerWindow::invalidate_for(std::string_view reason) const {
  trace::info(kTarget, "owner window revoked", {{"event", std::string(reason)}});
  auto& s = *shared_;
  std::lock_guard lock(s.mutex);
  // Moves even when there is no grant, so that a check in progress cannot seed the window with the
  // generation it read earlier.
  s.bump("owner window generation exhausted");
  trace::info(kTarget, "owner window generation changed", {{"generation", s.generation}});
  s.grant.reset();
}

void OwnerWindow::observe(bool healthy) const {
  auto& s = *shared_;
  const Duration now = s.clock->now();
  std::lock_guard lock(s.mutex);
  if (healthy) {
    s.heartbeat = now;
    return;
  }
  // Only the change from healthy to unhealthy moves the generation; repeated unhealthy reports
  // find no heartbeat and leave it alone.
  if (s.heartbeat) {
    s.bump("owner window generation exhausted");
    trace::info(kTarget, "owner window revoked",
                {{"generation", s.generation}, {"reason", std::string("session_inactive")}});
    s.grant.reset();
  }
  s.heartbeat.reset();
}

void OwnerWindow::snapshot(std::uint64_t observer_id, std::uint64_t lock_counter, bool healthy) const {
  auto& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    const Snapshot now{observer_id, lock_counter};
    // The first snapshot has nothing to differ from and bumps nothing, but a grant seeded before
    // it carries an empty snapshot and no longer matches.
    if (s.snapshot && *s.snapshot != now) {
      s.bump("generation exhausted");
      s.grant.reset();
    }
    s.snapshot = now;
  }
  // Called after the scope above has released the state mutex, which observe locks for itself.
  observe(healthy);
}

void OwnerWindow::seed(const Epoch& epoch, std::uint8_t method, std::uint64_t generation) const {
  if (!refresh()) return;
  auto& s = *shared_;
  std::lock_guard lock(s.mutex);
  std::string_view outcome = "seeded";
  // Compared under the lock, so an invalidation at any point since the caller read the generation
  // keeps the check out of the window.
  if (generation != s.generation) {
    outcome = "generation_changed";
  } else if (!s.heartbeat) {
    outcome = "observer_unhealthy";
  } else if (s.grant && s.grant->snapshot != s.snapshot) {
    outcome = "observer_unhealthy";
  } else if (method >= 3) {
    outcome = "nonlocal_check";
  }
  trace::info(kTarget, "owner window seed", {{"reason", std::string(outcome)}, {"generation", s.generation}});
  if (outcome != "seeded") return;
  // Replaces an earlier grant and restarts its time; proofs from the old one then fail on
  // granted_at. The policy is not consulted here, only when a ticket is asked for.
  s.grant = Grant{s.snapshot, s.clock->now(), epoch, method};
}

std::optional<WindowProof> OwnerWindow::ticket(const Epoch& epoch) const {
  if (!refresh()) return std::nullopt;
  auto& s = *shared_;
  std::lock_guard lock(s.mutex);
  const Duration now = s.clock->now();
  const auto age = age_ms(s.heartbeat, now);

  std::string_view outcome;
  bool issue = false;
  // The order of the tests decides which reason is traced when several apply; with no grant at
  // all, for instance, the policy is not mentioned.
  if (!s.grant) {
    outcome = "no_verification";
  } else if (s.grant->epoch != epoch) {
    outcome = "vault_epoch";
  } else if (s.policy == OwnerFrequency::EveryTime) {
    outcome = "every_time";
  } else if (!s.heartbeat) {
    outcome = "observer_unhealthy";
  } else if (s.grant->snapshot != s.snapshot) {
    outcome = "observer_unhealthy";
  } else if (s.policy == OwnerFrequency::UntilLock) {
    outcome = "granted";
    issue = true;
  } else if (expired(*s.grant, now, *row(s.policy).length)) {
    outcome = "expired";
  } else {
    outcome = "granted";
    issue = true;
  }

  const trace::Value age_value = age ? trace::Value(*age) : trace::Value(trace::Debug{"None"});
  trace::info(kTarget, "owner window reuse", {{"reason", std::string(outcome)}, {"heartbeat_age_ms", age_value}});
  if (!issue) return std::nullopt;
  // Passes on the original grant time, so reuse does not extend the window. The handle copied into
  // the proof keeps the shared state alive.
  return WindowProof{epoch, *this, s.generation, s.grant->granted_at, s.grant->method};
}

std::optional<std::uint64_t> OwnerWindow::heartbeat_age_ms() const {
  auto& s = *shared_;
  std::lock_guard lock(s.mutex);
  return age_ms(s.heartbeat, s.clock->now());
}

bool OwnerWindow::refresh() const {
  LifecycleProbe probe;
  {
    std::lock_guard lock(shared_->probe_mutex);
    // The copied pointer keeps the function alive if the probe is replaced or removed during the
    // call.
    probe = shared_->probe;
  }
  // No probe, or an empty function, counts as healthy, so a window without one depends on direct
  // reports alone.
  if (!probe || !*probe) return true;
  if ((*probe)()) return true;
  observe(false);
  return false;
}

void OwnerWindow::install_probe(LifecycleProbe probe) const {
  std::lock_guard lock(shared_->probe_mutex);
  shared_->probe = std::move(probe);
}

// A refresh that has already copied the probe may still run it after this returns.
void OwnerWindow::remove_probe() const {
  std::lock_guard lock(shared_->probe_mutex);
  shared_->probe.reset();
}

bool WindowProof::valid() const {
  if (!window.refresh()) return false;
  auto& s = *window.shared_;
  std::lock_guard lock(s.mutex);
  const Duration now = s.clock->now();
  // The grant time catches a reseed under the same generation. The policy is the present one, so
  // going from one hour to one minute ends a proof whose grant is five minutes old.
  return s.generation == generation && s.heartbeat && s.grant && s.grant->snapshot == s.snapshot &&
         s.grant->epoch == epoch && s.grant->granted_at == granted_at && policy_allows(s.policy, *s.grant, now);
}

}  // namespace tovrel::broker::approvals::owner_window
