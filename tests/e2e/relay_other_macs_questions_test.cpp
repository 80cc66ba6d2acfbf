// Another Mac's question on the in-process relay on loopback: a second Mac of the owner's
// questions team posts a sealed question for a waiting run; this computer's list thread finds
// it, opens it with the vault's question key and shows it; the owner answers it here, and
// the asking Mac reads the answer back, signed by this computer's device key.
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/companion_relay/questions_team.hpp"
#include "questions/answer.hpp"
#include "questions/card.hpp"
#include "questions/envelope.hpp"
#include "questions/testing/sample_run.hpp"
#include "desktop/questions_worker/questions_worker.hpp"
#include "desktop/questions_worker/testing/worker_fixture.hpp"
#include "relay/directory/directory.hpp"
#include "relay/records_api/links.hpp"
#include "relay/serving/relay.hpp"
#include "sync/relay_client/call.hpp"
#include "sync/relay_client/devices.hpp"
#include "sync/relay_client/member.hpp"
#include "sync/relay_client/request.hpp"
#include "sync/relay_client/session.hpp"
#include "tests/e2e/relay_team_fixture.hpp"
#include "vault/device_records/question_keys.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/vault.hpp"

namespace tovrel::questions::worker {
namespace {

namespace server = tovrel_relay::server;
namespace config = tovrel_relay::config;
using sync::relay::member::Member;
using sync::relay_crypto::DeviceKey;
using sync::relay_http::RelayUrl;

// Builds both sides of one questions team on a loopback relay and passes a single question through
// its whole life. SetUp redeems a code to make the team, stores the membership in the vault and
// admits the second device through a link confirmed from the first device's session. The test then
// posts, reads and settles as the second device with a plain QuestionsClient, while a
// QuestionsWorker with two threads acts for this computer. Both sides seal and open with the
// vault's question key, which SetUp copies into key_.
std::uint64_t now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

class RelayOtherMacsQuestions : public tovrel_relay::cli::testing::LoopbackRelayTest {
 protected:
  void SetUp() override {
    // The relay's data is created and the code inserted through the directory before the relay
    // starts on the same settings. The code is good for 3600 seconds, one hour.
    ASSERT_TRUE(server::Relay::init_empty(settings()));
    auto dir = server::directory::Directory::open(settings());
    ASSERT_TRUE(dir);
    auto code = dir->insert_code(false, now() + 3600, now());
    ASSERT_TRUE(code);
    auto running = server::Relay::start(settings(), {});
    ASSERT_TRUE(running) << running.error().message;
    relay_.emplace(std::move(*running));

    // This computer makes the questions team; the asking Mac joins it through a device link.
    slot_.fill();
    // Held to the end of SetUp because the steps below write to the vault; it is released before
    // the test starts the worker, which shares the slot.
    std::lock_guard lock(slot_.slot->mutex);
    vault::Vault& vault = *slot_.slot->vault;
    auto made = relay::membership::new_questions_team_at(url_, code->view(), "Vault", "Ada's Mac");
    ASSERT_TRUE(made) << made.error().text();
    auto mac = relay::membership::keep_questions_membership(vault, *made, "Ada's Mac");
    ASSERT_TRUE(mac);
    team_ = made->team_id;
    // The session acts as this computer. The key is cloned because made still has to give its
    // membership to Member::from_membership below.
    sync::relay::Session session(url_, team_, *DeviceKey::from_pkcs8(made->key_pkcs8.clone()),
                                 static_cast<std::uint64_t>(made->device_id));
    auto link = sync::relay::devices::create_link(session, "https://connect.example");
    ASSERT_TRUE(link);
    // The asking Mac has no device id yet, so it offers the link code, a name and its public key,
    // and the call goes to the bare URL instead of through the session.
    auto join = sync::relay::json_request("POST", "/v1/devices/link", nullptr,
                                          tovrel_relay::api::LinkRequestRef{std::string(link->code.view()), "Studio",
                                                                asker_key_.public_key_b64()});
    ASSERT_TRUE(join && sync::relay::call<json::Json>(url_, *join));
    auto pending = sync::relay::devices::pending_links(session, &*link);
    // Exactly one link may wait here, since the first entry is the one confirmed.
    ASSERT_TRUE(pending && pending->size() == 1);
    auto added = sync::relay::devices::confirm_link(session, (*pending)[0]);
    ASSERT_TRUE(added);
    asker_id_ = added->id;
    // The vault must know the asker under the uuid its card will carry, "mac-asker", and the next
    // call ties that uuid to the relay's device id.
    ASSERT_TRUE(vault.register_trusted_device("mac-asker", "Studio", vault::DeviceKind::Mac, asker_key_.public_key(),
                                              std::nullopt));
    ASSERT_TRUE(vault.set_trusted_device_relay_id("mac-asker", team_, asker_id_));

    auto member = Member::from_membership(*made);
    ASSERT_TRUE(member);
    binding_.member = *member;
    binding_.team_id = team_;
    binding_.vault_path = vault.path();
    binding_.vault_id = vault.epoch();
    binding_.device = *mac;
    key_.emplace(vault.question_key().value().value());
  }
  void TearDown() override {
    // The worker goes first, while the relay that its threads call is still running.
    worker_.reset();
    if (relay_) relay_->stop();
  }

