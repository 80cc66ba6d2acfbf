/*
 * Builds the command line that runs a program under bwrap, with the forwarder placed between the
 * two, and starts nothing itself. The helper paths are settled once in the constructor, but
 * confine tests them at each call, so a missing helper turns into a refusal sentence there. After
 * its checks confine returns a program and an argument list for the caller to run. FakeSandbox
 * gives the command back as it came, or its scripted refusal.
 */
#include "platform/sandbox.hpp"

#include <cstdlib>
#include <string_view>
#include <unistd.h>

namespace tovrel::platform {
namespace {

namespace fs = std::filesystem;

// Execute permission on a folder means it may be searched, so access alone would let folders
// through.
bool executable(const fs::path& p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p); }

// Relative PATH entries are skipped, so the current folder cannot decide which helper is run. The
// two system folders are tried last even when PATH leaves them out, and an empty path means
// nothing was found.
fs::path find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    auto dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      auto candidate = fs::path(dir) / name;
      if (executable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  for (auto dir : {"/usr/bin", "/bin"}) {
    if (executable(fs::path(dir) / name)) return fs::path(dir) / name;
  }
  return {};
}

constexpr std::string_view kForwarderName = "tovrel-netns-forward";

}  // namespace

fs::path default_forwarder() {
  // The app tree holds every program the app starts, in the build folder as installed.
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && executable(self.parent_path() / kForwarderName)) return self.parent_path() / kForwarderName;
  return find_in_path(kForwarderName);
}

BwrapSandbox::BwrapSandbox(fs::path bwrap, fs::path forwarder)
    : bwrap_(bwrap.empty() ? find_in_path("bwrap") : std::move(bwrap)),
      forwarder_(forwarder.empty() ? default_forwarder() : std::move(forwarder)) {}

Expected<ConfinedCommand, std::string> BwrapSandbox::confine(const NetworkConfinement& confinement,
                                                                  const std::string& program,
                                                                  const std::vector<std::string>& args,
                                                                  const fs::path& cwd) const {
  if (!executable(bwrap_)) {
    return std::unexpected(std::string(
        "The run's network could not be confined: bubblewrap (bwrap) is not installed. Install the bubblewrap package."));
  }
  if (!executable(forwarder_)) {
    return std::unexpected(std::string(
        "The run's network could not be confined: the Tovrel network forwarder is not installed."));
  }
  // Port 0 is the value of a NetworkConfinement whose port was not set.
  if (confinement.proxy_socket.empty() || confinement.proxy_port == 0) {
    return std::unexpected(std::string("The run's network could not be confined: the run proxy has no socket."));
  }
  if (!program.empty() && program.front() == '-') {
    return std::unexpected(std::string("The program name starts with -."));
  }
  ConfinedCommand c;
  c.program = bwrap_.string();
  // The whole file system as the user sees it (the run profile limits only the network),
  // a new network namespace with loopback alone, and the sandbox ends with its parent.
  c.args = {"--bind", "/", "/", "--dev-bind", "/dev", "/dev", "--proc", "/proc", "--unshare-net",
            "--die-with-parent", "--chdir", cwd.empty() ? std::string("/") : cwd.string(),
            "--", forwarder_.string(), "--port", std::to_string(confinement.proxy_port),
            "--socket", confinement.proxy_socket.string(), "--", program};
  // Each argument stays its own element, so no shell quoting is needed. For port 4999 and `sh -c
  // x` the list ends in `-- <forwarder> --port 4999 --socket <socket> -- sh -c x`: the first `--`
  // ends bwrap's options, the second sets the command apart from the forwarder's.
  c.args.insert(c.args.end(), args.begin(), args.end());
  return c;
}

Expected<ConfinedCommand, std::string> FakeSandbox::confine(const NetworkConfinement& confinement,
                                                                 const std::string& program,
                                                                 const std::vector<std::string>& args,
                                                                 const fs::path&) const {
  {
    // Recorded ahead of the refusal, so refused calls show up in calls() as well.
    std::lock_guard lock(mutex_);
    calls_.push_back(confinement);
  }
  if (refusal_) return std::unexpected(*refusal_);
  return ConfinedCommand{program, args};
}

std::vector<NetworkConfinement> FakeSandbox::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace tovrel::platform
