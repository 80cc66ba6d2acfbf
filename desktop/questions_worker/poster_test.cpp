#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <ctime>

#include <fmt/format.h>

#include "desktop/questions_worker/questions_worker.hpp"
#include "desktop/questions_worker/remote_list.hpp"
#include "desktop/questions_worker/testing/worker_fixture.hpp"
#include "common/pin.hpp"
#include "sync/relay_client/test_sign_in_relay.hpp"
#include "tests/support/loopback_server.hpp"
#include "vault/vault.hpp"

namespace tovrel::questions::worker {
namespace {

using namespace std::chrono_literals;
namespace relay_testing = sync::relay::testing;
using testing::SlotVault;

PendingRun waiting_run(std::uint64_t id) {
  PendingRun run;
  run.id = id;
  run.agent = "claude";
  run.command = {"npm", "test"};
  run.question.id = id;
  run.question.why = "asks";
  return run;
}

class QuestionsPosting : public ::testing::Test {
 protected:
  void SetUp() override {
    vault.fill();
    {
      std::lock_guard lock(vault.slot->mutex);
      ASSERT_TRUE(vault.slot->vault->ensure_question_key());
    }
    shared = testing::make_shared_state(vault.slot);
    binding = vault.binding(std::string(relay_testing::kTeam));
    new_member();
  }

  // A member of its own for each case, so that no rate limit or refusal of an earlier one
  // carries over.
  void new_member() {
    auto key = sync::relay_crypto::DeviceKey::generate();
    auto member = sync::relay::member::Member::with_url(relay.url(), relay_testing::kTeam, 4, key->pkcs8().clone());
    ASSERT_TRUE(member);
    binding.member = *member;
    std::lock_guard lock(shared->state_mutex);
    shared->state.active = binding;
  }

