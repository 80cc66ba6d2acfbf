#include "helpers/tool/commands.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/fake_secret_service.hpp"

namespace tovrel::helpers {
namespace {

class StillSession final : public OwnerSessionWatch {
 public:
  bool active() override { return true; }
  bool watch() override { return false; }
  int event_fd() override { return -1; }
  short event_mask() override { return 0; }
  std::vector<std::string> take_events() override { return {}; }
  double idle_seconds() override { return -1; }
};

// Write and clear each raise the count by one, so a number from an earlier write no longer matches
// after either. A first write answers 1, and a clear after it leaves the count at 2.
class MemoryClipboard final : public Clipboard {
 public:
  std::optional<std::uint64_t> write(SecretBytes text, const std::string& o) override {
    text_ = std::move(text);
    owner_ = o;
    return ++count_;
  }
  std::uint64_t change_count() override { return count_; }
  std::optional<std::string> owner() override { return owner_; }
  void clear() override {
    owner_.reset();
    text_.clear();
    ++count_;
  }
  std::string text() const { return std::string(text_.view()); }
  void someone_else_copies() {
    owner_.reset();
    ++count_;
  }

 private:
  SecretBytes text_;
  std::optional<std::string> owner_;
  std::uint64_t count_ = 0;
};

class Commands : public ::testing::Test {
 protected:
  HelperResult<Json> run(const std::string& line) {
    auto request = Request::parse(line);
    if (!request) return std::unexpected(request.error());
    return commands.handle(*request);
  }
  // Gives "(ok)" on success, so an expected refusal that did not come shows up as a readable
  // mismatch.
  std::string message(const std::string& line) {
    auto r = run(line);
    return r ? std::string("(ok)") : r.error().message;
  }

