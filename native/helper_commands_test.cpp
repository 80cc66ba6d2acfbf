/*
 * Drives the helper commands against scripted helper programs. Each test builds its own
 * FakeHelpers, sets the line a program will answer, calls commands and checks the typed result or
 * the exact error text. An answer stays in force until the next one replaces it, so several tests
 * make two calls on one answer. The recorded requests and process ids show what was really sent,
 * or that nothing was.
 */
#include <gtest/gtest.h>

#include "native/native_helper.hpp"
#include "native/native_test_support.hpp"

namespace tovrel::native {
namespace {

using testing::FakeHelpers;

// Only the port is the caller's choice; the other fields are fixed, so two identities built here
// differ in the port at most.
InstanceIdentity identity(std::string port) {
  return {"com.google.Chrome", "EQHXZ8M8AV", "/home/o/.config/google-chrome", std::move(port),
          {"remote-debugging-port"}};
}

TEST(HelperCommands, BadArgumentsAreRefusedBeforeAnyProcessStarts) {
  FakeHelpers fake;
  const auto& h = fake.helpers();
  const std::string account_rule = "the account must have 1 to 64 characters from A-Z, a-z, 0-9, '.', '_', '-'";
  // One case for each way to break the rule: 65 characters is one too many, the empty name is one
  // too few, and the slash and the space are outside the permitted set.
  for (const std::string& account : {std::string(65, 'a'), std::string(), std::string("a/b"), std::string("a b")}) {
    auto r = h.keychain_delete(account);
    ASSERT_FALSE(r) << account;
    EXPECT_EQ(r.error().display(), "invalid argument: " + account_rule);
  }
  // Three spaces are refused although the text is not empty, so length alone does not make it
  // acceptable.
  EXPECT_FALSE(h.authenticate_with("   ", std::nullopt, nullptr));
  EXPECT_FALSE(h.authenticate_with(std::string(201, 'r'), std::nullopt, nullptr));
  // The title has only 9 characters, so it is the newline, a control character, that fails it and
  // not the length.
  auto titled = h.authenticate_with("Unlock", "two\nlines", nullptr);
  ASSERT_FALSE(titled);
  EXPECT_EQ(titled.error().kind, NativeError::Kind::Protocol);
  EXPECT_EQ(titled.error().text, "title must have 1 to 60 characters and no control characters");
  // The three paths fail in different ways: no leading slash, a control character, and a length of
  // 1025 bytes including the slash.
  EXPECT_FALSE(h.ubiquity_status("relative/path", false));
  EXPECT_FALSE(h.ubiquity_status("/\t", false));
  EXPECT_FALSE(h.ubiquity_status("/" + std::string(1024, 'a'), false));
  // A single identity like this one is accepted, as the trust list test shows by getting as far as
  // the readback, so it is the list of 33 that is refused here.
  const std::vector<InstanceIdentity> too_many(33, identity("9222"));
  auto written = h.browser_trust_write(too_many);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "invalid browser identity");
  // No process id was recorded for either program, which shows that the checks above ran before a
  // start and not on the helper's answer.
  EXPECT_TRUE(FakeHelpers::pids(h.helper).empty());
  EXPECT_TRUE(FakeHelpers::pids(h.keychain_helper).empty());

  // The limits themselves pass the checks and reach the helper.
  FakeHelpers::answer(h.keychain_helper, R"({"ok":true,"deleted":true})" "\n");
  EXPECT_EQ(h.keychain_delete(std::string(64, 'a')), true);
}

TEST(HelperCommands, KeyStoreReadsTakeTheSecretsStrictly) {
  FakeHelpers fake;
  const auto& h = fake.helpers();
  const auto& k = h.keychain_helper;
  // The asterisk is outside the base64 alphabet, so decoding itself fails, before any length can
  // be checked.
  FakeHelpers::answer(k, R"({"ok":true,"secret_b64":"*"})" "\n");
  auto bad = h.keychain_read_with_also("main", "Unlock", std::nullopt, "also");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "keychain_read returned invalid base64");

  // 5464 characters are 1366 groups of four, and each group gives three bytes. The text is valid
  // base64 without padding, so only the length check can refuse it.
  const std::string long_secret = std::string(R"({"ok":true,"secret_b64":")") +
                                  std::string(5464, 'A') + "\"}\n";  // 4098 bytes
  FakeHelpers::answer(k, long_secret);
  auto too_long = h.keychain_read_with_also("main", "Unlock", std::nullopt, "also");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text, "keychain_read returned a bad length");

  // The status of the second item does not make up for a missing main secret: the whole read
  // fails.
  FakeHelpers::answer(k, R"({"ok":true,"also_status":"read"})" "\n");
  auto missing = h.keychain_read_with_also("main", "Unlock", std::nullopt, "also");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "keychain_read has no secret_b64");

  // The status says "read" but no second secret came with it. The main secret, "hi" in base64, is
  // still returned, and only the second item is marked unavailable.
  FakeHelpers::answer(k, R"({"ok":true,"secret_b64":"aGk=","also_status":"read"})" "\n");
  auto half = h.keychain_read_with_also("main", "Unlock", std::nullopt, "also");
  ASSERT_TRUE(half);
  EXPECT_TRUE(half->first.bytes().equals(std::string_view("hi")));
  EXPECT_EQ(half->second.kind, AlsoItem::Kind::Unavailable);

  FakeHelpers::answer(k, R"({"ok":true,"secret_b64":"aGk=","also_status":"read","also_secret_b64":"eW8="})" "\n");
  auto both = h.keychain_read_with_also("main", "Unlock", std::nullopt, "also");
  ASSERT_TRUE(both);
  // The kind is asserted before the secret is dereferenced, so a wrong kind ends the test here.
  ASSERT_EQ(both->second.kind, AlsoItem::Kind::Read);
  EXPECT_TRUE(both->second.secret->bytes().equals(std::string_view("yo")));
}

