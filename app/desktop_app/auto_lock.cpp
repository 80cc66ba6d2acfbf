/*
 * Decides when the open vault must lock. A timed policy needs both the time since the owner's last
 * input and the machine's idle time to reach its limit, while Session reacts to session events and
 * sleep. IdleSource::record stores each reading with the times of both clocks, and sleep is
 * inferred when the sleep-inclusive clock has outrun the monotonic one. Timer::due judges frame by
 * frame, and the probe from make_lock_check judges from the shared sample on whichever thread
 * calls it.
 */
#include "app/desktop_app/auto_lock.hpp"

#include <cmath>
#include <limits>
#include <thread>

namespace tovrel::desktop::auto_lock {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A duration reaches a limit once its whole seconds do.
bool reaches(nanoseconds d, seconds limit) { return std::chrono::floor<seconds>(d) >= limit; }

// Clamped at zero, because a reading may be recorded after the caller took its own clock time.
nanoseconds since(BootTime now, BootTime then) { return now > then ? now - then : nanoseconds(0); }
nanoseconds since(MonoTime now, MonoTime then) { return now > then ? now - then : nanoseconds(0); }

// A missing value means no information, not zero idle time, so the other one wins.
std::optional<nanoseconds> larger(std::optional<nanoseconds> a, std::optional<nanoseconds> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

bool slept(nanoseconds wall, nanoseconds mono) { return wall > mono + kSleepSlack; }

}  // namespace

std::optional<LockPolicy> parse(std::string_view t) {
  for (LockPolicy p : kPolicies) {
    // Matching goes through text(), so both directions agree; the match is exact, and "15M" gives
    // nothing.
    if (text(p) == t) return p;
  }
  return std::nullopt;
}

std::string_view text(LockPolicy policy) {
  switch (policy) {
    case LockPolicy::Never: return "never";
    case LockPolicy::FifteenMinutes: return "15m";
    case LockPolicy::OneHour: return "1h";
    case LockPolicy::FourHours: return "4h";
    case LockPolicy::Session: return "session";
  }
  return "never";
}

std::string_view label(LockPolicy policy) {
  switch (policy) {
    case LockPolicy::Never: return "Never";
    case LockPolicy::FifteenMinutes: return "15 minutes";
    case LockPolicy::OneHour: return "1 hour";
    case LockPolicy::FourHours: return "4 hours";
    case LockPolicy::Session: return "When the computer locks or sleeps";
  }
  return "Never";
}

std::optional<seconds> limit(LockPolicy policy) {
  switch (policy) {
    case LockPolicy::FifteenMinutes: return seconds(900);
    case LockPolicy::OneHour: return seconds(3600);
    case LockPolicy::FourHours: return seconds(14400);
    case LockPolicy::Never:
    case LockPolicy::Session: break;
  }
  return std::nullopt;
}

std::optional<nanoseconds> sample_idle(const Sample& sample, BootTime wall_now, MonoTime mono_now) {
  if (!sample.reading) return std::nullopt;
  // A reading of 60 s with 1000 s elapsed on the wall clock but 5 s on the monotonic one gives
  // 1060 s. Without sleep the reading is returned unaged, and from 32 s on it gives nothing.
  const nanoseconds mono = since(mono_now, sample.read_at);
  const nanoseconds wall = since(wall_now, sample.read_at_wall);
  // Across a sleep the machine was idle the whole time the sleep-inclusive clock counted.
  if (slept(wall, mono)) return *sample.reading + wall;
  if (mono < kStaleReading) return sample.reading;
  return std::nullopt;
}

bool session_due(const Sample& sample, std::uint64_t events_then, BootTime wall_now, MonoTime mono_now) {
  if (sample.events != events_then) return true;
  if (!sample.reading) return false;
  return slept(since(wall_now, sample.read_at_wall), since(mono_now, sample.read_at));
}

// Copies of an IdleSource share this one state, which is why its methods can be const and a probe
// can hold a copy.
IdleSource::IdleSource(SharedClocks clocks) : shared_(std::make_shared<Shared>()) {
  shared_->clocks = std::move(clocks);
}

bool IdleSource::record(bool has_idle, double idle_seconds, bool session_event) const {
  const Clocks& clocks = *shared_->clocks;
  const BootTime wall_now = clocks.boot();
  std::lock_guard lock(shared_->mutex);
  Sample& s = shared_->sample;
  const MonoTime mono_now = clocks.mono();
  bool slept_since = false;
  // Must run before the reading is overwritten: the old timestamps are the only evidence of the
  // sleep.
  if (s.reading) {
    const nanoseconds wall = since(wall_now, s.read_at_wall);
    if (slept(wall, since(mono_now, s.read_at))) {
      s.pending = larger(s.pending, *s.reading + wall);
      slept_since = true;
    }
  }
  // Durations past a few centuries do not fit; such a reading counts as none.
  constexpr double kMaxSeconds = 9.0e9;
  // The bound keeps the product at 9e18 at most, below the signed 64-bit maximum of about 9.22e18.
  if (has_idle && std::isfinite(idle_seconds) && idle_seconds >= 0 && idle_seconds < kMaxSeconds) {
    s.reading = nanoseconds(static_cast<std::int64_t>(std::llround(idle_seconds * 1e9)));
  } else {
    s.reading.reset();
  }
  s.read_at = mono_now;
  s.read_at_wall = wall_now;
  // Keeps the peak until the next take: readings of 900 s and then 2 s still leave 900 s pending.
  s.pending = larger(s.pending, s.reading);
  if (session_event || slept_since) {
    // The counter only grows, so a probe can compare it with its starting value; the flag is
    // cleared by take().
    ++s.events;
    s.event = true;
  }
  publish();
  return session_event || slept_since;
}

void IdleSource::publish() const {
  Shared& sh = *shared_;
  const Sample& s = sh.sample;
  sh.seq.fetch_add(1, std::memory_order_acq_rel);
  sh.events.store(s.events, std::memory_order_relaxed);
  sh.has_reading.store(s.reading.has_value(), std::memory_order_relaxed);
  sh.read_at_ns.store(s.read_at.time_since_epoch().count(), std::memory_order_relaxed);
  sh.read_at_wall_ns.store(s.read_at_wall.time_since_epoch().count(), std::memory_order_relaxed);
  sh.seq.fetch_add(1, std::memory_order_release);
}

// Retries while the sequence is odd or has changed during the copy: 4 before and 6 after means the
// fields may be mixed.
IdleSource::Marks IdleSource::marks() const {
  const Shared& sh = *shared_;
  for (;;) {
    const std::uint64_t before = sh.seq.load(std::memory_order_acquire);
    if (before % 2 == 0) {
      Marks m{sh.events.load(std::memory_order_relaxed), sh.has_reading.load(std::memory_order_relaxed),
              MonoTime(nanoseconds(sh.read_at_ns.load(std::memory_order_relaxed))),
              BootTime(nanoseconds(sh.read_at_wall_ns.load(std::memory_order_relaxed)))};
      std::atomic_thread_fence(std::memory_order_acquire);
      if (sh.seq.load(std::memory_order_relaxed) == before) return m;
    }
    std::this_thread::yield();
  }
}

Taken IdleSource::take() const {
  const Clocks& clocks = *shared_->clocks;
  const BootTime wall_now = clocks.boot();
  const MonoTime mono_now = clocks.mono();
  std::lock_guard lock(shared_->mutex);
  Sample& s = shared_->sample;
  // Built before the resets below, which would otherwise lose the pending peak and the event.
  Taken out{larger(sample_idle(s, wall_now, mono_now), s.pending), s.event, s.events};
  s.pending.reset();
  s.event = false;
  return out;
}

bool Timer::due(LockPolicy policy, BootTime now, std::optional<nanoseconds> idle, bool activity, bool unlocked,
                bool event) {
  // While locked, nothing is due, and disarming makes the countdown restart at the next unlock.
  if (!unlocked) {
    if (activity) last_activity = now;
    armed = false;
    return false;
  }
  const auto lim = limit(policy);
  auto timed_due = [&] {
    return lim && now >= last_activity && reaches(now - last_activity, *lim) && idle && reaches(*idle, *lim);
  };
  if (armed) {
    if (policy == LockPolicy::Session && event) return true;
    // Tested before activity moves the countdown, so input arriving at 905 s cannot cancel a 900 s
    // limit already reached.
    if (timed_due()) return true;
    if (activity) last_activity = now;
  } else {
    last_activity = now;  // counting starts on the first unlocked frame
  }
  armed = true;
  if (policy == LockPolicy::Session && event) return true;
  return timed_due();
}

vault::LockProbe make_lock_check(BootTime last_activity, IdleSource idle, std::uint64_t events_then,
                                 LockPolicy policy) {
  if (policy == LockPolicy::Never) return nullptr;
  auto latched = std::make_shared<std::atomic<bool>>(false);
  const auto lim = limit(policy);
  // Captures are copies: last_activity and events_then stay as they were at creation, so later
  // input does not move this probe's countdown.
  return std::make_shared<const std::function<bool()>>([=]() -> bool {
    if (latched->load(std::memory_order_acquire)) return true;
    const Clocks& clocks = *idle.clocks();
    const BootTime wall_now = clocks.boot();
    bool due = false;
    if (!lim) {
      const auto m = idle.marks();
      Sample marks;
      marks.events = m.events;
      // Zero is enough here, since session_due only asks whether a reading exists.
      if (m.has_reading) marks.reading = nanoseconds(0);
      marks.read_at = m.read_at;
      marks.read_at_wall = m.read_at_wall;
      due = session_due(marks, events_then, wall_now, clocks.mono());
    } else if (wall_now >= last_activity && reaches(wall_now - last_activity, *lim)) {
      // Only past the countdown is the idle reading worth the sample's lock.
      due = idle.with_sample([&](const Sample& s) {
        // Reads the pending peak without clearing it, leaving it for the GUI's take().
        const auto value = larger(sample_idle(s, wall_now, clocks.mono()), s.pending);
        return value && reaches(*value, *lim);
      });
    }
    if (due) latched->store(true, std::memory_order_seq_cst);
    // Reads the latch rather than due, so a lock found meanwhile by another thread is reported
    // too.
    return latched->load(std::memory_order_acquire);
  });
}

}  // namespace tovrel::desktop::auto_lock
