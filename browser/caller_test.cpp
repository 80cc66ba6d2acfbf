/*
 * Checks how a guard's exit status and output are read, first on hand-made outcomes, then by
 * running shell scripts in place of the guard inside a temporary app tree. The fixture's script
 * logs its mode argument and replays an output and an exit code kept in files beside it, so a test
 * can see both what run_guard concluded and whether the program ran at all. Tests that need other
 * behaviour rewrite the script first.
 */
#include "browser/caller.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace tovrel::browser::caller {
namespace {

namespace fs = std::filesystem;

// The unsafe_browser case expects this text back byte for byte at the start of the error message,
// so spacing and key order matter here.
const std::string kIdentity =
    R"({"bundle_id":"com.google.Chrome","debugging":"9222","profile_dir":"/home/o/.config/google-chrome",)"
    R"("team_id":"EQHXZ8M8AV","unsafe_switches":["remote-debugging-port"]})";

TEST(CallerCheck, GuardAnswersAreReadStrictly) {
  struct Case {
    std::optional<GuardOutcome> outcome;
    std::string code;  // "" passes
    std::string message_start;
  };
  const std::string refusal = "Tovrel cannot verify this browser";
  // Exit code and output must agree to the last byte: "ok\n" passes with exit 0, but fails with
  // exit 1, without its line feed or after a signal. Exit 2 without an identity has its own
  // message. The later cases spoil the identity by an extra member "x", by an empty switch list,
  // and by 1040 spaces that push the output past kGuardOutputLimit.
  const std::vector<Case> cases = {
      {GuardOutcome{true, 0, "ok\n"}, "", ""},
      {std::nullopt, "unsupported", refusal},
      {GuardOutcome{false, 0, "ok\n"}, "unsupported", refusal},
      {GuardOutcome{true, 0, "ok"}, "unsupported", refusal},
      {GuardOutcome{true, 0, "OK\n"}, "unsupported", refusal},
      {GuardOutcome{true, 0, ""}, "unsupported", refusal},
      {GuardOutcome{true, 1, "ok\n"}, "unsupported", refusal},
      {GuardOutcome{true, 2, "unsafe-switch\n"}, "unsupported", "This browser was started with remote debugging"},
      {GuardOutcome{true, 2, "unsafe-switch " + kIdentity + "\n"}, "unsafe_browser", kIdentity},
      {GuardOutcome{true, 2, "unsafe-switch " + kIdentity}, "unsupported", refusal},
      {GuardOutcome{true, 2, "unsafe-switch " + kIdentity.substr(0, kIdentity.size() - 1) + ",\"x\":1}\n"},
       "unsupported", refusal},
      {GuardOutcome{true, 2, "unsafe-switch " + std::string(R"({"bundle_id":"com.google.Chrome","debugging":"9222",)"
                                                              R"("profile_dir":"/p","team_id":"T","unsafe_switches":[]})") +
                                 "\n"},
       "unsupported", refusal},
      {GuardOutcome{true, 2, "unsafe-switch " + kIdentity + std::string(1040, ' ') + "\n"}, "unsupported", refusal},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto answer = parse_answer(cases[i].outcome);
    if (cases[i].code.empty()) {
      EXPECT_TRUE(answer) << i;
      continue;
    }
    ASSERT_FALSE(answer) << i;
    EXPECT_EQ(answer.error().code, cases[i].code) << i;
    EXPECT_TRUE(answer.error().message.starts_with(cases[i].message_start)) << i << ": " << answer.error().message;
  }
  // The identity must survive the trip through the error's message, the only place where the error
  // carries it.
  auto unsafe = parse_answer(GuardOutcome{true, 2, "unsafe-switch " + kIdentity + "\n"});
  ASSERT_TRUE(unsafe_identity(unsafe.error()));
  EXPECT_EQ(unsafe_identity(unsafe.error())->debugging, "9222");
}

class GuardTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(macos_);
    std::ofstream(macos_ / "tovrel") << "";
    // "$0" is the script's own path, so the log, the output and the exit code lie beside the
    // guard. The log is appended to, which gives one line for each run.
    guard("/bin/echo \"$1\" >> \"$0.args\"\n/bin/cat \"$0.out\"\nexit $(/bin/cat \"$0.code\")\n");
  }
  void guard(const std::string& body) {
    std::ofstream(macos_ / "tovrel-browser-guard") << "#!/bin/sh\n" << body;
    ::chmod((macos_ / "tovrel-browser-guard").c_str(), 0700);
  }
  void answer(const std::string& out, int code) {
    std::ofstream(macos_ / "tovrel-browser-guard.out") << out;
    std::ofstream(macos_ / "tovrel-browser-guard.code") << code;
  }
  GuardSetup setup() const { return {macos_ / "tovrel", platform::system_program_identity()}; }
  std::string args() const {
    std::ifstream in(macos_ / "tovrel-browser-guard.args");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  tovrel::testing::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  fs::path macos_ = dir_.path() / "Tovrel.app/Contents/MacOS";
};

