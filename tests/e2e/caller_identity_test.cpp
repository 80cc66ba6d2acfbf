// Callers are known by the program the kernel says they run, not by what they say of
// themselves. Every program here runs as the ordinary user "nobody": root reads the
// executable of every process, which would hide a check that falls back on a process's own
// words. A forger runs the stand-in program, which makes itself not dumpable (so the kernel
// hides its executable from the user's other processes), names itself with the path of the
// program it forges as its first argument and with that program's command name; the real
// programs of the build's app tree must still pass. The app alone hides its own link, so its
// helpers take it by its claim; a forger the kernel shows is still known by its link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "tests/e2e/app_tree.hpp"
#include "tests/e2e/known_browser.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_line_socket.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
const fs::path kSetpriv = "/usr/bin/setpriv";
const fs::path kForger = TOVREL_TEST_PARENT_EXE;
using testing::kBrowserHost;
const fs::path kApp = testing::kAppMacOs / "tovrel";
const fs::path kHelper = testing::kAppMacOs / "tovrel-helper";
const fs::path kBridge = testing::kAppMacOs / "tovrel-credential-bridge";
using testing::kExtensionOrigin;

// setpriv's arguments that run `program` as nobody, without groups or capabilities.
std::vector<std::string> as_nobody(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", program.string()};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// What the forger runs: it shows itself as `program` (path and command name), then does `args`;
// it hides its executable from the kernel's link unless `shown`.
std::vector<std::string> forging(const fs::path& program, const std::vector<std::string>& args, bool shown = false) {
  std::vector<std::string> all = {shown ? "--forge-shown" : "--forge", program.string(),
                                  program.filename().string().substr(0, 15)};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// A folder that nobody owns, with nothing of root's on the way that nobody cannot pass.
class NobodysFolder {
 public:
  NobodysFolder() {
    ::chmod(dir_.path().c_str(), 0755);
    path_ = dir_.path() / "nobody";
    fs::create_directory(path_);
    valid_ = ::chown(path_.c_str(), kNobody, kNobody) == 0 && ::chmod(path_.c_str(), 0700) == 0;
  }
  bool valid() const { return valid_; }
  const fs::path& path() const { return path_; }

 private:
  testing::TempDir dir_;
  fs::path path_;
  bool valid_ = false;
};

class CallerIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running the programs as another user needs root";
    if (::access(kSetpriv.c_str(), X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    ASSERT_TRUE(home_.valid());
  }
  NobodysFolder home_;
};

// The app's browser socket, served as nobody by the real browser wire of the build's tree.
class BrowserSocketOfNobody {
 public:
  explicit BrowserSocketOfNobody(const fs::path& folder)
      : socket_(folder / "sockets" / "browser.sock"),
        server_(kSetpriv, as_nobody(TOVREL_TEST_BROWSER_SOCKET_EXE, {socket_.string(), kBrowserHost.string(), kApp.string()})) {
    listening_ = server_.read_line(20s) == std::optional<std::string>("listening");
  }
  ~BrowserSocketOfNobody() { server_.close_input(); }
  bool listening() const { return listening_; }
  const fs::path& socket() const { return socket_; }

 private:
  fs::path socket_;
  testing::ChildProcess server_;
  bool listening_ = false;
};

TEST_F(CallerIdentity, TheBrowserSocketRefusesAForgedHostAndAnswersTheRealOne) {
  BrowserSocketOfNobody app(home_.path());
  ASSERT_TRUE(app.listening());
  const std::string status = R"({"v":1,"cmd":"status"})";

  const auto forged =
      testing::run_process(kSetpriv, as_nobody(kForger, forging(kBrowserHost, {"--ask", app.socket().string(), status})));
  ASSERT_EQ(forged.exit_status, 0) << forged.err;
  const auto refused = Json::parse(forged.out);
  EXPECT_EQ(refused["code"], "refused");
  EXPECT_EQ(refused["message"], desktop::browser::BrowserWire::kNotOurHost);

  testing::ChildProcess host(kSetpriv, as_nobody(kBrowserHost, {kExtensionOrigin}), {{"TOVREL_BROWSER_SOCKET", app.socket().string()}});
  ASSERT_TRUE(host.write(testing::native_message(status)));
  const std::string prefix = host.read_bytes(4, 20s);
  ASSERT_EQ(prefix.size(), 4u) << host.error_output();
  std::uint32_t length = 0;
  std::memcpy(&length, prefix.data(), 4);
  const auto answered = Json::parse(host.read_bytes(length, 20s));
  EXPECT_EQ(answered["code"], "answered") << answered;
  host.close_input();
  EXPECT_EQ(host.wait(), 0);
}

// The guard decides about the browser that started the host. The known browser's path exists
// only on a private /opt of a mount namespace, where the real one is a copy of the stand-in.
TEST_F(CallerIdentity, TheGuardRefusesAForgedBrowserParentAndPassesTheRealOne) {
  if (!testing::KnownBrowserStandIn::available()) GTEST_SKIP() << "no private mount namespace for the stand-in browser";
  constexpr std::string_view kAppAnswer = R"({"ok":true,"code":"ok","message":"","data":{"type":"none"}})";
  const std::string chrome = "/opt/google/chrome/chrome";
  struct Case {
    std::string name;
    std::vector<std::string> browser;  // run as nobody once /opt holds the browser
    bool passes;
  };
  const Case cases[] = {
      {"the known browser", {chrome, kBrowserHost.string(), kExtensionOrigin}, true},
      {"a forger that names itself the known browser", {kForger.string(), "--forge", chrome, "chrome", kBrowserHost.string(), kExtensionOrigin},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeLineSocket app(testing::FakeLineSocket::reply(std::string(kAppAnswer)));
    ::chmod(app.path().parent_path().c_str(), 0755);
    ::chmod(app.path().c_str(), 0777);
    const std::string script =
        "mount -t tmpfs tovrel-test /opt && mkdir -p /opt/google/chrome && cp \"$1\" /opt/google/chrome/chrome && "
        "chmod 0755 /opt/google/chrome/chrome && shift && "
        "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- \"$@\"";
    std::vector<std::string> args = {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", kForger.string()};
    args.insert(args.end(), c.browser.begin(), c.browser.end());
    testing::ChildProcess browser("/usr/bin/unshare", args, {{"TOVREL_BROWSER_SOCKET", app.path().string()}});
    ASSERT_TRUE(browser.write(testing::native_message(R"({"cmd":"fill","trusted_gesture":true})")));
    const std::string prefix = browser.read_bytes(4, 20s);
    ASSERT_EQ(prefix.size(), 4u) << browser.error_output();
    std::uint32_t length = 0;
    std::memcpy(&length, prefix.data(), 4);
    const std::string answer = browser.read_bytes(length, 20s);
    if (c.passes) {
      EXPECT_EQ(answer, kAppAnswer);
      ASSERT_TRUE(app.wait_lines(1));
    } else {
      EXPECT_EQ(Json::parse(answer)["code"], "unsupported") << answer;
      EXPECT_TRUE(app.lines().empty());
    }
    browser.close_input();
    EXPECT_EQ(browser.wait(), 0);
  }
}

// The app hides its executable link (it is not dumpable, so that no process of the user can
// read its memory), so its helpers take a hidden parent by what it claims to run. A parent the
// kernel shows is known by its link, whatever it claims.
TEST_F(CallerIdentity, HelpersRefuseAParentThatClaimsToBeTheAppButRunsAnotherProgram) {
  const std::map<std::string, std::optional<std::string>> env = {{"HOME", home_.path().string()}};
  {
    testing::ChildProcess helper(kSetpriv, as_nobody(kForger, forging(kApp, {kHelper.string()}, true)), env);
    ASSERT_TRUE(helper.write("{\"cmd\":\"ping\"}\n"));
    const auto line = helper.read_line(20s);
    ASSERT_TRUE(line) << helper.error_output();
    const auto answer = Json::parse(*line);
    EXPECT_EQ(answer["error"], "caller_not_allowed");
    EXPECT_EQ(answer["message"], "The parent process is not the signed Tovrel app (1).");
  }
  {
    testing::ChildProcess bridge(kSetpriv, as_nobody(kForger, forging(kApp, {kBridge.string()}, true)), env);
    const auto line = bridge.read_line(20s);
    ASSERT_TRUE(line) << bridge.error_output();
    const auto answer = Json::parse(*line);
    EXPECT_EQ(answer["type"], "error");
    EXPECT_EQ(answer["code"], "caller_not_allowed");
    EXPECT_THAT(answer["message"].get<std::string>(), ::testing::HasSubstr("of the Tovrel team (1)."));
    EXPECT_EQ(bridge.wait(), 1);
  }
}

// The app stays recognisable where its helpers check it: its notification check starts
// TovrelNotify, whose parent check must pass, whatever the session bus then says.
TEST_F(CallerIdentity, TheRealAppPassesItsHelpersParentCheck) {
  const auto checked = testing::run_process(
      kSetpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/env", "HOME=" + home_.path().string(),
                 kApp.string(), "--notify-check", "status"});
  EXPECT_TRUE(checked.out.starts_with("status ")) << checked.out << checked.err;
  EXPECT_EQ(checked.out.find("caller_not_allowed"), std::string::npos) << checked.out;
}

}  // namespace
}  // namespace tovrel
