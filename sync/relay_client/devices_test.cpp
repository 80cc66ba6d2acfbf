// Device links against a relay on loopback that answers the link routes as each case says.
#include "sync/relay_client/devices.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/json.hpp"
#include "sync/relay_client/test_sign_in_relay.hpp"
#include "sync/relay_crypto/head.hpp"
#include "sync/work_files.hpp"

namespace tovrel::sync::relay::devices {
namespace {

using testing::kTeam;
namespace plain = testing::plain;

// The secret part of a code is exactly 64 lowercase hex digits.
const std::string kHex(64, 'c');
const std::string kCode = "tovrel_lnk_" + std::string(kTeam) + "_" + kHex;

// Each test sets the answers by request target and then runs the real client calls against them. A
// target without an answer gets a 404, and every request that reaches the handler is noted in
// order, so a test can also prove that nothing was sent.
class DeviceLinks : public ::testing::Test {
 protected:
  DeviceLinks() {
    // Set in the constructor's body, when the mutex and both containers it uses already exist.
    relay_.other = [this](plain::Request& request) {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::string(request.method().as_str()) + " " + request.target());
      // The method is not part of the key, so a GET and a POST to one path get the same answer.
      auto it = answers_.find(request.target());
      if (it == answers_.end()) return testing::answer_with(404, R"({"ok":false,"error":{"code":"not_found"}})");
      return testing::answer_with(it->second.first, it->second.second);
    };
  }
  // A second answer for the same target replaces the first, which lets one test go through several
  // cases.
  void answer(const std::string& target, std::uint16_t status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_[target] = {status, std::move(body)};
  }
  // Returns a copy, so the caller can go through it without holding the lock.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  testing::SignInRelay relay_;
  // Must stay below relay_, because members are built in order and this one needs its url.
  Session session_{relay_.url(), std::string(kTeam), *relay_crypto::DeviceKey::generate(), 4};
  std::mutex mutex_;
  std::map<std::string, std::pair<std::uint16_t, std::string>> answers_;
  std::vector<std::string> seen_;
};

TEST_F(DeviceLinks, ANewCodeIsTakenOnlyInItsExactFormForThisTeamAndLivesAtMostTenMinutes) {
  const auto now = static_cast<std::uint64_t>(unix_now());
  const auto created = [&](const std::string& secret, std::uint64_t expires) {
    // The doubled braces are how fmt writes a single brace.
    answer("/v1/devices/links", 200,
           fmt::format(R"({{"ok":true,"result":{{"secret":"{}","expires_at":{}}}}})", secret, expires));
    return create_link(session_, "https://connect.example");
  };
  auto made = created(kCode, now + 3600);
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_EQ(made->link, relay_.base() + "/link#" + kCode);
  // The relay offered an hour, but 600 seconds is the most. The one extra second allows for the
  // clock moving on between this test's reading and the one in create_link.
  EXPECT_LE(made->expires_at, now + 601);
  // An expiry sooner than the cap is kept as the relay gave it.
  EXPECT_EQ(created(kCode, now + 30)->expires_at, now + 30);

  // In turn: the first letter missing, one digit too many, a capital among the hex digits, another
  // team's id, and a hyphen where the last underscore belongs.
  for (const std::string& bad : {kCode.substr(1), kCode + "c", "tovrel_lnk_" + std::string(kTeam) + "_" +
                                                                    std::string(63, 'c') + "C",
                                 "tovrel_lnk_t_zzzzz23456_" + kHex, "tovrel_lnk_" + std::string(kTeam) + "-" + kHex}) {
    auto refused = created(bad, now + 60);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), SyncError(SyncErrorKind::RelayUnreachable)) << bad;
  }
}

TEST_F(DeviceLinks, ListsRequestsWithWordsOnlyForThisCodeAndKeepsAWrongConfirmationOut) {
  auto key = relay_crypto::DeviceKey::generate();
  auto other = relay_crypto::DeviceKey::generate();
  // The first 33 bytes with a leading 0x02 have the shape of a compressed point, which is valid
  // base64url but not the 65 bytes wanted.
  std::vector<std::uint8_t> compressed(key->public_key().begin(), key->public_key().begin() + 33);
  compressed[0] = 0x02;
  // Expiring at 10000 means issued at 9400, so the first two requests below fall on either side of
  // that second.
  const LinkCode code{SecretText(kCode), "", 10'000};
  json::Json list = json::Json::array({
      {{"id", 1}, {"device_name", "on time"}, {"public_key", key->public_key_b64()}, {"created_at", 9'400}},
      {{"id", 2}, {"device_name", "too early"}, {"public_key", other->public_key_b64()}, {"created_at", 9'399}},
      {{"id", 3}, {"device_name", "padded"}, {"public_key", key->public_key_b64() + "="}},
      {{"id", 4}, {"device_name", "compressed"}, {"public_key", codec::base64url_encode(compressed)}},
  });
  answer("/v1/devices/links", 200, json::Json{{"ok", true}, {"result", list}}.dump());
  auto listed = pending_links(session_, &code);
  ASSERT_TRUE(listed) << listed.error().debug();
  // The padded and the compressed key are left out without failing the list.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].safety, relay_crypto::safety_words(kTeam, codec::as_bytes(kCode), key->public_key()));
  EXPECT_FALSE((*listed)[1].safety);
  EXPECT_EQ(confirm_link(session_, (*listed)[1]).error(), SyncError::relay(RelayRefusal::Conflict));
  // The one request seen is the listing, so the confirmation without words never left this
  // computer.
  EXPECT_EQ(seen().size(), 1u);

  // The relay finds other words: the request is refused once, even when that fails too.
  answer("/v1/devices/links/1/confirm", 409, R"({"ok":false,"error":{"code":"conflict"}})");
  // The refusal is made to fail, to show that its error does not replace the Conflict.
  answer("/v1/devices/links/1/refuse", 500, R"({"ok":false,"error":{"code":"relay_error"}})");
  EXPECT_EQ(confirm_link(session_, (*listed)[0]).error(), SyncError::relay(RelayRefusal::Conflict));
  const auto calls = seen();
  // Exact counts rule out a repeat of either call after its error.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "POST /v1/devices/links/1/confirm"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "POST /v1/devices/links/1/refuse"), 1);
}

TEST_F(DeviceLinks, DeletesOnlyTheVersionItNamesAndAClosedSessionReadsAsLocked) {
  // The 412 stands for a relay whose copy is no longer at the version named.
  answer("/v1/sync", 412, R"({"ok":false,"error":{"code":"precondition_failed"}})");
  EXPECT_EQ(delete_copy(session_, 0).error(), SyncError(SyncErrorKind::PreconditionFailed));
  answer("/v1/devices/7", 409, R"({"ok":false,"error":{"code":"conflict"}})");
  EXPECT_EQ(remove_device(session_, 7).error(), SyncError::relay(RelayRefusal::Conflict));
  // The scripted 409 for this target is still in place, yet the closed session decides the error.
  session_.close();
  EXPECT_EQ(remove_device(session_, 7).error(), SyncError::vault(vault::VaultErrorKind::Locked));
}

}  // namespace
}  // namespace tovrel::sync::relay::devices
