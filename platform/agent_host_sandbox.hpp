// Confining an agent host and everything it runs, in place of macOS's sandbox-exec with the
// agent-host profile. The Linux implementation turns a small rule file of ours
// ("tovrel-agent-host.sb") and the launcher's profile parameters (the data directory, the
// vault files, the broker socket, ...) into a bubblewrap command line: the file system is
// shown read-only, the owner's home and the working folder writable, the listed places
// hidden, the places that start programs at the owner's next login read-only whether or
// not they exist yet, and the broker socket reachable again. Rules are applied in their
// order, each mount on top of the ones before it.
//
// Immutable after construction; thread-safe. `arguments` makes an owner-only placeholder
// for each guarded place that is missing, since a mount needs something to cover.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tovrel::platform {

// One profile parameter: its name ("TOVREL_DATA_DIR") and the resolved path it stands for.
struct ProfileParameter {
  std::string name;
  std::string path;
};

class AgentHostSandbox {
 public:
  virtual ~AgentHostSandbox() = default;
  // The program that the launcher becomes.
  virtual const std::filesystem::path& program() const = 0;
  // Its arguments (without the program itself) that run `host` in `cwd` under the profile,
  // or a sentence that says why the profile cannot be used.
  virtual Expected<std::vector<std::string>, std::string> arguments(const std::filesystem::path& profile,
                                                                    const std::vector<ProfileParameter>& parameters,
                                                                    const std::filesystem::path& cwd,
                                                                    const std::vector<std::string>& host) const = 0;
};

class BwrapAgentHostSandbox final : public AgentHostSandbox {
 public:
  // The fixed place of Debian's bubblewrap, so that no PATH entry can stand in for it.
  static constexpr const char* kDefaultBwrap = "/usr/bin/bwrap";
  // The rule file may not be longer.
  static constexpr std::size_t kMaxProfileBytes = 64 * 1024;

  explicit BwrapAgentHostSandbox(std::filesystem::path bwrap = kDefaultBwrap) : bwrap_(std::move(bwrap)) {}
  const std::filesystem::path& program() const override { return bwrap_; }
  Expected<std::vector<std::string>, std::string> arguments(const std::filesystem::path& profile,
                                                            const std::vector<ProfileParameter>& parameters,
                                                            const std::filesystem::path& cwd,
                                                            const std::vector<std::string>& host) const override;

 private:
  std::filesystem::path bwrap_;
};

}  // namespace tovrel::platform
