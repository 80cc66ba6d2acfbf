// Where this computer draws its power from: the stand-in for macOS's "pmset -g batt". On
// Linux the kernel lists its power supplies in /sys/class/power_supply: a mains or USB
// supply that is online means AC power; a battery that discharges with no supply online
// means battery. A computer without any battery or supply entry (a desktop, a server)
// runs from the mains, as a Mac without a battery reports AC power. Everything else is
// unknown. Reading never fails: what cannot be read counts as unknown.
//
// Thread-safety: sources may be asked from any thread; the process-wide source is guarded
// by a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace tovrel::platform {

enum class PowerSource : std::uint8_t { Ac, Battery, Unknown };

// "AC power", "battery" or "unknown".
std::string_view power_word(PowerSource source);

class PowerSupply {
 public:
  virtual ~PowerSupply() = default;
  virtual PowerSource now() const = 0;
};

// This system's supplies.
std::shared_ptr<const PowerSupply> system_power_supply();
// The supplies listed under `folder`, laid out as /sys/class/power_supply.
std::shared_ptr<const PowerSupply> power_supply_folder(std::filesystem::path folder);

// The source that the power checks ask; the system's unless one was installed.
std::shared_ptr<const PowerSupply> power_supply_source();
// Installs the process's source (tests install a fake); none puts the system's back.
void install_power_supply(std::shared_ptr<const PowerSupply> source);

// The fake: reports what the test last set.
class FakePowerSupply final : public PowerSupply {
 public:
  explicit FakePowerSupply(PowerSource source = PowerSource::Ac) : source_(source) {}
  PowerSource now() const override { return source_.load(); }
  void set(PowerSource source) { source_.store(source); }

 private:
  std::atomic<PowerSource> source_;
};

}  // namespace tovrel::platform