TEST(HelperCommands, PoliciesMustComeBackAsSent) {
  FakeHelpers fake;
  const auto& h = fake.helpers();
  // The helper says ok but reports 1h after 4h was sent. The write compares the two and fails,
  // although the request did go out as the recorded line shows.
  FakeHelpers::answer(h.keychain_helper, R"({"ok":true,"policy":"1h"})" "\n");
  auto written = h.auto_lock_write(LockPolicy::FourHours);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "owner policy readback failed");
  EXPECT_EQ(FakeHelpers::requests(h.keychain_helper).back(), R"({"cmd":"auto_lock_write","policy":"4h"})");
  // The same answer is a good one for a read, which has no sent value to compare with.
  EXPECT_EQ(h.auto_lock_read(), LockPolicy::OneHour);
  // "2h" is well formed but not one of the five policy texts, so the read fails and does not fall
  // back to a default.
  FakeHelpers::answer(h.keychain_helper, R"({"ok":true,"policy":"2h"})" "\n");
  auto unknown = h.auto_lock_read();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "unknown owner-check policy");
  FakeHelpers::answer(h.keychain_helper, R"({"ok":true,"policy":"5m"})" "\n");
  EXPECT_EQ(h.owner_policy_read(), OwnerFrequency::FiveMinutes);
  EXPECT_TRUE(h.owner_policy_write(OwnerFrequency::FiveMinutes));
}

TEST(HelperCommands, TrustListTravelsAsOneJsonTextAndIsReadBack) {
  FakeHelpers fake;
  const auto& h = fake.helpers();
  // The list is a JSON string holding "[]", not a JSON array, in the request as well as in the
  // answer.
  FakeHelpers::answer(h.keychain_helper, R"({"ok":true,"profiles":"[]"})" "\n");
  EXPECT_TRUE(h.browser_trust_write({}));
  EXPECT_EQ(FakeHelpers::requests(h.keychain_helper).back(), R"({"cmd":"browser_trust_write","profiles":"[]"})");
  auto empty = h.browser_trust_read();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // One identity is sent and an empty list comes back, so the readback differs even though the
  // helper answered ok.
  FakeHelpers::answer(h.keychain_helper, R"({"ok":true,"profiles":"[]"})" "\n");
  auto mismatch = h.browser_trust_write({identity("9222")});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text, "browser trust readback failed");

  // The inner text is valid JSON, but its bundle_id is a number where an identity holds a string.
  FakeHelpers::answer(h.keychain_helper, R"({"ok":true,"profiles":"[{\"bundle_id\":1}]"})" "\n");
  auto unreadable = h.browser_trust_read();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text, "invalid browser trust store");
}

TEST(HelperCommands, FailedClipboardWriteIsFollowedByAClearForItsOwner) {
  FakeHelpers fake;
  const auto& h = fake.helpers();
  FakeHelpers::answer(h.helper, R"({"ok":true})" "\n");
  // The value has exactly the permitted size, so the failure comes from the answer, which says ok
  // and nothing more.
  const std::vector<std::uint8_t> value(NativeHelper::kMaxClipboardBytes, 'v');
  auto written = h.clipboard_write(value);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "clipboard write has no identity");
  const auto requests = FakeHelpers::requests(h.helper);
  // The second request is the clear, sent by clipboard_write itself before it returned its error.
  ASSERT_EQ(requests.size(), 2u);
  auto first = json::parse_strict(requests[0]);
  auto clear = json::parse_strict(requests[1]);
  ASSERT_TRUE(first && clear);
  EXPECT_EQ((*clear)["cmd"], "clipboard_clear");
  // The clear names the same owner as the failed write, which ties it to that write's value.
  EXPECT_EQ((*clear)["owner"], (*first)["owner"]);
  EXPECT_EQ(clear->size(), 2u);  // no change count
  EXPECT_EQ((*first)["owner"].get<std::string>().size(), 32u);

  const std::vector<std::uint8_t> too_big(NativeHelper::kMaxClipboardBytes + 1, 'v');
  auto refused = h.clipboard_write(too_big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "clipboard value is too large");
  // The count is still two: a value one byte over the limit causes neither a write nor a clear.
  EXPECT_EQ(FakeHelpers::requests(h.helper).size(), 2u);
}

TEST(HelperCommands, UbiquityStatusReadsOnlyWhatTheStateNeeds) {
  FakeHelpers fake;
  const auto& h = fake.helpers();
  // The other fields are absent and the call still succeeds, since a file that is not ubiquitous
  // needs none of them.
  FakeHelpers::answer(h.helper, R"({"ok":true,"ubiquitous":false})" "\n");
  auto plain = h.ubiquity_status("/home/o/vault.db", false);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->ubiquitous);
  // An unfamiliar status text becomes Unknown and is no error, and the flags beside it are still
  // read.
  FakeHelpers::answer(h.helper,
                      R"({"ok":true,"ubiquitous":true,"status":"odd","downloading":true,"download_error":false,)"
                      R"("download_requested":true})" "\n");
  auto cloud = h.ubiquity_status("/home/o/vault.db", true);
  ASSERT_TRUE(cloud);
  EXPECT_EQ(cloud->status, UbiquityStatus::Status::Unknown);
  EXPECT_TRUE(cloud->downloading);
  EXPECT_TRUE(cloud->download_requested);
}

}  // namespace
}  // namespace tovrel::native
