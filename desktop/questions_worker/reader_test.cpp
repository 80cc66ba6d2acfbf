/*
 * Drives take_answers with sealed answer records and checks which ones decide a waiting run, which
 * are refused and what closes the question. The fixture holds a real wait in the approval queue on
 * a second thread and enters a matching posted question in the shared state. Each test builds
 * records with answer(), passes them on through take() or calls take_answers itself, then reads
 * the view, the state or the future. Vault slot, view and state have separate mutexes, and no test
 * holds one of them while take_answers runs.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "questions/approval_records/digest.hpp"
#include "questions/choice.hpp"
#include "desktop/questions_worker/testing/worker_fixture.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/vault.hpp"

namespace tovrel::questions::worker {
namespace {

using namespace std::chrono_literals;
using broker::approvals::Outcome;
using broker::approvals::Settled;
using testing::SlotVault;
using vault::trusted_device::TrustedDeviceKind;

constexpr std::string_view kTeam = "t_abcde23456";
constexpr std::string_view kPhone = "phone-1";
// Stored in the vault as the phone's relay id for kTeam. The tests use 8 and 9 as relay ids that
// the vault has no record for.
constexpr std::uint64_t kPhoneRelayId = 7;

// A run that waits for the owner in the queue, and this computer's question about it, posted.
class AnswerJudging : public ::testing::Test {
 protected:
  // The steps depend on each other: the phone and the question key must be in the vault before the
  // question is built, and the run must be pending before its id and digest can be read.
  void SetUp() override {
    vault.fill();
    {
      // The vault is changed only under its slot's mutex. The block ends the lock before the
      // shared state and the binding are made from the same slot.
      std::lock_guard lock(vault.slot->mutex);
      vault::Vault& v = *vault.slot->vault;
      auto made = v.register_trusted_device(kPhone, "Ada's iPhone", TrustedDeviceKind::Iphone, phone.public_key(),
                                            std::nullopt);
      ASSERT_TRUE(made);
      ASSERT_TRUE(v.set_trusted_device_relay_id(kPhone, kTeam, kPhoneRelayId));
      auto key = v.ensure_question_key();
      ASSERT_TRUE(key);
      question_key.emplace(std::move(*key));
    }
    shared = testing::make_shared_state(vault.slot);
    binding = vault.binding(std::string(kTeam));
    shared->state.active = binding;
    // wait_for_question blocks until the run is decided, so it needs its own thread. An outcome
    // that is not a Settled comes back as a default-built one.
    waited = std::async(std::launch::async, [queue = shared->queue] {
      broker::approvals::PendingRun waiting;
      waiting.agent = "claude";
      waiting.command = {"npm", "run", "deploy"};
      const auto outcome = queue->wait_for_question(waiting, 7, {1}, {2}, 30s, [] { return true; });
      const auto* settled = std::get_if<Settled>(&outcome);
      return settled ? *settled : Settled{};
    });
    // The other thread may not have queued the run yet: poll up to 500 times 5 ms, 2.5 seconds in
    // all. The assertion after it catches a run that never came.
    for (int i = 0; i < 500 && shared->queue->pending().empty(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(shared->queue->pending().size(), 1u);
    // Copied back from the queue because the run built above sets only agent and command, while
    // the digest and the key of the asked map need the queued run with its id.
    run = shared->queue->pending().front();
    auto qid = envelope::new_qid();
    ASSERT_TRUE(qid);
    // Filled by position, so it depends on the field order of Reading. The cursor starts at 0, and
    // the expiry of 300 seconds lies well beyond the 30 the run waits.
    reading.emplace(Reading{"claude", *qid, "member", run.id, question_key->clone(), unix_now() + 300, 0, false});
    // Must agree with the reading in qid, key, run id and expiry, since both describe one
    // question. It starts as posted, not closed and not being judged.
    Asked entry{.agent_name = "claude",
                .qid = *qid,
                .key = question_key->clone(),
                .digest = companion::digest::question_digest_v2_hex(run),
                .card = {},
                .next_try = {},
                .outcome = 0,
                .answered_on = kNotEnded,
                .to = "member",
                .run_id = run.id,
                .expires_at = reading->expires_at,
                .tries = 0,
                .after = 0,
                .counted = {},
                .unknown_device = {},
                .judging = false,
                .closed = false,
                .posted = true};
    shared->state.asked.emplace(run.id, std::move(entry));
  }

  // Some tests leave the run waiting, so the queue is invalidated first; otherwise the wait could
  // last its full 30 seconds. A test that called get() has emptied the future, and waiting on an
  // invalid one is undefined, hence the valid() check.
  void TearDown() override {
    shared->queue->invalidate_all();
    if (waited.valid()) waited.wait();
  }

  // An answer record from relay device `device_id`, its body signed by the phone, or by
  // `signer` as the device `by`.
  client::AnswerRecord answer(std::uint64_t id, std::uint64_t device_id, const envelope::Choice& choice,
                              std::uint64_t time, std::string digest = {}, bool other_key = false,
                              const crypto::P256Key* signer = nullptr, std::string_view by = kPhone) {
    // An empty digest stands for the real one of the queued run; a test passes another to act as
    // an answer to a changed request.
    if (digest.empty()) digest = companion::digest::question_digest_v2_hex(run);
    // The signed text names the device `by` but not the relay device id, which goes only into the
    // sealing label below. A record can therefore carry the phone's good signature and still come
    // from another relay device.
    const auto text = envelope::answer_string(by, kTeam, reading->qid, choice, digest, time);
    auto signature = (signer ? *signer : phone).sign_der(codec::as_bytes(*text));
    const auto body = envelope::AnswerBody::make(reading->qid, std::string(by), choice, digest, time, *signature);
    const auto plaintext = body.to_plaintext();
    std::array<std::uint8_t, 32> stranger{9};
    const envelope::KeyView key = other_key ? envelope::KeyView(stranger) : question_key->bytes();
    const std::string label = envelope::answer_aad(kTeam, reading->qid, question_key->key_id(), device_id);
    auto sealed = envelope::Sealed::make(key, label, plaintext->bytes());
    // Set to the question's key id even when sealed under the stranger key, so that such a record
    // looks rightly addressed and fails only when it is opened.
    sealed->key_id = question_key->key_id();
    client::AnswerRecord record;
    record.id = id;
    record.device_id = device_id;
    record.role = "owner";
    record.key_id = sealed->key_id;
    record.nonce = sealed->nonce;
    record.ciphertext = sealed->ciphertext;
    return record;
  }

  void take(std::vector<client::AnswerRecord> records, std::string state = "open") {
    client::AnswerList list;
    list.state = std::move(state);
    list.answers = std::move(records);
    shared->take_answers(binding, *reading, list);
  }

  SlotVault vault;
  crypto::P256Key phone = *crypto::P256Key::generate();
  std::optional<vault::questions::QuestionKey> question_key;
  std::shared_ptr<Shared> shared;
  // Also set as the active binding in the state, so that the lists are taken for the vault and
  // team now in use.
  Active binding;
  broker::approvals::PendingRun run;
  std::optional<Reading> reading;
  // Declared last and so destroyed first; a future from std::async blocks in its destructor until
  // its task has ended.
  std::future<Settled> waited;
};

// The record ids rise from 1 to 4, one list per case. A refusal must still move the cursor, so
// `after` ends at 4, while the run stays pending and its entry is free for the next answer.
TEST_F(AnswerJudging, AnswersThatDoNotCountAreRefusedWithWhoAndWhyAndTheRunKeepsWaiting) {
  const std::uint64_t now = unix_now();
  const envelope::Choice deny = envelope::choice::Deny{};
  struct Case {
    const char* what;
    client::AnswerRecord record;
    std::string who;
    std::string why;
  };
  // The expected name shows how far judging got: an unreadable body or an unknown relay device
  // leaves only the relay number, while later refusals can use the name from the vault.
  const std::vector<Case> cases{
      {"sealed under another key", answer(1, kPhoneRelayId, deny, now, {}, true), "device 7", "it could not be read"},
      {"another relay device than the phone's", answer(2, 8, deny, now), "device 8",
       "the device is not a device of this vault"},
      {"about another request", answer(3, kPhoneRelayId, deny, now, std::string(64, 'a')), "Ada's iPhone",
       "the request changed"},
      // Well past the minute allowed, so that the seconds a loaded machine takes do not bring it back in.
      {"two minutes ahead", answer(4, kPhoneRelayId, deny, now + 120), "Ada's iPhone", "the answer is too old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    take({c.record});
    std::lock_guard lock(shared->view_mutex);
    // Refusals pile up over the cases, so the newest is at the back.
    ASSERT_FALSE(shared->view.remote_refused.empty());
    EXPECT_EQ(shared->view.remote_refused.back().who, c.who);
    EXPECT_EQ(shared->view.remote_refused.back().why, c.why);
  }
  const auto logged = vault.activity();
  ASSERT_EQ(logged.size(), cases.size());
  EXPECT_EQ(logged.front().second, "An answer from device 7 did not count: it could not be read.");
  EXPECT_EQ(shared->queue->pending().size(), 1u);
  std::lock_guard lock(shared->state_mutex);
  const Asked& entry = shared->state.asked.at(run.id);
  EXPECT_FALSE(entry.judging);
  EXPECT_EQ(entry.after, 4u);
}

TEST_F(AnswerJudging, AnswersAreJudgedInIdOrderAndTheFirstThatCountsDecidesTheRun) {
  const std::uint64_t now = unix_now();
  // Listed out of order on purpose: 5 is the phone's valid answer and 3 comes from an unknown
  // relay device. The single refusal expected below shows that 3 was judged before 5 ended the
  // run.
  take({answer(5, kPhoneRelayId, envelope::choice::Deny{}, now), answer(3, 8, envelope::choice::Deny{}, now)});
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  const Settled settled = waited.get();
  EXPECT_EQ(settled.outcome, Outcome::Denied);
  // The queue gets the short label, not the vault name "Ada's iPhone" that refusals show.
  EXPECT_EQ(settled.answer_device, "iPhone");
  {
    std::lock_guard lock(shared->view_mutex);
    ASSERT_EQ(shared->view.remote_refused.size(), 1u);  // id 3 first, from another relay device
    EXPECT_EQ(shared->view.remote_refused.front().who, "device 8");
    ASSERT_EQ(shared->view.remote_answered.size(), 1u);
    EXPECT_EQ(shared->view.remote_answered.front().kind, "deny");
    EXPECT_EQ(shared->view.remote_answered.front().device_kind, "iphone");
  }
  std::lock_guard lock(shared->state_mutex);
  // A decided run leaves the asked map altogether, unlike a closed question, which stays there
  // with its flag set.
  EXPECT_FALSE(shared->state.asked.contains(run.id));
}

// A Mac that joined answers before the sync round that brings its record to this vault: its
// answer waits for the record and counts once it is there.
TEST_F(AnswerJudging, AnAnswerFromADeviceWhoseRecordHasNotSyncedYetCountsOnceTheRecordArrives) {
  const auto mac = *crypto::P256Key::generate();
  constexpr std::string_view kMac = "mac-2";
  take({answer(4, 9, envelope::choice::Deny{}, unix_now(), {}, false, &mac, kMac)});
  {
    std::lock_guard lock(shared->view_mutex);
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(shared->view.remote_refused.empty()) << shared->view.remote_refused.front().why;
  }
  {
    std::lock_guard lock(vault.slot->mutex);
    // Registered with the key that signed the waiting answer. No relay id is set, unlike for the
    // phone, and the answer is still expected to count.
    ASSERT_TRUE(vault.slot->vault->register_trusted_device(kMac, "Work Mac", TrustedDeviceKind::Mac, mac.public_key(),
                                                           std::nullopt));
  }
  // This list brings no records, so the run can only be decided by the answer taken in the earlier
  // pass.
  take({});
  ASSERT_EQ(waited.wait_for(30s), std::future_status::ready) << "the answer decided the run";
  EXPECT_EQ(waited.get().outcome, Outcome::Denied);
  std::lock_guard lock(shared->view_mutex);
  ASSERT_EQ(shared->view.remote_answered.size(), 1u);
  EXPECT_EQ(shared->view.remote_answered.front().device_kind, "mac");
}

// All three errors have status 404 and differ only in the code, so the status alone must not close
// a question.
TEST_F(AnswerJudging, OnlyTheRelaysOwnNotFoundClosesTheQuestion) {
  struct Case {
    const char* what;
    client::QuestionsError error;
    bool closes;
  };
  const Case cases[] = {
      {"a node the ingress does not reach", {client::QuestionsError::Relay{404, "node_unknown"}}, false},
      {"a server in front of the relay", {client::QuestionsError::Relay{404, ""}}, false},
      {"the relay does not know the question", {client::QuestionsError::Relay{404, "not_found"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(shared->state_mutex);
      // The cases share one entry, so the flag is reset before each; the lock ends before
      // take_answers is called.
      shared->state.asked.at(run.id).closed = false;
    }
    shared->take_answers(binding, *reading, std::unexpected(c.error));
    std::lock_guard lock(shared->state_mutex);
    EXPECT_EQ(shared->state.asked.at(run.id).closed, c.closes);
  }
}

// The state of the list is enough to close the question, even without an answer in it. The entry
// itself must remain, as at() would throw otherwise.
TEST_F(AnswerJudging, AListThatIsNoLongerOpenClosesTheQuestion) {
  take({}, "settled");
  std::lock_guard lock(shared->state_mutex);
  EXPECT_TRUE(shared->state.asked.at(run.id).closed);
}

}  // namespace
}  // namespace tovrel::questions::worker
