// Automatic locking of the open vault: the owner's policy, the idle readings that the
// owner-lifecycle helper delivers, the countdown since the owner's last input, and the
// lock check that the app installs in the open vault so that every thread sees a due
// lock at once, even while the window draws no frames.
//
// Thread-safety: `IdleSource` is shared by the lifecycle reader (record), the GUI thread
// (take) and any thread that runs a lock check (read); each access holds its mutex.
// `Timer` and `AutoLock` belong to the GUI thread. A lock check may be called from any
// thread; once it has answered "due" it always does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop_app/clocks.hpp"
#include "common/error.hpp"
#include "owner/flows/task.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop::auto_lock {

enum class LockPolicy : std::uint8_t { Never = 0, FifteenMinutes = 1, OneHour = 2, FourHours = 3, Session = 4 };

inline constexpr LockPolicy kPolicies[] = {LockPolicy::Never, LockPolicy::FifteenMinutes, LockPolicy::OneHour,
                                           LockPolicy::FourHours, LockPolicy::Session};

// Exactly one of the five text forms; nothing for any other text.
std::optional<LockPolicy> parse(std::string_view text);
std::string_view text(LockPolicy policy);
std::string_view label(LockPolicy policy);
// The idle limit of a timed policy; none for Never and Session.
std::optional<std::chrono::seconds> limit(LockPolicy policy);

inline constexpr std::string_view kPolicyNote = "The setting could not be read or saved. Never is active.";
// A reading older than this no longer says how long the machine has been idle.
inline constexpr auto kStaleReading = std::chrono::seconds(32);
// The sleep-inclusive clock running ahead of the monotonic one by more than this means sleep.
inline constexpr auto kSleepSlack = std::chrono::milliseconds(10);

struct Sample {
  std::optional<std::chrono::nanoseconds> reading;
  MonoTime read_at{};
  BootTime read_at_wall{};
  std::optional<std::chrono::nanoseconds> pending;
  std::uint64_t events = 0;
  bool event = false;
};

// The idle time the sample stands for at the given times.
std::optional<std::chrono::nanoseconds> sample_idle(const Sample& sample, BootTime wall_now, MonoTime mono_now);
// A session event was counted since `events_then`, or the machine slept since the reading.
bool session_due(const Sample& sample, std::uint64_t events_then, BootTime wall_now, MonoTime mono_now);

struct Taken {
  std::optional<std::chrono::nanoseconds> idle;
  bool event = false;
  std::uint64_t events = 0;
};

class IdleSource {
 public:
  explicit IdleSource(SharedClocks clocks);

  // One helper line with "idle_seconds": true when a session event or sleep was recorded,
  // and the caller then wakes the window.
  bool record(bool has_idle, double idle_seconds, bool session_event) const;
  // The GUI's per-frame take: the idle value, and the event flag (cleared) and counter.
  Taken take() const;

  template <class F>
  auto with_sample(F&& f) const {
    std::lock_guard lock(shared_->mutex);
    return std::forward<F>(f)(shared_->sample);
  }
  const SharedClocks& clocks() const { return shared_->clocks; }

  // What the session check reads, without taking the mutex: the events counter and the
  // times of the last reading, consistent with each other.
  struct Marks {
    std::uint64_t events = 0;
    bool has_reading = false;
    MonoTime read_at{};
    BootTime read_at_wall{};
  };
  Marks marks() const;

 private:
  struct Shared {
    std::mutex mutex;
    Sample sample;
    SharedClocks clocks;
    // A copy of the marks under a sequence counter (odd while a writer changes them), so
    // that lock checks on many threads never wait on the mutex.
    std::atomic<std::uint64_t> seq{0};
    std::atomic<std::uint64_t> events{0};
    std::atomic<bool> has_reading{false};
    std::atomic<std::int64_t> read_at_ns{0};
    std::atomic<std::int64_t> read_at_wall_ns{0};
  };
  // With the mutex held: publishes the sample's marks.
  void publish() const;
  std::shared_ptr<Shared> shared_;
};

struct Timer {
  BootTime last_activity{};
  bool armed = false;

  bool due(LockPolicy policy, BootTime now, std::optional<std::chrono::nanoseconds> idle, bool activity,
           bool unlocked, bool event);
};

// The check installed in the open vault: due once the policy says so, latched after.
vault::LockProbe make_lock_check(BootTime last_activity, IdleSource idle, std::uint64_t events_then,
                                 LockPolicy policy);

struct AutoLock {
  explicit AutoLock(SharedClocks clocks) : idle(std::move(clocks)) {}

  std::optional<std::uint64_t> last_input_frame;
  std::optional<owner_check::TaskReceiver<Result<LockPolicy>>> policy_result;
  std::optional<std::string> note;
  Timer timer;
  IdleSource idle;
  LockPolicy policy = LockPolicy::Never;
};

}  // namespace tovrel::desktop::auto_lock
