// The owner reuse window: lets one owner check made on this machine stand in for later
// checks for as long as the owner's chosen frequency allows. It never asks the owner
// itself; it keeps the last reusable local check (the grant) tied to the vault epoch, a
// generation counter that moves on every event that must end reuse, and the heartbeat and
// snapshot of the owner-lifecycle observer.
//
// Thread-safety: every handle clone shares one state mutex and one probe-slot mutex; no
// operation holds both, and the probe is always called with no lock held.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::broker::approvals::owner_window {

using Epoch = std::array<std::uint8_t, 32>;
using Duration = std::chrono::nanoseconds;

enum class OwnerFrequency : std::uint8_t {
  EveryTime = 0,
  OneMinute = 1,
  FiveMinutes = 2,
  FifteenMinutes = 3,
  OneHour = 4,
  UntilLock = 5,
};

// The stored key ("every_time", "1m", ...), matched exactly.
std::optional<OwnerFrequency> parse(std::string_view key);
std::string_view key(OwnerFrequency frequency);
// What the settings picker shows ("Every time", "1 minute", ...).
std::string_view label(OwnerFrequency frequency);
// How long a grant may be reused; none for "every_time" (never) and "until_lock" (no limit).
std::optional<std::chrono::seconds> reuse_length(OwnerFrequency frequency);

// Time since an arbitrary origin on the clock that keeps counting while the machine sleeps.
// Stops the program when the clock cannot be read or reads negative.
Duration sleep_inclusive_now();

class WindowClock {
 public:
  virtual ~WindowClock() = default;
  virtual Duration now() const = 0;
  virtual std::string debug() const = 0;
};

class SleepInclusive final : public WindowClock {
 public:
  Duration now() const override { return sleep_inclusive_now(); }
  std::string debug() const override { return "SleepInclusive"; }
};

// Installed by the owner-lifecycle observer; true while the observer is healthy.
using LifecycleProbe = std::shared_ptr<const std::function<bool()>>;

struct Snapshot {
  std::uint64_t observer_id = 0;
  std::uint64_t lock_counter = 0;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct WindowProof;

class OwnerWindow {
 public:
  OwnerWindow();
  // A window on another clock (tests drive time through it).
  explicit OwnerWindow(std::shared_ptr<const WindowClock> clock);

  std::uint64_t generation() const;
  OwnerFrequency policy() const;
  void configure(OwnerFrequency frequency) const;
  // Opens a new generation for an unlock; nothing when `expected` is given and stale.
  std::optional<std::uint64_t> begin_unlock(std::optional<std::uint64_t> expected) const;
  void invalidate_for(std::string_view reason) const;
  void observe(bool healthy) const;
  void snapshot(std::uint64_t observer_id, std::uint64_t lock_counter, bool healthy) const;
  // Offers a finished owner check (its `CheckMethod` code) read under `generation`.
  void seed(const Epoch& epoch, std::uint8_t method, std::uint64_t generation) const;
  std::optional<WindowProof> ticket(const Epoch& epoch) const;
  std::optional<std::uint64_t> heartbeat_age_ms() const;
  // Consults the installed probe; a failing probe counts as an unhealthy report.
  bool refresh() const;

  void install_probe(LifecycleProbe probe) const;
  void remove_probe() const;

  // Whether two handles share one window.
  bool same(const OwnerWindow& other) const { return shared_ == other.shared_; }

 private:
  friend struct WindowProof;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct WindowProof {
  Epoch epoch{};
  OwnerWindow window;
  std::uint64_t generation = 0;
  Duration granted_at{};
  std::uint8_t method = 0;

  // Whether the proof may still be relied on, judged by the window's state now.
  bool valid() const;

  friend bool operator==(const WindowProof& a, const WindowProof& b) {
    return a.epoch == b.epoch && a.window.same(b.window) && a.generation == b.generation &&
           a.granted_at == b.granted_at && a.method == b.method;
  }
};

}  // namespace tovrel::broker::approvals::owner_window