  SlotVault vault;
  relay_testing::SignInRelay relay;
  std::shared_ptr<Shared> shared;
  Active binding;
};

TEST_F(QuestionsPosting, EachRelayAnswerToAPostLeavesTheQuestionAsItSays) {
  struct Case {
    const char* what;
    std::uint16_t status;
    std::string code;
    bool stays;   // the entry is still registered
    bool posted;
    std::optional<std::string> kept;  // the run's reason to stay on this computer
    bool logged;  // one activity entry with that reason
  };
  const std::string unsupported(kUnsupportedText);
  const std::vector<Case> cases{
      {"taken", 200, "", true, true, std::nullopt, false},
      {"the relay already has it", 409, "conflict", true, true, std::nullopt, false},
      {"failing", 500, "relay_error", true, false, std::nullopt, false},
      {"no questions routes", 404, "not_found", false, false, unsupported, true},
      {"too long", 413, "payload_too_large", false, false,
       "This question is too long for your other devices. Answer it on this computer.", true},
      {"too many", 403, "too_many_questions", false, false,
       "The relay has too many open questions of this computer or this vault. Answer it on this computer.", true},
      {"anything else", 400, "invalid_request", false, false,
       "The relay did not take this question. Answer it on this computer.", true},
      // Last: the relay client holds back from a relay that asked it to slow down.
      {"rate limited", 429, "rate_limited", true, false, std::nullopt, false},
  };
  std::uint64_t run_id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    relay.other = [&](relay_testing::plain::Request&) {
      if (c.status == 200) {
        return relay_testing::answer_with(
            200, R"({"ok":true,"result":{"qid":"q","seq":1,"created_at":1,"expires_at":2}})");
      }
      return relay_testing::answer_with(c.status, R"({"ok":false,"error":{"code":")" + c.code + R"("}})");
    };
    new_member();
    const auto logged_before = vault.activity().size();
    const std::uint64_t asked_at = unix_now();
    {
      std::lock_guard lock(shared->state_mutex);
      shared->state.unsupported_until.reset();
      shared->state.unsupported_for.reset();
    }
    shared->ask(binding, waiting_run(run_id), 0, std::nullopt);
    std::lock_guard lock(shared->state_mutex);
    const auto entry = shared->state.asked.find(run_id);
    ASSERT_EQ(entry != shared->state.asked.end(), c.stays);
    if (c.stays) {
      EXPECT_EQ(entry->second.posted, c.posted);
      EXPECT_EQ(entry->second.tries, c.posted ? 0u : 1u);
      EXPECT_GE(entry->second.expires_at, asked_at + 300);
      EXPECT_LE(entry->second.expires_at, unix_now() + 300);
    }
    const auto kept = shared->state.kept_local.find(run_id);
    EXPECT_EQ(kept == shared->state.kept_local.end() ? std::nullopt : kept->second, c.kept);
    const auto logged = vault.activity();
    ASSERT_EQ(logged.size(), logged_before + (c.logged ? 1 : 0));
    if (c.logged) {
      EXPECT_EQ(logged.back(), std::make_pair(std::string("claude"), *c.kept));
    }
    ++run_id;
  }
}

TEST_F(QuestionsPosting, RetriesAfterTransientFailuresAreSpacedTwoFourEightSixteenThenThirty) {
  relay.other = [](relay_testing::plain::Request&) {
    return relay_testing::answer_with(500, R"({"ok":false,"error":{"code":"relay_error"}})");
  };
  shared->ask(binding, waiting_run(1), 0, std::nullopt);
  const std::vector<std::chrono::seconds> spacing{2s, 4s, 8s, 16s, 30s, 30s};
  for (std::size_t i = 0; i < spacing.size(); ++i) {
    if (i > 0) shared->post(binding, 1);
    std::lock_guard lock(shared->state_mutex);
    const Asked& entry = shared->state.asked.at(1);
    const auto left = entry.next_try - BootClock::now();
    EXPECT_LE(left, spacing[i]) << i;
    EXPECT_GT(left, spacing[i] - 1s) << i;
    EXPECT_EQ(entry.tries, i + 1);
  }
  std::lock_guard lock(shared->view_mutex);
  EXPECT_EQ(shared->view.relay_problem, "The relay does not answer. Questions wait on this computer.");
}

// A relay whose certificate this computer cannot trust is told as such, never as a relay that
// does not answer: no pin for a node's own certificate, or another certificate than the
// pinned one. The question waits on this computer.
TEST_F(QuestionsPosting, ARefusedCertificateIsToldInItsOwnWordsAndTheQuestionWaits) {
  const auto pki = tovrel::testing::TestPki::make("localhost");
  const auto other = tovrel::testing::TestPki::make("localhost");
  tovrel::testing::LoopbackServer node(
      [](tovrel::testing::Exchange& ex) { ex.answer = "HTTP/1.1 500 Error\r\nContent-Length: 0\r\n\r\n"; },
      pki.server);
  const struct {
    const char* what;
    std::optional<net::pin::Pin::Digest> pin;
    std::string shown;
  } cases[] = {
      {"no pin", std::nullopt,
       "This computer has no pin for this relay, so it cannot check the relay's certificate. Make a new pairing link on "
       "the node and turn relay sync on again with it. Questions wait on this computer."},
      {"another certificate than the pinned one", net::pin::Pin::of_certificate(other.leaf.der).digest(),
       "The relay's certificate does not match the pin this computer keeps for it. Pair this computer with the node again. "
       "Questions wait on this computer."},
  };
  std::uint64_t run_id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto url = sync::relay_http::RelayUrl::parse("https://127.0.0.1:" + std::to_string(node.port()));
    ASSERT_TRUE(url);
    url->pin = c.pin;
    auto key = sync::relay_crypto::DeviceKey::generate();
    auto member = sync::relay::member::Member::with_url(std::move(*url), relay_testing::kTeam, 4, key->pkcs8().clone());
    ASSERT_TRUE(member);
    binding.member = *member;
    {
      std::lock_guard lock(shared->state_mutex);
      shared->state.active = binding;
    }
    shared->ask(binding, waiting_run(run_id), 0, std::nullopt);
    {
      std::lock_guard lock(shared->state_mutex);
      const auto entry = shared->state.asked.find(run_id);
      ASSERT_NE(entry, shared->state.asked.end()) << "the question waits to be posted";
      EXPECT_FALSE(entry->second.posted);
    }
    std::lock_guard lock(shared->view_mutex);
    EXPECT_EQ(shared->view.relay_problem, c.shown);
    ++run_id;
  }
}

