// A browser of the known table, played by the test parent program, which starts the
// browser host as its direct child on the pipes it was given. The table names root-owned
// paths that this machine may not have, so the stand-in is put at Chrome's path on a
// private tmpfs over /opt in a mount namespace of its own, or one it shares with the app;
// the host and the guard it runs inherit that view.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop_app/app.hpp"
#include "browser/caller.hpp"
#include "tests/e2e/app_tree.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/process.hpp"

namespace tovrel::testing {

// One native-messaging frame: its length in the machine's byte order, then the body.
inline std::string native_message(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &length, 4);
  return bytes + std::string(body);
}

// The browser socket of the build's app tree: only its own host may speak, and the guard
// beside the app decides about the browser.
inline desktop::DesktopDeps app_tree_browser_deps() {
  desktop::DesktopDeps deps;
  deps.browser_wire = [] {
    return std::make_shared<const desktop::browser::BrowserWire>(
        kBrowserHost, tovrel::browser::caller::GuardSetup{kAppMacOs / "tovrel", platform::system_program_identity()});
  };
  return deps;
}

// Chrome's path on a private tmpfs over /opt, in a mount namespace that a sleeping process
// keeps: programs that enter it (the app, and browsers started with `KnownBrowserStandIn`)
// see the same stand-in file, so the app's own browser check knows the browser too.
class SharedChromeMount {
 public:
  SharedChromeMount()
      : keeper_("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/sh", "-c",
                                     std::string(kMountChrome) + " && echo ready && exec sleep 3600", "sh",
                                     TOVREL_TEST_PARENT_EXE}) {
    ready_ = keeper_.read_line(std::chrono::seconds(10)) == "ready";
  }
  bool ready() const { return ready_; }
  // The arguments of nsenter that run a program in the namespace.
  std::vector<std::string> enter() const { return {"-t", std::to_string(keeper_.pid()), "-m", "--"}; }

  static constexpr std::string_view kMountChrome =
      "mount -t tmpfs tovrel-test /opt && mkdir -p /opt/google/chrome && cp \"$1\" /opt/google/chrome/chrome && "
      "chmod 0755 /opt/google/chrome/chrome";

 private:
  ChildProcess keeper_;
  bool ready_ = false;
};

class KnownBrowserStandIn {
 public:
  static bool available() { return run_process("/usr/bin/unshare", {"-m", "true"}).exit_status == 0; }

  // In a mount namespace of its own.
  KnownBrowserStandIn(const std::filesystem::path& host, const std::filesystem::path& socket,
                      const std::vector<std::string>& browser_args = {}) {
    const std::string script =
        std::string(SharedChromeMount::kMountChrome) + " && shift && exec /opt/google/chrome/chrome \"$@\"";
    std::vector<std::string> args = {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                                     TOVREL_TEST_PARENT_EXE, host.string(), origin()};
    args.insert(args.end(), browser_args.begin(), browser_args.end());
    start("/usr/bin/unshare", args, socket);
  }
  // In the shared namespace.
  KnownBrowserStandIn(const SharedChromeMount& mount, const std::filesystem::path& host,
                      const std::filesystem::path& socket, const std::vector<std::string>& browser_args = {}) {
    std::vector<std::string> args = mount.enter();
    args.insert(args.end(), {"/opt/google/chrome/chrome", host.string(), origin()});
    args.insert(args.end(), browser_args.begin(), browser_args.end());
    start("/usr/bin/nsenter", args, socket);
  }

  bool send(std::string_view body) { return browser_->write(native_message(body)); }
  std::optional<std::string> answer(std::chrono::seconds limit = std::chrono::seconds(20)) {
    const std::string prefix = browser_->read_bytes(4, limit);
    if (prefix.size() != 4) return std::nullopt;
    std::uint32_t length = 0;
    std::memcpy(&length, prefix.data(), 4);
    return browser_->read_bytes(length, limit);
  }
  int close() {
    browser_->close_input();
    return browser_->wait();
  }

 private:
  static std::string origin() { return std::string("chrome-extension://") + TOVREL_EXTENSION_ID + "/"; }
  void start(const std::filesystem::path& program, const std::vector<std::string>& args,
             const std::filesystem::path& socket) {
    browser_ = std::make_unique<ChildProcess>(
        program, args, std::map<std::string, std::optional<std::string>>{{"TOVREL_BROWSER_SOCKET", socket.string()}});
  }

  std::unique_ptr<ChildProcess> browser_;
};

}  // namespace tovrel::testing