  tovrel::testing::FakeSecretService store;
  StillSession session;
  MemoryClipboard clipboard;
  // Holds references to the three members above, so it must stay declared after them: members are
  // built in this order and destroyed in reverse.
  HelperCommands commands{store, session, clipboard};
};

TEST_F(Commands, PoliciesDefaultWhenNothingIsStoredAndKeepTheirOwnLists) {
  EXPECT_EQ((*run(R"({"cmd":"owner_policy_read"})"))["policy"], "every_time");
  EXPECT_EQ((*run(R"({"cmd":"auto_lock_read"})"))["policy"], "never");
  EXPECT_EQ((*run(R"({"cmd":"browser_trust_read"})"))["profiles"], "[]");

  EXPECT_EQ((*run(R"({"cmd":"owner_policy_write","policy":"15m"})"))["policy"], "15m");
  EXPECT_EQ((*run(R"({"cmd":"auto_lock_write","policy":"4h"})"))["policy"], "4h");
  // The two lists differ: "4h" was just accepted for auto-lock but is refused here. The read at
  // the end still gives "15m", so a refused write leaves the stored value as it was.
  EXPECT_EQ(message(R"({"cmd":"owner_policy_write","policy":"4h"})"), "Unknown owner-check frequency.");
  EXPECT_EQ(message(R"({"cmd":"auto_lock_write","policy":"until_lock"})"), "Unknown auto-lock frequency.");
  EXPECT_EQ(message(R"({"cmd":"owner_policy_write","policy":5})"), "The field \"policy\" must be a string.");
  EXPECT_EQ((*run(R"({"cmd":"owner_policy_read"})"))["policy"], "15m");
}

TEST_F(Commands, AStoredRecordThatFailsItsChecksIsNeverPassedOn) {
  const std::string key = "com.ostrun.tovrel.owner-policy|frequency-v1";
  // Written straight into the store, past the write command's own check. "1m" is a valid policy,
  // so it is version 2 that gets this record refused; the next one has the right version but a
  // policy that is no owner-check value.
  store.items[key] = R"({"version":2,"policy":"1m"})";
  EXPECT_EQ(message(R"({"cmd":"owner_policy_read"})"), "The owner-check setting cannot be verified.");
  store.items[key] = R"({"version":1,"policy":"never"})";
  EXPECT_EQ(message(R"({"cmd":"owner_policy_read"})"), "The owner-check setting cannot be verified.");
  store.items[key] = R"({"policy":"1m","version":1,"more":true})";
  EXPECT_EQ((*run(R"({"cmd":"owner_policy_read"})"))["policy"], "1m");
}

TEST_F(Commands, TheTrustListIsKeptByteForByteWithinItsBounds) {
  std::string list = "[";
  for (int i = 0; i < 32; ++i) list += std::string(i ? "," : "") + "{\"p\":\"Default/x\"}";
  list += "]";
  auto written = run(Json{{"cmd", "browser_trust_write"}, {"profiles", list}}.dump());
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["profiles"], list);
  // Swaps the closing bracket for a 33rd entry, one over kMaxTrustProfiles. The list is 32 entries
  // of 17 bytes, 31 commas and two brackets, 577 bytes in all, so this one is refused for its
  // count and not its size.
  const std::string too_many = list.substr(0, list.size() - 1) + ",{}]";
  // The last value is 32,768 letters plus 10 bytes of JSON around them, so it passes
  // kMaxTrustListBytes with a single profile.
  for (const std::string& bad : {too_many, std::string("[1]"), std::string("{}"),
                                 "[{\"a\":\"" + std::string(32'768, 'x') + "\"}]"})
    EXPECT_EQ(message(Json{{"cmd", "browser_trust_write"}, {"profiles", bad}}.dump()), "Invalid browser trust list.");
  EXPECT_EQ(message(R"({"cmd":"browser_trust_write","profiles":[]})"), "The field \"profiles\" must be a string.");
}

TEST_F(Commands, WithoutAKeyStoreEveryKeychainCommandSaysSo) {
  store.group.reset();
  // The keychain_store line shows the order of the checks: without an access group it gets
  // keychain_unavailable, while with a group present the same command gets not_available.
  for (const char* line : {R"({"cmd":"owner_policy_read"})", R"({"cmd":"auto_lock_write","policy":"1h"})",
                           R"({"cmd":"browser_trust_read"})", R"({"cmd":"keychain_exists","account":"v"})",
                           R"({"cmd":"keychain_delete","account":"v"})",
                           R"({"cmd":"keychain_store","account":"v","secret_b64":"AAAA"})"}) {
    auto r = run(line);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error().code, ErrorCode::keychain_unavailable) << line;
  }
  EXPECT_TRUE((*run(R"({"cmd":"ping"})"))["keychain_access_group"].is_null());
}

TEST_F(Commands, TheUnlockKeyIsNeverStoredWithoutTouchIdAndItsAbsenceIsNoError) {
  auto stored = run(R"({"cmd":"keychain_store","account":"v1","secret_b64":"c2VjcmV0"})");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().code, ErrorCode::not_available);
  EXPECT_TRUE(store.items.empty());
  EXPECT_EQ(*run(R"({"cmd":"keychain_exists","account":"v1"})"), (Json{{"exists", false}, {"biometry_changed", false}}));
  EXPECT_EQ((*run(R"({"cmd":"keychain_delete","account":"v1"})"))["deleted"], false);
  EXPECT_EQ(message(R"({"cmd":"keychain_read","account":"v1","reason":"unlock"})"),
            "No Tovrel unlock key is in the keychain.");
  store.fail_status = -50;
  EXPECT_EQ(message(R"({"cmd":"owner_policy_write","policy":"1m"})"),
            "The keychain save owner policy failed with status -50: the store said no.");
}

TEST_F(Commands, TheClipboardIsClearedOnlyWhileItHoldsTheSameOwnersCopy) {
  auto written = run(R"({"cmd":"clipboard_write","secret_b64":"aHVudGVyMg==","owner":"copy-1"})");
  ASSERT_TRUE(written);
  EXPECT_EQ(clipboard.text(), "hunter2");
  const auto count = (*written)["change_count"].get<std::uint64_t>();
  // A clear that does not match still answers with success; the text check after it is what shows
  // that nothing was removed.
  EXPECT_TRUE(run(R"({"cmd":"clipboard_clear","owner":"copy-2"})"));
  EXPECT_EQ(clipboard.text(), "hunter2");
  EXPECT_TRUE(run(Json{{"cmd", "clipboard_clear"}, {"owner", "copy-1"}, {"change_count", count + 1}}.dump()));
  EXPECT_EQ(clipboard.text(), "hunter2");
  EXPECT_TRUE(run(Json{{"cmd", "clipboard_clear"}, {"owner", "copy-1"}, {"change_count", count}}.dump()));
  EXPECT_EQ(clipboard.text(), "");

  ASSERT_TRUE(run(R"({"cmd":"clipboard_write","secret_b64":"aHVudGVyMg==","owner":"copy-3"})"));
  clipboard.someone_else_copies();
  EXPECT_TRUE(run(R"({"cmd":"clipboard_clear","owner":"copy-3"})"));
  for (const char* bad : {R"({"cmd":"clipboard_write","secret_b64":"/w==","owner":"o"})",
                          R"({"cmd":"clipboard_write","secret_b64":"a b","owner":"o"})"})
    EXPECT_EQ(message(bad), "The clipboard value is invalid.");
  for (const char* bad : {R"({"cmd":"clipboard_clear","owner":"o","change_count":-1})",
                          R"({"cmd":"clipboard_clear","owner":"o","change_count":1.5})"})
    EXPECT_EQ(message(bad), "The clipboard identity is invalid.");
}

}  // namespace
}  // namespace tovrel::helpers