// The list loop asks a relay that keeps failing ever less often, as the post loop does: an
// idle Mac no longer knocks every two seconds. Counted at the relay over twelve seconds in
// which lists two seconds apart would come seven times.
TEST_F(QuestionsPosting, TheListLoopAsksAFailingRelayEverLessOften) {
  relay.other = [](relay_testing::plain::Request&) {
    return relay_testing::answer_with(500, R"({"ok":false,"error":{"code":"relay_error"}})");
  };
  const std::array<ThreadSpec, 1> list_only{{{"tovrel-questions-list", &lister}}};
  auto worker = QuestionsWorker::start(shared->queue, vault.slot, nullptr, {}, list_only);
  {
    std::lock_guard lock(worker.shared()->state_mutex);
    worker.shared()->state.active = binding;
  }
  for (int i = 0; i < 600 && relay.others.load() == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(relay.others.load(), 1) << "the list loop asked the relay";
  std::this_thread::sleep_for(12s);
  EXPECT_LE(relay.others.load(), 4);
}

// A record that this computer cannot open yet (sealed under a question key that a sync has not
// brought) waits, and the list loop asks for it again ever less often, not every two
// seconds. The relay lists it once and then nothing new, each time at once; counted over
// twelve seconds in which lists two seconds apart would come seven times.
TEST_F(QuestionsPosting, ARecordThatCannotBeOpenedYetIsAskedForEverLessOften) {
  std::atomic<int> lists{0};
  relay.other = [&](relay_testing::plain::Request& request) {
    if (!request.target().starts_with("/v1/questions?")) return relay_testing::answer_with(404, R"({"ok":false})");
    if (lists.fetch_add(1) != 0) return relay_testing::answer_with(200, R"({"ok":true,"result":{"seq":1,"questions":[]}})");
    const auto expires = static_cast<std::uint64_t>(std::time(nullptr)) + 300;
    return relay_testing::answer_with(
        200, R"({"ok":true,"result":{"seq":1,"questions":[{"qid":"AAAAAAAAAAAAAAAAAAAAAA","seq":1,"to":"member",)"
             R"("from_device_id":5,"key_id":"0123456789abcdef","nonce":"AAAAAAAAAAAAAAAA","ciphertext":"AAAA",)"
             R"("created_at":1,"expires_at":)" +
                 std::to_string(expires) + R"(,"state":"open"}]}})");
  };
  const std::array<ThreadSpec, 1> list_only{{{"tovrel-questions-list", &lister}}};
  auto worker = QuestionsWorker::start(shared->queue, vault.slot, nullptr, {}, list_only);
  {
    std::lock_guard lock(worker.shared()->state_mutex);
    worker.shared()->state.active = binding;
  }
  for (int i = 0; i < 600 && worker.view().remote_problem != std::string(kRemoteNeedsSync); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(worker.view().remote_problem, std::string(kRemoteNeedsSync)) << "the record waits for its key";
  const int first = lists.load();
  std::this_thread::sleep_for(12s);
  EXPECT_LE(lists.load() - first, 4);
  EXPECT_EQ(worker.view().remote_problem, std::string(kRemoteNeedsSync));
}

TEST_F(QuestionsPosting, ARunWithLittleLifeLeftOrOnAnUnsupportedRelayStaysOnThisMacWithoutACall) {
  shared->ask(binding, waiting_run(1), 295, std::nullopt);
  {
    std::lock_guard lock(shared->state_mutex);
    EXPECT_EQ(shared->state.kept_local.at(1), "The question ends too soon for your other devices.");
  }
  shared->mark_unsupported(binding.team_id, "claude");
  shared->ask(binding, waiting_run(2), 0, std::nullopt);
  {
    std::lock_guard lock(shared->state_mutex);
    EXPECT_EQ(shared->state.kept_local.at(2), std::string(kUnsupportedText));
    EXPECT_TRUE(shared->state.asked.empty());
  }
  EXPECT_EQ(relay.others, 0);
}

TEST_F(QuestionsPosting, ALockDuringAPostWritesNothingIntoTheNextOpeningOfTheVault) {
  relay.other = [](relay_testing::plain::Request&) {
    return relay_testing::answer_with(413, R"({"ok":false,"error":{"code":"payload_too_large"}})");
  };
  vault.fill();  // locked and unlocked again: a new epoch
  shared->ask(binding, waiting_run(1), 0, std::nullopt);
  shared->keep_local(binding, waiting_run(2), "kept");
  shared->mark_unsupported(binding.team_id, "claude");
  EXPECT_EQ(relay.others, 0);
  EXPECT_TRUE(vault.activity().empty());
  std::lock_guard lock(shared->state_mutex);
  EXPECT_TRUE(shared->state.asked.empty());
}

TEST_F(QuestionsPosting, TheLoopForgetsTheBindingWhenTheVaultLocks) {
  auto worker = QuestionsWorker::start(shared->queue, vault.slot, nullptr, {});
  {
    std::lock_guard lock(vault.slot->mutex);
    ASSERT_TRUE(vault.slot->vault->lock());
  }
  // The worker's own state starts empty; a binding placed by hand must be forgotten by the
  // post loop's next pass.
  {
    std::lock_guard lock(worker.shared()->state_mutex);
    worker.shared()->state.active = binding;
  }
  for (int i = 0; i < 1000; ++i) {  // ten seconds at most: a loaded machine may hold the loop back
    {
      std::lock_guard lock(worker.shared()->state_mutex);
      if (!worker.shared()->state.active) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(worker.shared()->state_mutex);
  EXPECT_FALSE(worker.shared()->state.active);
}

// A removed computer that joins the same team again has a new key and device number there:
// the post loop binds with them rather than keep signing in with the old ones.
TEST_F(QuestionsPosting, TheBindingTakesTheNewSeatOfAJoinAgainToTheSameTeam) {
  using vault::trusted_device::MembershipPurpose;
  const std::string team(relay_testing::kTeam);
  const auto seat = [&](std::int64_t device_id) {
    auto key = sync::relay_crypto::DeviceKey::generate();
    ASSERT_TRUE(key);
    std::lock_guard lock(vault.slot->mutex);
    vault::Vault& open = *vault.slot->vault;
    ASSERT_TRUE(open.store_sync_identity(relay.url().origin, team, device_id, key->public_key(), key->pkcs8()));
    ASSERT_TRUE(open.set_membership_purposes(team, {MembershipPurpose::Sync, MembershipPurpose::Questions}));
    ASSERT_TRUE(open.register_trusted_device(fmt::format("mac-{}", device_id), "deskB",
                                             vault::trusted_device::TrustedDeviceKind::Mac, key->public_key(),
                                             std::nullopt));
  };
  const std::array<ThreadSpec, 1> post_only{{{"tovrel-questions-post", &poster}}};
  auto worker = QuestionsWorker::start(shared->queue, vault.slot, nullptr, {}, post_only);
  const auto bound_as = [&](std::uint64_t device_id) {
    for (int i = 0; i < 1000; ++i) {  // ten seconds at most on a loaded machine
      {
        std::lock_guard lock(worker.shared()->state_mutex);
        const auto& active = worker.shared()->state.active;
        if (active && active->member && active->member->device_id() == device_id) return true;
      }
      worker.wake();
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_NO_FATAL_FAILURE(seat(4));
  ASSERT_TRUE(bound_as(4));
  ASSERT_NO_FATAL_FAILURE(seat(9));
  EXPECT_TRUE(bound_as(9)) << "the binding kept the seat from before the join";
}

// Until the post loop ends a binding whose vault is locked, the list loop pauses between its
// looks; it pauses without the vault, which the post loop and the window need meanwhile.
TEST_F(QuestionsPosting, TheListLoopLeavesTheVaultFreeWhileABindingOfALockedVaultWaits) {
  {
    std::lock_guard lock(vault.slot->mutex);
    ASSERT_TRUE(vault.slot->vault->lock());
  }
  const std::array<ThreadSpec, 1> list_only{{{"tovrel-questions-list", &lister}}};
  auto worker = QuestionsWorker::start(shared->queue, vault.slot, nullptr, {}, list_only);
  {
    std::lock_guard lock(worker.shared()->state_mutex);
    worker.shared()->state.active = binding;
  }
  int held = 0;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(50ms);
    std::unique_lock lock(vault.slot->mutex, std::try_to_lock);
    held += lock.owns_lock() ? 0 : 1;
  }
  EXPECT_LE(held, 1) << "the list loop held the vault in " << held << " of 20 looks";
}

}  // namespace
}  // namespace tovrel::questions::worker
