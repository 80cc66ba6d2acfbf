/*
 * Works out the power source from the attribute files of each supply entry, read afresh at every
 * call of now(). It also keeps the process-wide source in one slot under a mutex: a request that
 * finds the slot empty, at first use or after a null install, fills it with the system's source.
 * Callers get their own shared_ptr, so a source they hold outlives its replacement, and now() runs
 * without the lock.
 */
#include "platform/power_source.hpp"

#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

namespace tovrel::platform {
namespace {

namespace fs = std::filesystem;

// The first line of a small sysfs attribute; empty when it cannot be read.
std::string attribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

class SupplyFolder final : public PowerSupply {
 public:
  explicit SupplyFolder(fs::path folder) : folder_(std::move(folder)) {}

  PowerSource now() const override {
    std::error_code ec;
    fs::directory_iterator it(folder_, ec);
    if (ec) return PowerSource::Unknown;
    bool any = false, online = false, discharging = false, charging = false;
    for (const auto& entry : it) {
      const std::string type = attribute(entry.path() / "type");
      if (type.empty()) continue;
      any = true;
      if (type == "Battery") {
        const std::string status = attribute(entry.path() / "status");
        if (status == "Discharging") discharging = true;
        // A battery that charges or is full sits on a connected supply.
        if (status == "Charging" || status == "Full" || status == "Not charging") charging = true;
      } else if (attribute(entry.path() / "online") == "1") {
        online = true;
      }
    }
    // An empty folder counts as mains power, while one that could not be opened has already
    // returned Unknown.
    if (!any) return PowerSource::Ac;
    // An online supply outweighs a draining battery. With none online, one battery "Charging" and
    // another "Discharging" fail this test and give Battery below.
    if (online || (charging && !discharging)) return PowerSource::Ac;
    if (discharging) return PowerSource::Battery;
    return PowerSource::Unknown;
  }

 private:
  fs::path folder_;
};

std::mutex& supply_mutex() {
  // Allocated once and never freed, so it stays usable for code that still runs while static
  // objects are destroyed at exit.
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<const PowerSupply>& installed_supply() {
  static auto* source = new std::shared_ptr<const PowerSupply>;
  return *source;
}

}  // namespace

std::shared_ptr<const PowerSupply> power_supply_source() {
  std::lock_guard lock(supply_mutex());
  if (!installed_supply()) installed_supply() = system_power_supply();
  return installed_supply();
}

void install_power_supply(std::shared_ptr<const PowerSupply> source) {
  std::lock_guard lock(supply_mutex());
  installed_supply() = std::move(source);
}

std::string_view power_word(PowerSource source) {
  switch (source) {
    case PowerSource::Ac: return "AC power";
    case PowerSource::Battery: return "battery";
    case PowerSource::Unknown: break;
  }
  return "unknown";
}

std::shared_ptr<const PowerSupply> system_power_supply() {
  return power_supply_folder("/sys/class/power_supply");
}

std::shared_ptr<const PowerSupply> power_supply_folder(std::filesystem::path folder) {
  return std::make_shared<SupplyFolder>(std::move(folder));
}

}  // namespace tovrel::platform