  testing::SlotVault slot_;
  // Base classes are constructed before members, so origin_ is ready when this initializer reads
  // it.
  RelayUrl url_ = *RelayUrl::parse(origin_);
  std::optional<server::RunningRelay> relay_;
  std::string team_;
  DeviceKey asker_key_ = *DeviceKey::generate();
  std::uint64_t asker_id_ = 0;
  Active binding_;
  std::optional<vault::questions::QuestionKey> key_;
  std::optional<QuestionsWorker> worker_;
};

TEST_F(RelayOtherMacsQuestions, AnotherMacsQuestionIsListedOpenedAndAnsweredFromThisMac) {
  // The asking Mac posts a question for its waiting run.
  const auto asker = Member::with_url(url_, team_, asker_id_, asker_key_.pkcs8().clone());
  ASSERT_TRUE(asker);
  const client::QuestionsClient asking(*asker);
  const std::string qid = envelope::new_qid().value();
  // One expiry serves both the sealed card and the post. It is part of the associated data, as are
  // the team, the qid, the key id and "member", so the values posted below must equal the ones
  // sealed here.
  const std::uint64_t expires = now() + 300;
  const auto card = envelope::Card::from_run(qid, "mac-asker", "Studio", now(), questions::testing::sample_run());
  const auto sealed = envelope::Sealed::make(key_->bytes(), envelope::card_aad(team_, qid, key_->key_id(), "member", expires),
                                             card.to_plaintext()->bytes());
  ASSERT_TRUE(asking.post_question(qid, "member", expires, *sealed));

  // This computer's post thread binds to the vault's questions team; its list thread then finds the question.
  static constexpr std::array<ThreadSpec, 2> kThreads{
      {{"tovrel-questions-post", &poster}, {"tovrel-questions-list", &lister}}};
  worker_.emplace(QuestionsWorker::start(std::make_shared<ApprovalQueue>(), slot_.slot, nullptr,
                                         WorkerSettings::for_device("Ada's Mac"), kThreads));
  QuestionsView view;
  // Polls for at most 100 rounds of 100 ms, about 10 seconds; if nothing shows up, the assertion
  // below prints the worker's own problem text.
  for (int i = 0; i < 100 && view.remote_questions.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    view = worker_->view();
  }
  ASSERT_EQ(view.remote_questions.size(), 1u) << view.remote_problem.value_or("");
  const RemoteQuestion& shown = view.remote_questions[0];
  EXPECT_EQ(shown.question.record.qid, qid);
  EXPECT_EQ(shown.question.asker.uuid, "mac-asker");
  EXPECT_EQ(shown.question.run, questions::testing::sample_run());

  // One above the single listed number names no question, so it must give an error and not fall
  // back to the one shown.
  EXPECT_EQ(worker_->answering(shown.number + 1).error().message(), "This question no longer waits on this computer.");
  auto context = worker_->answering(shown.number);
  ASSERT_TRUE(context) << context.error().message();
  auto sent = context->send(envelope::choice::Deny{}, std::nullopt);
  ASSERT_TRUE(sent) << sent.error().message();
  // A sent answer changes the status but leaves the question in the list; it goes away only after
  // the asker settles it.
  EXPECT_EQ(worker_->view().remote_questions.at(0).status, std::string(kSentStatus));

  // The asking Mac reads the answer: from this computer, signed by its key, for this run.
  auto answers = asking.answers_with(qid, 0, std::chrono::seconds(0), nullptr);
  ASSERT_TRUE(answers) << answers.error().debug();
  ASSERT_EQ(answers->answers.size(), 1u);
  std::vector<vault::questions::QuestionKey> keys;
  keys.push_back(key_->clone());
  // The list holds just this computer, the one device whose answer the test expects.
  std::vector<vault::TrustedDevice> devices{binding_.device};
  auto read = answer::read_answer(answers->answers[0], team_, qid, card.digest, questions::testing::sample_run(), keys,
                                  devices);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->device.uuid, binding_.device.uuid);
  EXPECT_EQ(read->choice.kind(), "deny");
  // Checks the signature again outside read_answer by rebuilding the signed string from the device
  // uuid, team, qid, choice, card digest and time. A change to what is signed has to be made in
  // answer_string for both sides.
  EXPECT_TRUE(crypto::p256_verify_der(binding_.device.sign_key,
                                      crypto::view(envelope::answer_string(binding_.device.uuid, team_, qid, read->choice,
                                                                           card.digest, read->body.time)
                                                       .value()),
                                      read->signature));


  // Once the asking Mac settled the question, a second answer is refused and the question
  // leaves this computer's list at once.
  const std::string settled = R"({"outcome":"denied"})";
  // The settlement is sealed under its own associated data, which takes the team, qid and key id
  // but not the recipient or expiry used for the card.
  const auto body = envelope::Sealed::make(key_->bytes(), envelope::settle_aad(team_, qid, key_->key_id()),
                                           crypto::view(settled));
  ASSERT_TRUE(asking.settle(qid, *body));
  // This context was obtained before the settlement, so the refusal has to come from sending and
  // not from looking the question up. The list is then checked without polling.
  auto again = context->send(envelope::choice::Deny{}, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Already answered.");
  EXPECT_TRUE(worker_->view().remote_questions.empty());
}

}  // namespace
}  // namespace tovrel::questions::worker