TEST_F(GuardTree, AProgramOutsideAnAppTreeFindsNoGuard) {
  auto result = run_guard({dir_.path() / "tovrel", platform::system_program_identity()}, GuardMode::BrowserParent,
                          std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "Tovrel cannot find its browser check. Passkeys and codes work only from Tovrel.app.");
}

TEST_F(GuardTree, ALinkedOrSharedGuardIsNotUsed) {
  answer("ok\n", 0);
  fs::rename(macos_ / "tovrel-browser-guard", dir_.path() / "real-guard");
  // The link leads to the same script that runs two steps later as a plain file, so only the link
  // itself can cause the refusal.
  fs::create_symlink(dir_.path() / "real-guard", macos_ / "tovrel-browser-guard");
  auto linked = run_guard(setup(), GuardMode::BrowserParent, std::nullopt);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().message.starts_with("Tovrel cannot find its browser check"));
  fs::remove(macos_ / "tovrel-browser-guard");
  fs::rename(dir_.path() / "real-guard", macos_ / "tovrel-browser-guard");
  EXPECT_TRUE(run_guard(setup(), GuardMode::BrowserParent, std::nullopt));
  ::chmod((macos_ / "tovrel-browser-guard").c_str(), 0720);
  // Mode 0720 lets the group write the guard, and that alone turns the accepted file into a
  // refused one.
  auto shared = run_guard(setup(), GuardMode::BrowserParent, std::nullopt);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), refused());
  EXPECT_EQ(args(), "browser-parent\n");  // the shared guard never ran
}

TEST_F(GuardTree, TheSocketPeerModeSeesTheConnection) {
  // Exit 2 with the identity is reached only when standard input is a socket, so the test fails if
  // the connection is not handed to the guard.
  guard("/bin/echo \"$1\" >> \"$0.args\"\nif [ -S /dev/stdin ]; then /bin/cat \"$0.out\"; exit 2; fi\nexit 1\n");
  answer("unsafe-switch " + kIdentity + "\n", 2);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const auto seen = peer_identity_seen(setup(), pair[0]);
  ::close(pair[0]);
  ::close(pair[1]);
  ASSERT_TRUE(std::holds_alternative<trust::InstanceIdentity>(seen));
  EXPECT_EQ(std::get<trust::InstanceIdentity>(seen).bundle_id, "com.google.Chrome");
  EXPECT_EQ(args(), "socket-peer\n");
  // The host's own check lets an unsafe instance through.
  guard("/bin/cat \"$0.out\"\nexit 2\n");
  EXPECT_TRUE(check_browser_parent_for_app(setup()));
}

TEST_F(GuardTree, AGuardThatHangsIsKilled) {
  // With exec the sleep takes over the shell's process, so killing the guard leaves no child
  // behind that still holds its output open.
  guard("exec /bin/sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  auto result = run_guard(setup(), GuardMode::BrowserParent, std::nullopt);
  // 20 seconds lies between the guard's limit of 10 and the sleep of 30, so waiting for the script
  // to end by itself would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), refused());
}

}  // namespace
}  // namespace tovrel::browser::caller
