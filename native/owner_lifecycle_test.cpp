/*
 * Checks apply_event line by line, then runs OwnerLifecycle against a shell script that stands in
 * for the helper child. The script notes each start in a file, which lets the session tests tell
 * one long-lived child from a restarted one. The tests keep their own OwnerWindow while start
 * receives a copy, and they watch revocations through the generation that both share.
 */
#include "native/owner_lifecycle.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/support/temp_dir.hpp"

namespace tovrel::native::owner_lifecycle {
namespace {

using namespace std::chrono_literals;

// The defaults build a well-formed heartbeat that revokes nothing, so a test varies only the field
// it is about.
std::string line(std::uint64_t sequence, bool revoke = false, std::string event = "heartbeat", bool active = true) {
  return json::Json{{"ok", true},      {"sequence", sequence}, {"active", active},     {"revoke", revoke},
                    {"event", event},  {"lock_counter", 0},    {"screen_locked", false}}
      .dump();
}

TEST(OwnerLifecycleEvents, LinesAreCheckedInOrderAndRevokeTheWindow) {
  OwnerWindow window;
  std::uint64_t last = 0;
  const auto g0 = window.generation();
  EXPECT_TRUE(apply_event(line(1), last, window));
  EXPECT_EQ(window.generation(), g0);
  EXPECT_FALSE(apply_event(line(3), last, window));  // a skipped number
  // A refused line leaves the counter alone: last stays 1, and 2 is still the number due next.
  EXPECT_EQ(last, 1u);
  EXPECT_TRUE(apply_event(line(2, true, "heartbeat"), last, window));  // logged as a lifecycle revocation
  EXPECT_NE(window.generation(), g0);
  EXPECT_FALSE(apply_event("not json", last, window));
  // Number 3 is the one due here, so order cannot be why this line and the next are refused.
  EXPECT_FALSE(apply_event(R"({"ok":true,"sequence":3,"active":"yes","revoke":false})", last, window));
  EXPECT_FALSE(apply_event(R"({"ok":false,"sequence":3,"active":true,"revoke":false})", last, window));
}

class FakeLifecycleHelper {
 public:
  // Each start appends the script's pid to a file beside it, then takes one line, the mode, from
  // standard input before the body runs. A body therefore sees only what follows the mode line.
  explicit FakeLifecycleHelper(const std::string& body) {
    std::ofstream(path_) << "#!/bin/sh\necho $$ >> \"$0.pids\"\nIFS= read -r mode\n" << body;
    ::chmod(path_.c_str(), 0700);
  }
  const std::filesystem::path& path() const { return path_; }
  std::size_t starts() const {
    std::ifstream in(path_.string() + ".pids");
    std::size_t n = 0;
    // A script that never ran has no pid file; getline then fails at once and the count is 0.
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }

 private:
  tovrel::testing::TempDir dir_;
  // Must stay below dir_, since members are initialised in declaration order and this one calls
  // dir_.path().
  std::filesystem::path path_ = dir_.path() / "tovrel-helper";
};

// Answers every probe with a snapshot line, as the helper does.
const std::string kEcho =
    "seq=0\n"
    "while IFS= read -r l; do\n"
    "  n=${l#*:}; n=${n%\\}}\n"
    "  seq=$((seq+1))\n"
    "  printf '{\"active\":true,\"event\":\"snapshot\",\"lock_counter\":0,\"ok\":true,\"probe\":%s,\"revoke\":false,"
    "\"screen_locked\":false,\"sequence\":%d}\\n' \"$n\" \"$seq\"\n"
    "done\n";

TEST(OwnerLifecycleSession, TheProbeIsAnsweredByTheRunningChild) {
  FakeLifecycleHelper helper(kEcho);
  OwnerWindow window;
  const auto g0 = window.generation();
  auto lifecycle = OwnerLifecycle::start(helper.path(), window, nullptr, nullptr);
  ASSERT_TRUE(lifecycle) << lifecycle.error().display();
  EXPECT_NE(window.generation(), g0);  // helper_started
  EXPECT_TRUE(window.refresh());
  EXPECT_TRUE(window.refresh());
  // The arrow reaches the unique_ptr inside the result, so this destroys the session and does not
  // merely clear the result.
  lifecycle->reset();
  // A single start shows that both probes were answered by the same child.
  EXPECT_EQ(helper.starts(), 1u);
}

TEST(OwnerLifecycleSession, ABrokenStreamRestartsTheChildAndAStopEndsTheWait) {
  // Starts at sequence 2, which no child may do.
  FakeLifecycleHelper helper("printf '%s\\n' '" + line(2) + "'\nexec sleep 60\n");
  OwnerWindow window;
  auto lifecycle = OwnerLifecycle::start(helper.path(), window, nullptr, nullptr);
  ASSERT_TRUE(lifecycle);
  // Waits at most 40 times 100 ms, 4 s in all, which leaves ample room for the first restart after
  // 1 s.
  for (int i = 0; i < 40 && helper.starts() < 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_GE(helper.starts(), 2u);
  EXPECT_FALSE(window.refresh());  // the probe back-off answers at once
  const auto start = std::chrono::steady_clock::now();
  lifecycle->reset();
  // The second break is followed by a 2 s delay, so a destructor that sat the delay out would miss
  // this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(OwnerLifecycleSession, AMissingHelperIsARunFailure) {
  OwnerWindow window;
  auto lifecycle = OwnerLifecycle::start("/nonexistent/tovrel-helper", window, nullptr, nullptr);
  ASSERT_FALSE(lifecycle);
  EXPECT_EQ(lifecycle.error().kind, NativeError::Kind::RunFailed);
}

}  // namespace
}  // namespace tovrel::native::owner_lifecycle
