// What the browser road and the command line add to one request, each against the bare
// exchange with the same running app:
// - a "status" frame through tovrel-browser-host (started as a browser starts it, one
//   process for all frames) against the same line sent straight to the browser socket;
//   goal: at most 1.5 times;
// - `tovrel status` as a whole command against socat sending the same line to the same
//   "owner.sock"; goal: at most 1.5 times.
// The app is the real one on a temporary HOME, its frames run on a thread of their own
// whenever a request wakes it.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "bench/floor.hpp"
#include "browser/caller.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/process.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kMacOs = fs::path(TOVREL_APP_MACOS_DIR);
constexpr std::string_view kStatusLine = R"({"v":1,"cmd":"status"})";
constexpr std::string_view kOwnerStatus = R"({"v":1,"command":{"cmd":"status"}})";

// The app on its own GUI thread: it runs a frame whenever something asked for a repaint.
class RunningApp {
 public:
  // `host`: the program the browser socket answers.
  explicit RunningApp(fs::path host) {
    std::atomic<bool> ready{false};
    gui_ = std::thread([this, host = std::move(host), &ready] {
      desktop::DesktopDeps deps;
      deps.browser_wire = [host] {
        return std::make_shared<const desktop::browser::BrowserWire>(
            host, browser::caller::GuardSetup{kMacOs / "tovrel", platform::system_program_identity()});
      };
      testing::DesktopHarness app(std::move(deps));
      data_dir_ = app.data_dir();
      ready = true;
      int seen = -1;
      while (!stop_) {
        const int now = app.ctx().repaints();
        if (now != seen) {
          seen = now;
          app.frame();
        } else {
          std::this_thread::sleep_for(20us);
        }
      }
      app.exit();
    });
    while (!ready) std::this_thread::sleep_for(1ms);
  }
  ~RunningApp() {
    stop_ = true;
    gui_.join();
  }
  fs::path socket(std::string_view name) const { return data_dir_ / name; }

 private:
  std::atomic<bool> stop_{false};
  fs::path data_dir_;
  std::thread gui_;
};

std::string frame(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &length, 4);
  return bytes + std::string(body);
}

bool host_status(testing::ChildProcess& host) {
  if (!host.write(frame(kStatusLine))) return false;
  const std::string prefix = host.read_bytes(4, 10s);
  if (prefix.size() != 4) return false;
  std::uint32_t length = 0;
  std::memcpy(&length, prefix.data(), 4);
  return host.read_bytes(length, 10s).size() == length;
}

void BM_StatusThroughTheBrowserHost(benchmark::State& state) {
  // Two apps of the same build, so that each socket answers the program that talks to it:
  // the host for the measured road, this program for the bare line.
  RunningApp through_host(kMacOs / "tovrel-browser-host");
  testing::ChildProcess host(kMacOs / "tovrel-browser-host",
                             {std::string("chrome-extension://") + TOVREL_EXTENSION_ID + "/"},
                             {{"TOVREL_BROWSER_SOCKET", through_host.socket("browser.sock").string()}});
  RunningApp direct(fs::canonical("/proc/self/exe"));
  bench::against_floor(
      state, 1.5, [&] { if (!host_status(host)) state.SkipWithError("the host did not answer"); },
      [&] {
        if (testing::ask_line(direct.socket("browser.sock"), std::string(kStatusLine)).empty()) {
          state.SkipWithError("the browser socket did not answer");
        }
      });
}
BENCHMARK(BM_StatusThroughTheBrowserHost)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(3);

void BM_TovrelStatusAgainstSocat(benchmark::State& state) {
  if (::access("/usr/bin/socat", X_OK) != 0) {
    state.SkipWithError("socat is not installed");
    return;
  }
  RunningApp app(kMacOs / "tovrel-browser-host");
  const std::string owner = app.socket("owner.sock").string();
  testing::ScopedEnv to_this_app("TOVREL_OWNER_SOCKET", owner);
  const std::string socat_script =
      "printf '%s\\n' '" + std::string(kOwnerStatus) + "' | /usr/bin/socat - UNIX-CONNECT:'" + owner + "'";
  bench::against_floor(
      state, 1.5,
      [&] {
        if (testing::run_process(kMacOs / "tovrel", {"status"}).exit_status != 0) {
          state.SkipWithError("tovrel status failed");
        }
      },
      // The same exchange without our client: one shell and socat, as a script would send it.
      [&] {
        if (testing::run_process("/bin/sh", {"-c", socat_script}).exit_status != 0) {
          state.SkipWithError("socat did not reach the owner socket");
        }
      });
}
BENCHMARK(BM_TovrelStatusAgainstSocat)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
}  // namespace tovrel
