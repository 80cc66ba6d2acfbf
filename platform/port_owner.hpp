// Who listens on a loopback TCP port: the user that owns the listening socket and the
// process groups of the processes that hold it. The model server manager asks this
// before it hands its API key to whatever answers on the model port.
//
// Implementations are immutable; `listener` is thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace tovrel::platform {

struct PortListener {
  uid_t uid = 0;
  std::vector<pid_t> groups;  // process groups of the holders this user may see
};

class PortOwners {
 public:
  virtual ~PortOwners() = default;
  // The listener of `port` on a loopback or any-address socket, or none.
  virtual std::optional<PortListener> listener(std::uint16_t port) const = 0;
};

// Reads the kernel's socket tables and the descriptors of this user's processes.
class ProcPortOwners final : public PortOwners {
 public:
  std::optional<PortListener> listener(std::uint16_t port) const override;
};

// For tests: answers as scripted.
class FakePortOwners final : public PortOwners {
 public:
  explicit FakePortOwners(std::optional<PortListener> answer) : answer_(std::move(answer)) {}
  std::optional<PortListener> listener(std::uint16_t) const override { return answer_; }

 private:
  std::optional<PortListener> answer_;
};

}  // namespace tovrel::platform
