// tovrel-helper started as the app starts it: a child of the app tree's `tovrel`, on pipes.
#include <signal.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/json.hpp"
#include "helpers/testing/app_tree.hpp"

namespace tovrel::helpers {
namespace {

using testing::AppTree;
using testing::Child;
using testing::wait_until_runs;

// Runs the built helper as a real process and talks to it over pipes. One app tree serves the
// whole suite, because the helper checks where it lies and who its parent is; each test starts its
// own processes.
class HelperProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new AppTree();
    helper_ = tree_->install_built("Contents/MacOS/tovrel-helper");
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  // The helper as a child of the tree's `tovrel`, which is how the app starts it.
  static Child start() { return Child({tree_->parent().string(), helper_.string()}); }

  static AppTree* tree_;
  static std::filesystem::path helper_;
};
AppTree* HelperProgram::tree_ = nullptr;
std::filesystem::path HelperProgram::helper_;

json::Json line_json(const std::string& line) { return json::Json::parse(line); }

TEST_F(HelperProgram, PingAnswersTheAppWithSortedKeysAndNoTouchId) {
  Child helper = start();
  helper.write("{\"cmd\":\"ping\"}\n");
  const std::string line = helper.read_line();
  // Compared as raw text, since the order of the keys is under test. The value of
  // keychain_access_group is left out of both halves because it may be null or a group, depending
  // on the key store.
  EXPECT_TRUE(line.starts_with("{\"biometry\":\"not_available\",\"bundle_id\":null,\"helper_version\":\"0.1.0\","
                               "\"keychain_access_group\":"))
      << line;
  EXPECT_TRUE(line.ends_with(",\"ok\":true,\"protocol\":1}")) << line;
  helper.close_input();
  EXPECT_EQ(helper.wait(), 0);
}

TEST_F(HelperProgram, EveryLineGetsOneAnswerInOrderAndBlankLinesNone) {
  Child helper = start();
  // 19 bytes before the letters and 2 after them make a line of 131,093 bytes, over the limit of
  // 131,072. It sits in the middle of the input, so the answers after it show that the reader
  // finds the start of the next line again.
  std::string too_long = "{\"cmd\":\"ping\",\"x\":\"" + std::string(131'072, 'a') + "\"}\n";
  // Nine lines go in and seven answers come out. An answer to one of the two blank lines would
  // shift the list below and fail its first entry.
  helper.write("\n \t \n[1]\n{}\n{\"cmd\":\"PING\"}\n" + too_long +
               "{\"cmd\":\"authenticate\",\"reason\":\"unlock the vault\"}\n"
               "{\"cmd\":\"notify\"}\n{\"cmd\":\"ping\",\"extra\":[1,2]}\n");
  struct Expect {
    std::string error;
    std::string message;
  };
  const Expect expected[] = {
      {"invalid_request", "The request is not a JSON object."},
      {"invalid_request", "The request has no \"cmd\" string."},
      {"invalid_request", "Unknown command."},
      {"invalid_request", "The request is larger than 131072 bytes."},
      {"not_available", "Touch ID is not available on this computer."},
      {"notifications_unavailable", "Notifications run in Contents/Helpers/TovrelNotify.app, not in this helper."},
  };
  for (const auto& e : expected) {
    auto answer = line_json(helper.read_line());
    EXPECT_EQ(answer["error"], e.error);
    EXPECT_EQ(answer["message"], e.message);
    EXPECT_EQ(answer.size(), 3u);
  }
  EXPECT_EQ(line_json(helper.read_line())["ok"], true);
  helper.close_input();
  EXPECT_EQ(helper.wait(), 0);
}

TEST_F(HelperProgram, FieldsAreCheckedBeforeAnyServiceIsAsked) {
  Child helper = start();
  // The title has 61 characters against 60, and 5,464 base64 letters hold 5464 / 4 * 3 = 4,098
  // bytes against 4,096. A valid authenticate gets not_available, so an answer about the field
  // shows that the field is checked first. The "/" line is the one request here that passes.
  helper.write(
      "{\"cmd\":\"authenticate\",\"reason\":\"ok\",\"title\":\"" + std::string(61, 't') + "\"}\n"
      "{\"cmd\":\"keychain_store\",\"account\":\"v1\",\"secret_b64\":\"" + std::string(5464, 'A') + "\"}\n"
      "{\"cmd\":\"ubiquity_status\",\"path\":\"relative\"}\n"
      "{\"cmd\":\"ubiquity_status\",\"path\":\"/\"}\n"
      "{\"cmd\":\"owner_policy_write\",\"policy\":\"session\"}\n"
      "{\"cmd\":\"clipboard_clear\",\"owner\":\"o\",\"change_count\":true}\n");
  EXPECT_EQ(line_json(helper.read_line())["message"],
            "The field \"title\" must have 1 to 60 characters and no control characters.");
  EXPECT_EQ(line_json(helper.read_line())["message"],
            "The field \"secret_b64\" must be standard base64 of 1 to 4096 bytes.");
  EXPECT_EQ(line_json(helper.read_line())["message"],
            "The field \"path\" must be an absolute path of at most 1024 bytes without control characters.");
  EXPECT_EQ(helper.read_line(), "{\"ok\":true,\"ubiquitous\":false}");
  EXPECT_EQ(line_json(helper.read_line())["message"], "Unknown owner-check frequency.");
  EXPECT_EQ(line_json(helper.read_line())["message"], "The clipboard identity is invalid.");
}

TEST_F(HelperProgram, AParentThatIsNotTheAppGetsNoAnswerButTheRefusal) {
  // Started straight from the test (a program outside the app tree), as a shell would.
  Child helper({helper_.string()});
  // The second line is not JSON, yet it gets the same refusal as the ping, so the parent is
  // checked before the line is parsed.
  helper.write("{\"cmd\":\"ping\"}\nnot json\n");
  for (int i = 0; i < 2; ++i) {
    auto answer = line_json(helper.read_line());
    EXPECT_EQ(answer["error"], "caller_not_allowed");
    EXPECT_EQ(answer["message"], "The parent process is not the signed Tovrel app (1).");
  }
  Child shell({"/bin/sh", "-c", "exec 3<&0; " + helper_.string() + " <&3"});
  shell.write("{\"cmd\":\"ping\"}\n");
  EXPECT_EQ(line_json(shell.read_line())["error"], "caller_not_allowed");
}

// The stand-in parent becomes `code` (same pid, same start time) after the first line: the
// check before the next line must see the new code, and only our own app passes it.
TEST_F(HelperProgram, AParentThatRunsOtherCodeUnderItsPidIsRefusedFromTheNextLine) {
  AppTree other;  // its `tovrel` is installed as ours, but is not the app that holds this helper
  struct Case {
    std::vector<std::string> code;
    std::string refusal;  // empty: the line is still answered
  };
  // The cases separate what counts: running the same tovrel again is accepted, a tovrel from
  // another tree is refused because this helper is not in that tree, and a program that is no
  // tovrel gets the refusal for an unsigned parent.
  const Case cases[] = {
      {{tree_->parent().string(), "--pause"}, ""},
      {{other.parent().string(), "--pause"}, "The parent process is not the Tovrel app that contains this helper."},
      {{"/bin/sleep", "60"}, "The parent process is not the signed Tovrel app (1)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code[0]);
    std::vector<std::string> argv = {tree_->parent().string(), "--exec-on-signal", std::to_string(c.code.size())};
    argv.insert(argv.end(), c.code.begin(), c.code.end());
    argv.push_back(helper_.string());
    Child helper(argv);
    helper.write("{\"cmd\":\"ping\"}\n");
    ASSERT_EQ(line_json(helper.read_line())["ok"], true);
    ::kill(helper.pid(), SIGUSR1);
    ASSERT_TRUE(wait_until_runs(helper.pid(), c.code));
    for (int i = 0; i < 2; ++i) {
      helper.write("{\"cmd\":\"ping\"}\n");
      auto answer = line_json(helper.read_line());
      if (c.refusal.empty()) {
        EXPECT_EQ(answer["ok"], true) << answer;
      } else {
        EXPECT_EQ(answer["error"], "caller_not_allowed");
        EXPECT_EQ(answer["message"], c.refusal);
      }
    }
  }
}

TEST_F(HelperProgram, AHelperOutsideAnAppTreeRefusesEveryLine) {
  AppTree other;
  // The ".." puts the copy outside the app directory. Its parent is the tovrel of an installed
  // tree, so the refusal comes from the place of the helper and not from the parent.
  const auto loose = other.install(helper_, "../tovrel-helper");
  Child helper({other.parent().string(), loose.string()});
  helper.write("{\"cmd\":\"ping\"}\n");
  EXPECT_EQ(line_json(helper.read_line())["message"], "The helper is not inside Tovrel.app.");
}

TEST_F(HelperProgram, ArgumentsEndItWithStatusTwo) {
  Child helper({tree_->parent().string(), helper_.string(), "--help"});
  EXPECT_EQ(helper.wait(), 2);
  EXPECT_EQ(helper.read_error(), "tovrel-helper takes no arguments. It reads JSON lines on stdin.\n");
}

TEST_F(HelperProgram, TheLifecycleStreamBeatsAnswersProbesAndEndsOnABadLine) {
  Child helper = start();
  helper.write("{\"cmd\":\"owner_lifecycle\"}\n");
  auto first = line_json(helper.read_line());
  EXPECT_EQ(first["event"], "heartbeat");
  EXPECT_EQ(first["sequence"], 1);
  EXPECT_EQ(first["lock_counter"], 0);
  EXPECT_EQ(first["revoke"], false);
  EXPECT_EQ(first["screen_locked"], !first["active"].get<bool>());
  auto second = line_json(helper.read_line());
  EXPECT_EQ(second["sequence"], 2);
  EXPECT_FALSE(second.contains("idle_seconds"));
  helper.write("{\"probe\":7}\n");
  // Heartbeats may come before the snapshot that answers the probe. Up to 19 other lines are
  // passed over; if the twentieth is not the snapshot either, the check at the end of the loop
  // fails the test.
  for (int i = 0; i < 20; ++i) {
    auto line = line_json(helper.read_line());
    if (line["event"] == "snapshot") {
      EXPECT_EQ(line["probe"], 7);
      break;
    }
    ASSERT_LT(i, 19);
  }
  helper.write("{\"probe\":1.5}\n");
  EXPECT_EQ(helper.wait(), 1);
}

TEST_F(HelperProgram, TheLifecycleStreamEndsAtTheBeatAfterItsParentRanOtherCode) {
  const std::vector<std::string> sleep = {"/bin/sleep", "60"};
  Child parent({tree_->parent().string(), "--exec-on-signal", "2", sleep[0], sleep[1], helper_.string()});
  parent.write("{\"cmd\":\"owner_lifecycle\"}\n");
  EXPECT_EQ(line_json(parent.read_line())["event"], "heartbeat");
  const auto helper = testing::first_child(parent.pid());
  ASSERT_TRUE(helper);
  ::kill(parent.pid(), SIGUSR1);
  ASSERT_TRUE(wait_until_runs(parent.pid(), sleep));
  // Beats checked before the exec may still be in the pipe; none follows.
  int late = 0;
  while (late < 8 && !parent.read_line(std::chrono::milliseconds(1000)).empty()) ++late;
  EXPECT_LE(late, 2);
  // Ended (the sleeping parent never reaps it).
  EXPECT_EQ(testing::state_of(*helper), 'Z');
}

TEST_F(HelperProgram, TheLifecycleStreamEndsWhenItsInputEndsOrItsParentGoes) {
  {
    Child helper = start();
    helper.write("{\"cmd\":\"owner_lifecycle\"}\n");
    EXPECT_FALSE(helper.read_line().empty());
    helper.close_input();
    EXPECT_EQ(helper.wait(), 0);
  }
  // The stand-in leaves at once; the helper's input stays open but its parent is gone.
  Child orphan({tree_->parent().string(), "--orphan", helper_.string()});
  orphan.write("{\"cmd\":\"owner_lifecycle\"}\n");
  // The loop reads until three seconds pass without a line or the pipe ends. last keeps the newest
  // line, so the check after the loop proves that the stream had begun before it stopped.
  std::string last;
  for (std::string line = orphan.read_line(std::chrono::seconds(3)); !line.empty();
       line = orphan.read_line(std::chrono::seconds(3)))
    last = line;
  EXPECT_FALSE(last.empty());
  // The helper ends by itself within a beat or two; its pipe closes.
  EXPECT_EQ(orphan.read_line(std::chrono::seconds(2)), "");
}

// A virtual X server of the test's own, and what a program reads from its clipboard.
class XServer {
 public:
  // Xvfb picks a free display number and writes it to descriptor 1, its standard output, once it
  // is ready. Reading that line yields the number and also waits for the server. If no line comes
  // within 20 seconds, display_ stays empty and the tests stop at their first check.
  XServer() : server_({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp"}) {
    const std::string number = server_.read_line(std::chrono::seconds(20));
    if (!number.empty()) display_ = ":" + number;
  }
  static bool available() { return ::access("/usr/bin/Xvfb", X_OK) == 0 && ::access("/usr/bin/xclip", X_OK) == 0; }
  const std::string& display() const { return display_; }
  std::vector<std::string> env() const { return {"HOME=" + std::string(std::getenv("HOME")), "DISPLAY=" + display_}; }
  // The clipboard's text as `target`, or empty when nothing holds the clipboard. Bounded in
  // time: a reader whose request meets a change of owner can wait for an answer forever.
  std::string read(const std::string& target = "UTF8_STRING") const {
    const std::string command = "DISPLAY=" + display_ + " /usr/bin/timeout 5 /usr/bin/xclip -o -selection clipboard -t " +
                                target + " 2>/dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return {};
    std::string text;
    char chunk[256];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, n);
    ::pclose(out);
    return text;
  }

 private:
  Child server_;
  std::string display_;
};

TEST_F(HelperProgram, ACopyOutlivesTheHelperAndOnlyItsOwnersClearOfThatCopyRemovesIt) {
  if (!XServer::available()) GTEST_SKIP() << "Xvfb or xclip is not installed";
  XServer x;
  ASSERT_FALSE(x.display().empty());
  auto ask = [&](const std::string& request) {
    // Each request gets a new helper, which is waited for until it has exited. So the copy has to
    // outlive the process that made it, and a clear comes from another process than the write it
    // undoes.
    Child helper({tree_->parent().string(), helper_.string()}, x.env());
    helper.write(request + "\n");
    auto answer = line_json(helper.read_line());
    helper.close_input();
    EXPECT_EQ(helper.wait(), 0);
    return answer;
  };
  const std::string value = "correct horse \xc3\xa9 staple";
  const std::string encoded =
      codec::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
  auto write = [&](const std::string& owner) {
    return ask("{\"cmd\":\"clipboard_write\",\"owner\":\"" + owner + "\",\"secret_b64\":\"" + encoded + "\"}");
  };
  auto clear = [&](const std::string& owner, std::optional<std::uint64_t> count) {
    std::string request = "{\"cmd\":\"clipboard_clear\",\"owner\":\"" + owner + "\"";
    if (count) request += ",\"change_count\":" + std::to_string(*count);
    return ask(request + "}");
  };

  auto written = write("owner-a");
  ASSERT_EQ(written["ok"], true) << written.dump();
  EXPECT_EQ(written["owner"], "owner-a");
  const std::uint64_t count = written["change_count"].get<std::uint64_t>();
  // The helper has ended; the copy is still served, marked as a secret.
  EXPECT_EQ(x.read(), value);
  EXPECT_EQ(x.read("x-kde-passwordManagerHint"), "secret");

  struct Case {
    const char* what;
    std::string owner;
    std::optional<std::uint64_t> count;
    bool removes;
  };
  // Order matters: the three cases that must leave the copy in place come first, since the last
  // one removes it. The third has the right owner but count + 1, so the owner alone is not enough
  // when a count is given.
  const Case cases[] = {
      {"another owner", "owner-b", count, false},
      {"another owner without a count", "owner-b", std::nullopt, false},
      {"the owner with another count", "owner-a", count + 1, false},
      {"the owner and its count", "owner-a", count, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(clear(c.owner, c.count)["ok"], true);
    EXPECT_EQ(x.read(), c.removes ? "" : value);
  }
  EXPECT_EQ(clear("owner-a", std::nullopt)["ok"], true) << "clearing an empty clipboard";

  // Another program's copy after ours is left alone by our clear.
  ASSERT_EQ(write("owner-c")["ok"], true);
  // -quiet keeps xclip in the foreground, so this Child is the process that serves the copy. With
  // -i it reads its input to the end first, so the input must be closed before it can take the
  // clipboard.
  Child other({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i"}, x.env());
  other.write("not ours");
  other.close_input();
  // xclip takes the clipboard at its own pace, so up to 200 reads with 10 ms between them wait for
  // it. A clear sent too early would remove our own copy instead of meeting the other program's.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200; ++i) {
      if (x.read() == "not ours") return true;
      ::usleep(10'000);
    }
    return false;
  }());
  // No count is given, so the lost ownership alone must stop this clear, which still answers ok.
  EXPECT_EQ(clear("owner-c", std::nullopt)["ok"], true);
  EXPECT_EQ(x.read(), "not ours");
}

TEST_F(HelperProgram, TheLifecycleStreamReportsTheIdleTimeTheXServerCounts) {
  if (!XServer::available()) GTEST_SKIP() << "Xvfb or xclip is not installed";
  XServer x;
  ASSERT_FALSE(x.display().empty());
  Child helper({tree_->parent().string(), helper_.string()}, x.env());
  helper.write("{\"cmd\":\"owner_lifecycle\"}\n");
  const auto first = line_json(helper.read_line());
  ASSERT_TRUE(first.contains("idle_seconds")) << first.dump();
  ASSERT_TRUE(first["idle_seconds"].is_number()) << first.dump();
  // No input ever reached this server: idle since it started, a few seconds ago.
  EXPECT_GE(first["idle_seconds"].get<double>(), 0.0);
  // Leaves room for a slow start of the server and the helper, yet a few seconds reported in
  // milliseconds would be in the thousands and fail.
  EXPECT_LT(first["idle_seconds"].get<double>(), 120.0);
  EXPECT_FALSE(line_json(helper.read_line()).contains("idle_seconds")) << "the next report is due in 30 seconds";
  helper.close_input();
  EXPECT_EQ(helper.wait(), 0);
}

}  // namespace
}  // namespace tovrel::helpers
