/*
 * Checks the helper client end to end against fake helper programs, and its base64 codec and ping
 * parser directly. A FakeHelpers object supplies paths for the client to start; a test first
 * scripts what the program there does (answer, hang or linger), then makes a call and looks at the
 * error, the request lines received or the process ids recorded. The process tests also demand
 * that the child is gone once the call has returned. Timing tests run on the real clock, so their
 * bounds leave slack.
 */
#include "native/native_helper.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "native/base64.hpp"
#include "native/native_test_support.hpp"

namespace tovrel::native {
namespace {

using namespace std::chrono_literals;
using testing::FakeHelpers;

}  // namespace

// Signal 0 delivers nothing and only tests whether the process can be signalled. A killed child
// that nobody has waited for still counts as existing, so false for a child of this process means
// it was reaped, not just killed. The unnamed namespace is closed around this definition because a
// member of testing can't be defined inside it.
bool testing::alive(pid_t pid) { return ::kill(pid, 0) == 0; }

namespace {

TEST(Base64, TheStandardFormTakesAnyUnusedBits) {
  const std::vector<std::uint8_t> one = {0x41};
  // 0x41 is 01000001: the first six bits, 010000, give Q, and the remaining 01 padded with four
  // zeros gives Q again. In "QR==" below, R is 010001, so its last four bits, 0001, are dropped
  // and the same byte results.
  EXPECT_EQ(base64::encode(one), "QQ==");
  // "QR==" has non-zero unused bits, which other writers produce.
  EXPECT_EQ(base64::decode("QR=="), one);
  // Five characters are no whole number of four-character groups; the next text has a valid length
  // but padding before its end.
  EXPECT_EQ(base64::decode("QQ==="), std::nullopt);
  EXPECT_EQ(base64::decode("Q=Q=QQ=="), std::nullopt);
  // Empty text is valid and gives zero bytes, which callers must tell apart from the nullopt of a
  // malformed text.
  EXPECT_EQ(base64::decode(""), std::vector<std::uint8_t>{});
}

TEST(NativeHelper, HelpersLieBesideTheProgramAndInTheHelpersFolder) {
  const auto h = NativeHelper::for_executable("/opt/T.app/Contents/MacOS/tovrel");
  EXPECT_EQ(h.helper, "/opt/T.app/Contents/MacOS/tovrel-helper");
  EXPECT_EQ(h.keychain_helper, "/opt/T.app/Contents/Helpers/TovrelKeychain.app/Contents/MacOS/TovrelKeychain");
  EXPECT_EQ(h.notifier, "/opt/T.app/Contents/Helpers/TovrelNotify.app/Contents/MacOS/TovrelNotify");
  EXPECT_EQ(h.quick_timeout, 10s);
  EXPECT_EQ(h.notify_timeout, 40s);
  EXPECT_EQ(h.long_timeout, 180s);
}

TEST(NativeHelper, AnswersBecomeTheirProtocolErrors) {
  struct Case {
    std::string output;
    std::string display;
  };
  // Exactly the limit; the last case adds one more byte before the newline, making 65537, so it
  // must fail on length.
  const std::string big(kMaxAnswerBytes, 'x');
  const std::vector<Case> cases = {
      {"", "the native helper broke the protocol: the helper exited without a complete response"},
      {"[1]\n", "the native helper broke the protocol: the response is not a JSON object"},
      {"{\"ok\":\"yes\"}\n", "the native helper broke the protocol: the response has no ok flag"},
      {"{\"ok\":false}\n", "the native helper broke the protocol: an error has no code"},
      {"{\"ok\":false,\"error\":\"nope\"}\n", "the native helper broke the protocol: unknown error code \"nope\""},
      {"{\"ok\":false,\"error\":\"cancelled\"}\n", "cancelled: "},
      {"{\"ok\":false,\"error\":\"not_found\",\"message\":\"No item.\"}\n", "not_found: No item."},
      {big + "x\n", "the native helper broke the protocol: the response is too long"},
  };
  FakeHelpers fake;
  // Each round rescripts the same fake program. Failures print the index rather than the output,
  // which can run to 64 KiB.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    FakeHelpers::answer(fake.helpers().helper, cases[i].output);
    auto answer = NativeHelper::call_with(fake.helpers().helper, request("ping"), 5s, nullptr);
    ASSERT_FALSE(answer) << i;
    EXPECT_EQ(answer.error().display(), cases[i].display) << i;
  }
  // Without its newline a complete object is still incomplete.
  FakeHelpers::answer(fake.helpers().helper, "{\"ok\":true}");
  auto open = NativeHelper::call_with(fake.helpers().helper, request("ping"), 5s, nullptr);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text, "the helper exited without a complete response");
  // Exactly the limit plus its newline is accepted as a line (and then read as JSON).
  const std::string padded = "{\"ok\":true,\"p\":\"" + std::string(kMaxAnswerBytes - 18, 'a') + "\"}";
  ASSERT_EQ(padded.size(), kMaxAnswerBytes);
  FakeHelpers::answer(fake.helpers().helper, padded + "\n");
  EXPECT_TRUE(NativeHelper::call_with(fake.helpers().helper, request("ping"), 5s, nullptr));
}

