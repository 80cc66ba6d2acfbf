// The name of this computer as the owner set it (the system's ComputerName), which sync
// copies carry so that other devices can say who wrote them. One abstract source so that
// the device name never reads the OS directly; tests install a fake that names each device.
// Thread-safety: sources are immutable; the process-wide source is guarded by a lock.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tovrel::platform {

class ComputerName {
 public:
  virtual ~ComputerName() = default;
  // The name as the system stores it (not trimmed or cleaned), or none.
  virtual std::optional<std::string> read() const = 0;
};

// This system's: the PRETTY_HOSTNAME of /etc/machine-info.
std::shared_ptr<const ComputerName> system_computer_name();
// PRETTY_HOSTNAME of the given machine-info file.
std::shared_ptr<const ComputerName> machine_info_name(std::filesystem::path file);
// The fake: always `name`.
std::shared_ptr<const ComputerName> fixed_computer_name(std::string name);

// The short network host name of this system (the system's LocalHostName), or none.
std::optional<std::string> local_host_name();

// The source that the device name asks; the system's unless one was installed.
std::shared_ptr<const ComputerName> computer_name_source();
// Installs the process's source; takes effect for a device name not computed yet.
void install_computer_name(std::shared_ptr<const ComputerName> source);

}  // namespace tovrel::platform
