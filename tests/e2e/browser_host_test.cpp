// tovrel-browser-host started as a browser starts it from its manifest: the extension's
// origin as argument, native-messaging frames on its standard input and output, and a
// browser socket served by the test in place of the app.
#include <gtest/gtest.h>

#include <cstring>

#include "common/json.hpp"
#include "tests/e2e/app_tree.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_line_socket.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::ChildProcess;
using testing::FakeLineSocket;

using testing::kBrowserHost;
using testing::kExtensionOrigin;
constexpr std::string_view kNoneAnswer = R"({"ok":true,"code":"ok","message":"","data":{"type":"none"}})";

std::string frame(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &length, 4);
  return bytes + std::string(body);
}

// The body of the next answer frame, or nothing.
std::optional<std::string> next_answer(ChildProcess& host) {
  const std::string prefix = host.read_bytes(4, 20s);
  if (prefix.size() != 4) return std::nullopt;
  std::uint32_t length = 0;
  std::memcpy(&length, prefix.data(), 4);
  return host.read_bytes(length, 20s);
}

std::unique_ptr<ChildProcess> start(const FakeLineSocket& app, std::string origin = kExtensionOrigin) {
  return std::make_unique<ChildProcess>(kBrowserHost, std::vector<std::string>{std::move(origin), "extra"},
                                        std::map<std::string, std::optional<std::string>>{
                                            {"TOVREL_BROWSER_SOCKET", app.path().string()}});
}

// A status request padded with blanks to exactly `size` bytes.
std::string status_of_size(std::size_t size) {
  const std::string head = R"({"cmd":"status")";
  return head + std::string(size - head.size() - 1, ' ') + "}";
}

TEST(BrowserHostProgram, FramesUpToTheLimitAreRelayedAndOneByteMoreEndsTheHost) {
  FakeLineSocket app(FakeLineSocket::reply(std::string(kNoneAnswer)));
  auto host = start(app);
  host->write(frame(status_of_size(65536)));
  EXPECT_EQ(next_answer(*host), kNoneAnswer);
  ASSERT_TRUE(app.wait_lines(1));
  EXPECT_EQ(app.lines()[0].size(), 65536U);
  host->write(frame(status_of_size(65537)));
  EXPECT_EQ(host->wait(), 1);
  EXPECT_EQ(next_answer(*host), std::nullopt);
  EXPECT_EQ(app.lines().size(), 1U);
}

TEST(BrowserHostProgram, TheInputEndsCleanlyOnlyBetweenFrames) {
  FakeLineSocket app(FakeLineSocket::reply(std::string(kNoneAnswer)));
  {
    auto host = start(app);
    host->write(frame(R"({"cmd":"status"})"));
    EXPECT_EQ(next_answer(*host), kNoneAnswer);
    host->close_input();
    EXPECT_EQ(host->wait(), 0);
  }
  {
    auto host = start(app);
    host->write(std::string(3, '\x10'));
    host->close_input();
    EXPECT_EQ(host->wait(), 1);
  }
}

TEST(BrowserHostProgram, ClosingTheInputWhileTheAppThinksEndsWithoutAnAnswer) {
  FakeLineSocket app(FakeLineSocket::silence());
  auto host = start(app);
  host->write(frame(R"({"cmd":"status"})"));
  ASSERT_TRUE(app.wait_lines(1));
  host->close_input();
  EXPECT_EQ(host->wait(), 0);
  EXPECT_EQ(next_answer(*host), std::nullopt);
}

TEST(BrowserHostProgram, HostFactsFromTheBrowserAndUnverifiedParentsAreRefused) {
  FakeLineSocket app(FakeLineSocket::reply(std::string(kNoneAnswer)));
  auto host = start(app);
  host->write(frame(R"({"cmd":"fill","owner_window_host":7})"));
  EXPECT_EQ(Json::parse(*next_answer(*host))["message"], "A browser cannot supply host provenance.");
  // This parent is the test, not a verified browser: a command that hands out credentials
  // is left to the browser, and nothing reaches the app.
  host->write(frame(R"({"cmd":"fill","trusted_gesture":true})"));
  const Json refused = Json::parse(*next_answer(*host));
  EXPECT_EQ(refused["code"], "unsupported");
  EXPECT_EQ(refused["message"], "Tovrel cannot verify this browser, so the browser handles this request itself.");
  EXPECT_TRUE(app.lines().empty());
  host->close_input();
  EXPECT_EQ(host->wait(), 0);
}

TEST(BrowserHostProgram, OnlyTheExtensionMayStartIt) {
  FakeLineSocket app(FakeLineSocket::reply(std::string(kNoneAnswer)));
  auto host = start(app, "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/");
  EXPECT_EQ(host->wait(), 2);
  EXPECT_EQ(host->error_output(), "tovrel-browser-host: only the Tovrel browser extension can start this program.\n");
}

}  // namespace
}  // namespace tovrel
