// The main program started by name from PATH, as a shell starts it: it starts again by its
// canonical path, so that its first argument names the program it runs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/program_identity.hpp"
#include "tests/e2e/app_tree.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb_app.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::kAppMacOs;

// The process that listens on a Unix socket, from the peer credentials of a connection.
pid_t listener_pid(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ucred cred{};
  socklen_t size = sizeof cred;
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0;
  if (fd >= 0) ::close(fd);
  return ok ? cred.pid : 0;
}

std::string first_argument(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  return all.substr(0, all.find('\0'));
}

TEST(ProgramReexec, StartedByNameFromPathItRunsByItsCanonicalPath) {
  if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run is not installed";
  testing::TempHome home;
  const fs::path data = home.path() / ".local" / "share" / "tovrel";
  testing::ScopedEnv no_owner_socket("TOVREL_OWNER_SOCKET", std::nullopt);
  testing::ScopedEnv no_browser_socket("TOVREL_BROWSER_SOCKET", std::nullopt);
  testing::ScopedEnv no_broker_socket("TOVREL_BROKER_SOCKET", std::nullopt);
  const char* path = std::getenv("PATH");
  testing::ScopedEnv on_path("PATH", kAppMacOs.string() + ":" + (path ? path : "/usr/bin:/bin"));
  const char* asan = std::getenv("ASAN_OPTIONS");
  testing::ScopedEnv no_driver_leaks("ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0");

  // The shell of xvfb-run runs `exec 'tovrel'`: a name, found on PATH.
  testing::XvfbApp app("tovrel", "-screen 0 1280x1024x24", home.path() / "display");
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(data / "owner.sock"); }, 60s));
  const pid_t pid = listener_pid(data / "owner.sock");
  ASSERT_GT(pid, 0);
  const fs::path canonical = fs::canonical(kAppMacOs / "tovrel");
  EXPECT_EQ(first_argument(pid), canonical.string());
  // What a helper's parent check reads of this process.
  EXPECT_EQ(platform::process_executable(pid).path, canonical.string());
  EXPECT_EQ(testing::ask_line(data / "owner.sock", R"({"v":1,"command":{"cmd":"status"}})").find("\"ok\":true") !=
                std::string::npos,
            true);
}

}  // namespace
}  // namespace tovrel
