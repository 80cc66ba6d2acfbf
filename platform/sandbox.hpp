// Confining a command's network to its run proxy, in place of macOS's sandbox profiles.
// The Linux implementation runs the command under bubblewrap (`bwrap`) in a new network
// namespace with only a loopback interface; a small forwarder inside listens on the
// namespace's loopback at the proxy's port and relays each connection to the proxy's Unix
// socket, so the proxy is the only way out. Files stay as the user may use them (the run
// profile allows everything but outbound network traffic).
//
// Implementations are immutable after construction; `confine` is thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tovrel::platform {

struct ConfinedCommand {
  std::string program;
  std::vector<std::string> args;
};

struct NetworkConfinement {
  std::filesystem::path proxy_socket;  // the run proxy's Unix socket
  std::uint16_t proxy_port = 0;        // the port on the namespace's loopback that leads to it
  std::filesystem::path run_dir;       // the run's folder (trust files)
};

class Sandbox {
 public:
  virtual ~Sandbox() = default;
  // The command that runs `program args` in `cwd` with the network confined, or a sentence
  // that says why the sandbox cannot start it.
  virtual Expected<ConfinedCommand, std::string> confine(const NetworkConfinement& confinement,
                                                              const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              const std::filesystem::path& cwd) const = 0;
};

class BwrapSandbox : public Sandbox {
 public:
  // `bwrap` and the forwarder program; empty paths are looked up (bwrap on PATH, the
  // forwarder beside this program in the app tree, then on PATH).
  explicit BwrapSandbox(std::filesystem::path bwrap = {}, std::filesystem::path forwarder = {});
  Expected<ConfinedCommand, std::string> confine(const NetworkConfinement& confinement,
                                                      const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const std::filesystem::path& cwd) const override;

 private:
  std::filesystem::path bwrap_;
  std::filesystem::path forwarder_;
};

// The program that forwards the namespace's loopback port to the proxy's socket: the one
// beside this program, else the one on PATH; empty when there is none.
std::filesystem::path default_forwarder();

// For tests: records each call and answers as scripted (the command unchanged, or a refusal).
class FakeSandbox : public Sandbox {
 public:
  explicit FakeSandbox(std::optional<std::string> refusal = std::nullopt) : refusal_(std::move(refusal)) {}
  Expected<ConfinedCommand, std::string> confine(const NetworkConfinement& confinement,
                                                      const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      const std::filesystem::path& cwd) const override;
  std::vector<NetworkConfinement> calls() const;

 private:
  std::optional<std::string> refusal_;
  mutable std::mutex mutex_;
  mutable std::vector<NetworkConfinement> calls_;
};

}  // namespace tovrel::platform