TEST(NativeHelper, RequestLineIsCompactWithKeysInByteOrder) {
  FakeHelpers fake;
  FakeHelpers::answer(fake.helpers().keychain_helper, "{\"ok\":true}\n");
  auto secret = KeychainSecret::make(SecretBytes(std::string_view("hi")));
  ASSERT_TRUE(secret);
  ASSERT_TRUE(fake.helpers().keychain_store("vault.main", *secret));
  // The keys must come out as account, cmd, secret_b64, without spaces. The request is looked up
  // at the key store helper, so sending it to another program would fail here too.
  EXPECT_EQ(FakeHelpers::requests(fake.helpers().keychain_helper),
            std::vector<std::string>{R"({"account":"vault.main","cmd":"keychain_store","secret_b64":"aGk="})"});
}

TEST(NativeHelper, MissingHelperStartsNothing) {
  auto h = NativeHelper::for_executable("/nonexistent/Contents/MacOS/tovrel");
  auto info = h.ping();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, NativeError::Kind::HelperMissing);
  EXPECT_EQ(info.error().display(), "the native helper is missing at /nonexistent/Contents/MacOS/tovrel-helper");
}

TEST(NativeHelper, SilentHelperTimesOutAndIsReaped) {
  FakeHelpers fake;
  // Shortened so the test needn't wait out the 10 s default; the error must carry this configured
  // value.
  fake.helpers().quick_timeout = 300ms;
  FakeHelpers::hang(fake.helpers().helper);
  auto info = fake.helpers().ping();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, NativeError::Kind::TimedOut);
  EXPECT_EQ(info.error().timeout, 300ms);
  const auto pids = FakeHelpers::pids(fake.helpers().helper);
  // Guards the index below and shows that the call started just one child.
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_FALSE(testing::alive(pids[0]));
  EXPECT_EQ(NativeError::timed_out(10s).display(), "the native helper did not answer within 10 s");
}

TEST(NativeHelper, HelperThatStaysAfterAnsweringIsKilledAfterTheGrace) {
  FakeHelpers fake;
  FakeHelpers::answer(fake.helpers().helper,
                      R"({"ok":true,"protocol":1,"helper_version":"0.1.0","bundle_id":null,"biometry":"not_available"})"
                      "\n");
  FakeHelpers::linger(fake.helpers().helper);
  const auto start = std::chrono::steady_clock::now();
  auto info = fake.helpers().ping();
  const auto spent = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->biometry.state, BiometryState::Unavailable);
  EXPECT_EQ(info->biometry.why, HelperErrorCode::NotAvailable);
  EXPECT_EQ(info->bundle_id, std::nullopt);
  // The grace is 2000 ms; the bound sits 100 ms lower to allow for timing slack. The answer still
  // counts as a success although the child had to be killed.
  EXPECT_GE(spent, 1900ms);
  EXPECT_FALSE(testing::alive(FakeHelpers::pids(fake.helpers().helper).at(0)));
}

TEST(NativeHelper, CancelEndsThePresenceCheckAtOnce) {
  FakeHelpers fake;
  FakeHelpers::hang(fake.helpers().helper);
  AuthCancel cancel;
  std::thread canceller([&] {
    // Gives the call time to start its child, so that the cancel arrives while it waits for the
    // answer.
    std::this_thread::sleep_for(300ms);
    cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = fake.helpers().authenticate_with("Unlock the vault", "Tovrel", &cancel);
  // Must come before any ASSERT: a failed one returns from the test, and destroying a thread that
  // is still joinable ends the whole program.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, NativeError::Kind::CallCancelled);
  EXPECT_FALSE(testing::alive(FakeHelpers::pids(fake.helpers().helper).at(0)));

  // A cancelled handle starts no further process.
  auto again = fake.helpers().authenticate_with("Unlock the vault", std::nullopt, &cancel);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, NativeError::Kind::CallCancelled);
  // Still only the process id of the first call, so the second was refused before a child was
  // started.
  EXPECT_EQ(FakeHelpers::pids(fake.helpers().helper).size(), 1u);
}

// Feeds parse_info directly, with no child process. Each rejected answer has a single fault, so
// its message shows which check caught it; 1.0 fails because the protocol must be written as an
// integer.
TEST(NativeHelper, PingAnswersAreReadStrictly) {
  struct Case {
    std::string answer;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"ok":true,"protocol":2,"helper_version":"x","biometry":"available"})",
       "the helper speaks protocol 2, the app speaks 1"},
      {R"({"ok":true,"protocol":1.0,"helper_version":"x","biometry":"available"})", "ping has no protocol number"},
      {R"({"ok":true,"protocol":1,"helper_version":"x","biometry":"maybe"})", "unknown biometry state \"maybe\""},
      {R"({"ok":true,"protocol":1,"helper_version":"x","biometry":"available","bundle_id":5})",
       "bundle_id is not a string or null"},
      {R"({"ok":true,"protocol":1,"biometry":"available"})", "the response has no string helper_version"},
      {R"({"ok":true,"protocol":1,"helper_version":"x","biometry":"available","bundle_id":"b"})", ""},
  };
  for (const auto& c : cases) {
    auto answer = json::parse_strict(c.answer);
    ASSERT_TRUE(answer);
    auto info = parse_info(*answer);
    if (c.error.empty()) {
      ASSERT_TRUE(info) << c.answer;
      EXPECT_EQ(info->bundle_id, "b");
    } else {
      ASSERT_FALSE(info) << c.answer;
      // Compares the bare text, without the prefix that display() puts before it.
      EXPECT_EQ(info.error().text, c.error);
    }
  }
}

}  // namespace
}  // namespace tovrel::native
