// The sign-in session against a relay on loopback that plays the two sign-in routes and the
// device list, counting what reaches it.
#include "sync/relay_client/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/codec.hpp"
#include "sync/relay_client/errors.hpp"
#include "sync/relay_client/test_sign_in_relay.hpp"
#include "sync/work_files.hpp"

namespace tovrel::sync::relay {
namespace {

using testing::kTeam;
using testing::SignInRelay;

class SignIn : public ::testing::Test {
 protected:
  std::shared_ptr<Session> session(std::optional<std::uint64_t> device = std::nullopt) {
    return std::make_shared<Session>(relay_.url(), std::string(kTeam), *relay_crypto::DeviceKey::generate(), device);
  }
  SignInRelay relay_;
};

SyncError error_of(const ApiResult<SecretText>& result) { return sync_error(result.error()); }

TEST_F(SignIn, ThreadsSigningInAtOnceShareOneSignInAndItsToken) {
  auto shared = session();
  std::vector<std::string> tokens(6);
  std::vector<std::thread> threads;
  for (auto& token : tokens) {
    threads.emplace_back([&] {
      auto got = shared->bearer_until();
      token = got ? std::string(got->view()) : "failed";
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(relay_.challenges, 1);
  EXPECT_EQ(relay_.tokens, 1);
  for (const auto& token : tokens) EXPECT_EQ(token, "tovrel_acc_" + std::string(kTeam) + "_0123abcd");
  EXPECT_EQ(shared->device_id(), 4u);
}

TEST_F(SignIn, ARefusedSignInHoldsEveryThreadBackWithoutAnotherRequest) {
  relay_.refuse_challenge = true;
  auto removal = std::make_shared<Removal>();
  auto first = std::make_shared<Session>(relay_.url(), std::string(kTeam), *relay_crypto::DeviceKey::generate(),
                                         std::nullopt, removal);
  auto second = std::make_shared<Session>(relay_.url(), std::string(kTeam), *relay_crypto::DeviceKey::generate(),
                                          std::nullopt, removal);
  std::vector<SyncError> errors(8, SyncErrorKind::Io);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    threads.emplace_back([&, i] { errors[i] = error_of((i % 2 == 0 ? first : second)->bearer_until()); });
  }
  for (auto& t : threads) t.join();
  // One session's threads wait for its one sign-in; the other's meet the shared hold-off
  // unless it signs in before the first refusal lands. Never more than one each.
  EXPECT_LE(relay_.challenges, 2);
  for (auto error : errors) EXPECT_EQ(error, SyncError(SyncErrorKind::RemovedFromRelay));

  const int asked = relay_.challenges;
  EXPECT_EQ(error_of(first->bearer_until()), SyncError(SyncErrorKind::RemovedFromRelay));
  EXPECT_EQ(relay_.challenges, asked);
  relay_.refuse_challenge = false;
  first->ask_again();
  EXPECT_TRUE(second->bearer_until());
  EXPECT_FALSE(removal->until());
}

TEST_F(SignIn, RefusesAnswersThatDoNotFitThisTeamOrDevice) {
  const struct {
    const char* what;
    std::string origin_suffix;
    std::string team;
    std::uint64_t device;
    std::optional<std::uint64_t> known;
    std::optional<SyncError> error;  // none: signed in
  } cases[] = {
      {"origin with a trailing slash", "//", std::string(kTeam), 4, std::nullopt, std::nullopt},
      {"another origin", ":1", std::string(kTeam), 4, std::nullopt, SyncErrorKind::OriginMismatch},
      {"another team", "", "t_zzzzz23456", 4, std::nullopt, SyncErrorKind::RelayUnreachable},
      {"device zero", "", std::string(kTeam), 0, std::nullopt, SyncErrorKind::RelayUnreachable},
      {"another device", "", std::string(kTeam), 5, 4, SyncErrorKind::WrongVault},
  };
  for (const auto& c : cases) {
    relay_.origin = relay_.base() + c.origin_suffix;
    relay_.team = c.team;
    relay_.device = c.device;
    auto got = session(c.known)->bearer_until();
    if (!c.error) {
      EXPECT_TRUE(got) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(error_of(got), *c.error) << c.what;
    }
  }
}

TEST_F(SignIn, KeepsATokenAtMost900SecondsAndRenewsItInsideTheLastMinute) {
  auto shared = session();
  ASSERT_TRUE(shared->bearer_until());
  ASSERT_TRUE(shared->bearer_until(std::nullopt, Clock::now() + std::chrono::seconds(800)));
  EXPECT_EQ(relay_.tokens, 1);
  // The relay granted days; this computer keeps 900 s, so a need beyond that signs in again.
  ASSERT_TRUE(shared->bearer_until(std::nullopt, Clock::now() + std::chrono::seconds(901)));
  EXPECT_EQ(relay_.tokens, 2);

  relay_.expires_at = static_cast<std::uint64_t>(unix_now()) + 59;
  shared->drop_token();
  ASSERT_TRUE(shared->bearer_until());
  ASSERT_TRUE(shared->bearer_until());
  EXPECT_EQ(relay_.tokens, 4);
}

TEST_F(SignIn, ADeviceListCallTriesOnceMoreAfterA401AndASecond401HoldsOff) {
  auto shared = session();
  relay_.lists_refused = 1;
  auto listed = shared->devices(false);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].current);
  EXPECT_EQ(relay_.tokens, 2);
  ASSERT_TRUE(shared->devices(false));
  EXPECT_EQ(relay_.lists, 2);

  relay_.lists_refused = 2;
  EXPECT_EQ(sync_error(shared->devices(true).error()), SyncError(SyncErrorKind::RemovedFromRelay));
  EXPECT_TRUE(shared->removal()->holds());
  EXPECT_EQ(error_of(shared->bearer_until()), SyncError(SyncErrorKind::RemovedFromRelay));

  shared->close();
  shared->ask_again();
  EXPECT_EQ(error_of(shared->bearer_until()), SyncError::vault(vault::VaultErrorKind::Locked));
}

// A removed device calls the relay no more for a while: it keeps no connection for the relay
// to close under it, whether the sign-in or a later call was refused.
TEST(SignInHoldOff, ClosesTheConnectionsTheSessionKept) {
  for (const bool at_sign_in : {true, false}) {
    SCOPED_TRACE(at_sign_in ? "a refused sign-in" : "a refused device list");
    SignInRelay relay(SignInRelay::keeping());
    auto shared = std::make_shared<Session>(relay.url(), std::string(kTeam), *relay_crypto::DeviceKey::generate(),
                                            std::nullopt);
    ASSERT_TRUE(shared->devices(true));
    shared->drop_token();
    if (at_sign_in) relay.refuse_challenge = true;
    else relay.lists_refused = 2;
    ASSERT_EQ(sync_error(shared->devices(true).error()), SyncError(SyncErrorKind::RemovedFromRelay));
    EXPECT_EQ(relay.connections(), 1u) << "the calls before the refusal shared one connection";
    EXPECT_FALSE(shared->kept()->take(relay.url())) << "the session still keeps a connection to the relay";
  }
}

// The hold-off leaves no kept connection anywhere it holds back: neither in another session
// that shares it (the vault's other sign-ins), nor one that a call in flight when it began
// would put back on its way out.
TEST(SignInHoldOff, LeavesNoKeptConnectionInAnySessionItHoldsBack) {
  for (const bool in_flight : {false, true}) {
    SCOPED_TRACE(in_flight ? "a call that ends after the hold-off began" : "another session of the same hold-off");
    SignInRelay relay(SignInRelay::keeping());
    auto removal = std::make_shared<Removal>();
    const auto session_of = [&] {
      return std::make_shared<Session>(relay.url(), std::string(kTeam), *relay_crypto::DeviceKey::generate(),
                                       std::nullopt, removal);
    };
    auto idle = session_of();
    ASSERT_TRUE(idle->devices(true));
    if (in_flight) {
      // Another thread's call is refused while this one waits for its answer.
      auto listed = idle->authed<std::vector<DeviceView>>([&](const SecretText& token) {
        removal->hold_off();
        relay_http::Request request;
        request.method = "GET";
        request.path = "/v1/devices";
        request.token = &token;
        return call<std::vector<DeviceView>>(relay.url(), request, idle->kept());
      });
      ASSERT_TRUE(listed);
    } else {
      auto refused = session_of();
      relay.lists_refused = 2;
      ASSERT_EQ(sync_error(refused->devices(true).error()), SyncError(SyncErrorKind::RemovedFromRelay));
    }
    ASSERT_TRUE(removal->holds());
    EXPECT_FALSE(idle->kept()->take(relay.url())) << "a session held back still keeps a connection to the relay";
  }
}

}  // namespace
}  // namespace tovrel::sync::relay
