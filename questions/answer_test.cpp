/*
 * Follows an answer from choice to relay in three stages: local_action maps a choice to the owner
 * action it needs, open_question turns a sealed record into an opened question, and
 * answer_from_mac signs, seals and sends the choice. The opening and answering tests share one set
 * of constants and one record builder, which seals a card under a label made from the record's
 * fields, so a record changed after sealing no longer agrees with its own ciphertext. Sending goes
 * through a scripted member that records its calls, which lets a test check both the returned
 * error and whether a call was made at all.
 */
#include "questions/answer.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/codec.hpp"
#include "questions/testing/sample_run.hpp"

namespace tovrel::questions::answer {
namespace {

namespace c = envelope::choice;
namespace act = broker::approvals::owner_auth::act;
using broker::approvals::owner_auth::touch_id_title;
using envelope::RemoteEnvironment;
using vault::ActionKind;
using vault::agents::Environment;

// The project's key and root are the same path here, and the project choices in the tests name
// that path.
PendingRun run_in_project() {
  PendingRun run;
  run.id = 7;
  run.agent = "Claude Code";
  run.command = {"npm", "run", "deploy"};
  run.cwd = "/src/app";
  run.question.action = ActionKind::Deploy;
  run.question.project = broker::approvals::Project{"/src/app", "app", "/src/app"};
  return run;
}

TEST(LocalAction, EachChoiceMeansItsOwnerAction) {
  const PendingRun run = run_in_project();
  // Dereferenced unchecked because run_in_project sets a project; the reference stays valid as
  // long as run does.
  const auto& project = *run.question.project;
  struct Case {
    Choice choice;
    // Empty means that local_action must return nothing for the choice; the title is then not
    // compared.
    std::optional<OwnerAction> action;
    std::string_view title;
  };
  // The run asks for Deploy while the ApproveInProject row carries Read and expects Read back, so
  // a mapping that took the kind from the run would fail there. CorrectEnvironment depends on its
  // direction: toward Development it needs an owner action on item 12, toward Production it needs
  // none.
  const std::vector<Case> cases = {
      {c::Approve{}, act::ApproveRun{run}, "Allow once"},
      {c::ApproveOnce{}, act::ApproveRun{run}, "Allow once"},
      {c::ApproveAsDevelopment{}, act::ClassifyAndApprove{run, Environment::Development}, "Allow as Development"},
      {c::ApproveAsProduction{}, act::ClassifyAndApprove{run, Environment::Production}, "Allow as Production"},
      // The action kind comes from the choice; valid_for has compared it with the run's.
      {c::ApproveInProject{ActionKind::Read, "/src/app"}, act::ApproveForAllAgents{run, project, ActionKind::Read},
       "Confirm with Touch ID"},
      {c::AllowProduction{ActionKind::Deploy, "/src/app"}, act::AllowProduction{run, project, ActionKind::Deploy},
       "Confirm with Touch ID"},
      {c::CorrectEnvironment{RemoteEnvironment::Development, 12}, act::ChangeItemAgentSettings{12},
       "Confirm with Touch ID"},
      {c::CorrectEnvironment{RemoteEnvironment::Production, 12}, std::nullopt, ""},
      {c::Deny{}, std::nullopt, ""},
      {c::DenyWithComment{"no"}, std::nullopt, ""},
      {c::NeverForAgent{}, std::nullopt, ""},
      {c::AlwaysAskForAgent{}, std::nullopt, ""},
      {c::Disconnect{}, std::nullopt, ""},
  };
  for (const auto& tc : cases) {
    const auto action = local_action(run, tc.choice);
    EXPECT_EQ(action, tc.action) << tc.choice.kind();
    if (action) {
      EXPECT_EQ(touch_id_title(*action), tc.title) << tc.choice.kind();
    }
  }
}

TEST(LocalAction, ProjectAnswersNeedARunWithAProject) {
  PendingRun run = run_in_project();
  // Both project choices still name a folder, so the empty result has to come from the run having
  // no project. ApproveOnce does not use the project and keeps working.
  run.question.project.reset();
  EXPECT_EQ(local_action(run, c::ApproveInProject{ActionKind::Deploy, "/src/app"}), std::nullopt);
  EXPECT_EQ(local_action(run, c::AllowProduction{ActionKind::Deploy, "/src/app"}), std::nullopt);
  EXPECT_EQ(local_action(run, c::ApproveOnce{}), OwnerAction(act::ApproveRun{run}));
}

TEST(LocalAction, CarriesTheWholeRun) {
  // An answer for one run must not confirm another that differs in any field.
  const PendingRun run = run_in_project();
  PendingRun other = run;
  // Turns npm run deploy into npm run test while the id stays 7, so a comparison by id alone would
  // wrongly find the two actions equal.
  other.command.back() = "test";
  EXPECT_NE(local_action(run, c::ApproveOnce{}), local_action(other, c::ApproveOnce{}));
}


// ---- opening and answering ----

using client::MemberFailure;
using client::RelayMember;
using envelope::Card;
using envelope::Sealed;

// Goes into both the card label and the answer label, and is the key under which device() files a
// relay id.
constexpr std::string_view kTeam = "t_abcdefghij";
// Sealed into the card label by record_of. A question still opens at 1999 and counts as expired at
// 2000.
constexpr std::uint64_t kExpires = 2000;
constexpr std::uint64_t kAskerDevice = 5;
// Differs from the asker's 5, so an answer sealed under the asker's id instead would not open in
// the test below.
constexpr std::uint64_t kOwnDevice = 9;
// Handed to answer_from_mac and copied into each proof by proof_for, so the two agree until a test
// alters the proof's copy.
const std::array<std::uint8_t, 32> kEpoch{1, 2, 3};

// Answers every call with one scripted reply and keeps what was sent.
class ScriptedMember : public RelayMember {
 public:
  // A success by default; a test overwrites it with an error to script a refusal.
  std::expected<json::Json, MemberFailure> reply = json::Json{{"id", 3}, {"at", 1500}};
  std::optional<std::uint64_t> device = kOwnDevice;
  // Method and path joined by a space, then the body, with null standing for a call without one.
  std::vector<std::pair<std::string, json::Json>> sent;

  std::expected<json::Json, MemberFailure> call_until(std::string_view method, std::string_view path,
                                                      const std::optional<json::Json>& body, std::chrono::seconds,
                                                      const std::atomic<bool>*) override {
    // Recorded before the reply is returned, so a call that ends in a scripted failure is kept
    // too.
    sent.emplace_back(std::string(method) + " " + std::string(path), body.value_or(nullptr));
    return reply;
  }
  std::optional<std::uint64_t> device_id() const override { return device; }
};

// One byte repeated 32 times: the same fill rebuilds the same key, and fills 1, 2 and 3 give three
// different ones.
QuestionKey test_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return QuestionKey(bytes);
}

// Without a relay id the map gets no entry for the team. That is not the same as a wrong entry:
// the opening test accepts a device with none and refuses one filed under 6 when the record says
// 5.
TrustedDevice device(std::string uuid, std::optional<std::uint64_t> relay_id) {
  TrustedDevice d;
  d.uuid = std::move(uuid);
  d.name = "Studio";
  if (relay_id) d.relay_devices[std::string(kTeam)] = *relay_id;
  return d;
}

// A record carrying `plaintext` sealed under the card label of its own fields.
QuestionRecord record_of(std::span<const std::uint8_t> plaintext, const QuestionKey& key, std::string qid) {
  QuestionRecord record;
  record.qid = std::move(qid);
  record.to = "member";
  record.from_device_id = kAskerDevice;
  record.key_id = key.key_id();
  record.expires_at = kExpires;
  record.state = "open";
  // Reads qid and key_id back from the record, so both must be set before this step. The audience
  // and expiry are passed again as constants and have to equal the fields stored above, or the
  // record could not be opened.
  const auto sealed = Sealed::make(key.bytes(), envelope::card_aad(kTeam, record.qid, record.key_id, "member", kExpires),
                                   plaintext);
  record.nonce = sealed->nonce;
  record.ciphertext = sealed->ciphertext;
  return record;
}

// Used for the record and inside the card, so the two agree unless a test changes the card.
constexpr std::string_view kQid = "AAAAAAAAAAAAAAAAAAAAAA";

Card sample_card() { return Card::from_run(std::string(kQid), "mac-asker", "Studio", 1000, testing::sample_run()); }

// The record keeps kQid whatever the card says, which is how a card with an altered qid ends up
// inside a record with the usual one.
QuestionRecord sample_record(const QuestionKey& key, const Card& card = sample_card()) {
  return record_of(card.to_plaintext()->bytes(), key, std::string(kQid));
}

TEST(OpenQuestion, OpensOnlyAConsistentCardOfAKnownAsker) {
  const QuestionKey key = test_key(1);
  std::vector<QuestionKey> keys;
  // The wrong key comes first, so opening has to choose by key id and cannot just take the first
  // in the list.
  keys.push_back(test_key(2));
  keys.push_back(key.clone());
  const std::vector<TrustedDevice> devices{device("mac-asker", kAskerDevice)};

  auto opened = open_question(sample_record(key), kTeam, keys, devices, kExpires - 1);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->run, testing::sample_run());
  EXPECT_EQ(opened->asker.uuid, "mac-asker");
  EXPECT_EQ(opened->team_id, kTeam);

  // The record is a function, so each row builds its own when its turn comes. An empty failure
  // means the question must open.
  struct Case {
    const char* name;
    std::function<QuestionRecord()> record;
    std::vector<TrustedDevice> devices;
    std::uint64_t now;
    std::optional<OpenFailure> failure;
  };
  // Applies the change before sealing, so the ciphertext is intact and a refusal must come from
  // the checks on the card's contents. The returned lambda outlives this call, hence the copy of
  // change; key lives for the whole test and is captured by reference.
  const auto with_card = [&](std::function<void(Card&)> change) {
    return [&key, change] {
      Card card = sample_card();
      change(card);
      return sample_record(key, card);
    };
  };
  // Seals text that was not made from a Card. The view is copied but not the characters, so
  // callers must pass text that lasts, as the literals below do.
  const auto with_text = [&](std::string_view text) {
    return [&key, text] { return record_of(codec::as_bytes(text), key, std::string(kQid)); };
  };
  // Unsupported is for a card whose version or form is not handled, Unreadable for one that is
  // malformed or disagrees with its record or the known devices. The text {"v":3} has no other
  // field and is still Unsupported, so the version has to be judged before the rest is required.
  // Most rows use time 10, far below the expiry of 2000, to keep expiry out of the result.
  const Case cases[] = {
      {"a device without a relay id here", [&] { return sample_record(key); }, {device("mac-asker", std::nullopt)},
       kExpires - 1, std::nullopt},
      {"another key id", [&] { return sample_record(test_key(3)); }, devices, 10, OpenFailure::NoKey},
      {"a card of a newer form", with_text(R"({"v":3})"), devices, 10, OpenFailure::Unsupported},
      {"not a card at all", with_text("[]"), devices, 10, OpenFailure::Unreadable},
      {"version 2 without its prompt", with_card([](Card& c) { c.v = 2; }), devices, 10, OpenFailure::Unsupported},
      {"version 2 with its prompt",
       with_card([](Card& c) {
         // Version 2 is accepted only together with an owner prompt; the row above sets the
         // version alone and is refused.
         c.v = 2;
         c.owner_prompt = envelope::OwnerPrompt{"t", "p", "user", "h", true, {"deny"}};
       }),
       devices, 10, std::nullopt},
      {"a qid one character off", with_card([](Card& c) { c.qid = "AAAAAAAAAAAAAAAAAAAAAQ"; }), devices, 10,
       OpenFailure::Unreadable},
      {"a digest of another run", with_card([](Card& c) { c.run.agent = "Codex"; }), devices, 10,
       OpenFailure::Unreadable},
      {"the asker under another relay id", [&] { return sample_record(key); }, {device("mac-asker", 6)}, 10,
       OpenFailure::Unreadable},
      {"an unknown asker", [&] { return sample_record(key); }, {device("mac-other", kAskerDevice)}, 10,
       OpenFailure::Unreadable},
      {"moved to another audience",
       [&] {
         // Changed after sealing: the label under the ciphertext still says member while the
         // record now says approvers.
         auto r = sample_record(key);
         r.to = "approvers";
         return r;
       },
       devices, 10, OpenFailure::Unreadable},
      {"expired at its expiry", [&] { return sample_record(key); }, devices, kExpires, OpenFailure::Expired},
  };
  for (const auto& c : cases) {
    const auto result = open_question(c.record(), kTeam, keys, c.devices, c.now);
    if (c.failure) {
      // Stops the test at the first wrong row, because error() may be read only when the result
      // holds no value.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.failure) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name;
    }
  }
  // An empty key list ends the same way as a list without the matching key id.
  EXPECT_EQ(open_question(sample_record(key), kTeam, {}, devices, 10).error(), OpenFailure::NoKey);
}

// Gives each test a question opened by the same route as above, a new P-256 key held by the
// signer, and a client that shares the scripted member, so a test steers replies and reads calls
// through member.
class AnswerFromMac : public ::testing::Test {
 protected:
  void SetUp() override {
    keys.push_back(key.clone());
    const std::vector<TrustedDevice> devices{device("mac-asker", kAskerDevice)};
    auto opened = open_question(sample_record(key), kTeam, keys, devices, 10);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use question and
    // signer without checking them.
    ASSERT_TRUE(opened);
    question = std::move(*opened);
    auto p256 = crypto::P256Key::generate();
    ASSERT_TRUE(p256);
    // Taken before the key moves into the signer; the signature test needs it to verify.
    public_key = p256->public_key();
    signer.emplace(std::move(*p256));
  }

  Answered<AnswerReceipt> answer(const Choice& choice, std::optional<AnswerProof> proof) {
    return answer_from_mac(client, *signer, question, "mac-self", choice, 1200, keys, std::move(proof), kEpoch);
  }
  // Works only for choices that need an owner action, since the result of remote_owner_action is
  // dereferenced unchecked. The proof is new and matches the question, and a test then spoils one
  // field at a time.
  AnswerProof proof_for(const Choice& choice) {
    return AnswerProof{*remote_owner_action(question, choice), BootClock::now(), kEpoch, {}, {}};
  }

  QuestionKey key = test_key(1);
  std::vector<QuestionKey> keys;
  OpenedQuestion question;
  std::vector<std::uint8_t> public_key;
  std::optional<DeviceKeySigner> signer;
  // Must stay above client, which is built from it: members are initialised in the order they are
  // declared.
  std::shared_ptr<ScriptedMember> member = std::make_shared<ScriptedMember>();
  QuestionsClient client{member};
};

TEST_F(AnswerFromMac, SendsASignedSealedAnswerThatTheAskerOpens) {
  const Choice choice = c::ApproveOnce{};
  const auto sent = answer(choice, proof_for(choice));
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_EQ(member->sent.size(), 1u);
  EXPECT_EQ(member->sent[0].first, "POST /v1/questions/AAAAAAAAAAAAAAAAAAAAAA/answers");
  const json::Json& body = member->sent[0].second;
  const Sealed sealed{body["key_id"], body["nonce"], body["ciphertext"]};
  EXPECT_EQ(body["v"], 1);

  // The asking Mac opens it under the answer label of the answering device's relay id.
  const auto plain = sealed.open(key.bytes(), envelope::answer_aad(kTeam, kQid, key.key_id(), kOwnDevice));
  ASSERT_TRUE(plain);
  // The device's relay id is part of the label, so the same ciphertext opens under 9 and must not
  // open under 10.
  EXPECT_FALSE(sealed.open(key.bytes(), envelope::answer_aad(kTeam, kQid, key.key_id(), kOwnDevice + 1)));
  const auto read = envelope::AnswerBody::parse(plain->bytes());
  ASSERT_TRUE(read);
  EXPECT_EQ(Choice::from_body(*read), choice);
  EXPECT_EQ(read->by, "mac-self");
  EXPECT_EQ(read->digest, question.card.digest);
  // Rebuilt from the digest and time found inside the sealed body, so the signature has to cover
  // the very values the asker reads.
  const auto text = envelope::answer_string("mac-self", kTeam, kQid, choice, read->digest, read->time);
  const auto signature = codec::base64url_decode_strict(read->signature);
  ASSERT_TRUE(text && signature);
  EXPECT_TRUE(crypto::p256_verify_der(public_key, codec::as_bytes(*text), *signature));
}

TEST_F(AnswerFromMac, AllowingAnswersNeedAFreshProofForThisQuestion) {
  const Choice once = c::ApproveOnce{};
  EXPECT_TRUE(answer(once, std::nullopt).error().is<AnswerError::OwnerCheckNeeded>());

  AnswerProof old = proof_for(once);
  // Nothing else in the proof changes, so its age of 61 seconds alone must be what gets it
  // refused.
  old.issued_at -= std::chrono::seconds(61);
  EXPECT_TRUE(answer(once, old).error().is<AnswerError::OwnerCheckNeeded>());

  AnswerProof other_epoch = proof_for(once);
  // Flips the lowest bit of the first byte, from 1 to 0; a single differing bit is enough to void
  // the proof.
  other_epoch.epoch[0] ^= 1;
  EXPECT_TRUE(answer(once, other_epoch).error().is<AnswerError::OwnerCheckNeeded>());

  AnswerProof other_question = proof_for(once);
  // The run and choice are the same and only the question id differs, so a matching local action
  // is not enough.
  other_question.action = broker::approvals::owner_auth::on_device(
      "BBBBBBBBBBBBBBBBBBBBBA", "Studio", *local_action(question.run, once));
  EXPECT_TRUE(answer(once, other_question).error().is<AnswerError::OwnerCheckNeeded>());

  AnswerProof window_gone = proof_for(once);
  // proof_for leaves this callback empty, which does not hinder an answer; one that returns false
  // voids an otherwise good proof.
  window_gone.window_generation_current = [] { return false; };
  EXPECT_TRUE(answer(once, window_gone).error().is<AnswerError::OwnerCheckNeeded>());
  // All five refusals above have to happen before the relay is called.
  EXPECT_TRUE(member->sent.empty());

  // Answers that allow nothing go without a proof.
  EXPECT_TRUE(answer(c::Deny{}, std::nullopt));
  EXPECT_TRUE(answer(c::CorrectEnvironment{RemoteEnvironment::Production, 7}, std::nullopt));
  EXPECT_TRUE(answer(c::CorrectEnvironment{RemoteEnvironment::Development, 7}, std::nullopt)
                  .error()
                  .is<AnswerError::OwnerCheckNeeded>());
  // Deny and the correction to Production were sent; the refused correction to Development added
  // no call.
  EXPECT_EQ(member->sent.size(), 2u);
  // A choice the question does not offer.
  EXPECT_TRUE(answer(c::Disconnect{}, std::nullopt).error().is<AnswerError::NotOffered>());
}

TEST_F(AnswerFromMac, RelayRefusalsAndLocalFailuresHaveTheirWords) {
  struct Case {
    MemberFailure failure;
    std::string message;
  };
  // Status and code together pick the words: 429 reads as a refusal for too_many_answers but as
  // busy for rate_limited, while question_settled reads the same under 409 and 400. A failure
  // without words of its own, such as 404 not_found, is printed inside a general sentence.
  const Case cases[] = {
      {{MemberFailure::Status{409, "question_settled"}}, "Already answered."},
      {{MemberFailure::Status{400, "question_settled"}}, "Already answered."},
      {{MemberFailure::Status{410, "question_expired"}}, "Expired."},
      {{MemberFailure::Status{403, "not_routed"}}, "This device cannot answer this question."},
      {{MemberFailure::Status{429, "too_many_answers"}}, "The relay refused the answer: too many answers."},
      {{MemberFailure::Status{404, "not_found"}},
       "The relay did not take the answer: Relay { status: 404, code: \"not_found\" }."},
      {{MemberFailure::Status{503, "busy"}}, "The relay is busy and did not take the answer. Try again in a moment."},
      {{MemberFailure::Status{429, "rate_limited"}}, "The relay is busy and did not take the answer. Try again in a moment."},
      {{MemberFailure::Unreachable{}}, "The relay did not answer. Try again."},
      {{MemberFailure::Locked{}}, "The vault locked. The answer was not sent."},
      {{MemberFailure::Status{401, "unauthorized"}}, "The relay did not take the answer: Removed."},
  };
  for (const auto& c : cases) {
    member->reply = std::unexpected(c.failure);
    // Deny needs no proof, so the scripted failure is what ends the call. The prefix c:: still
    // finds the choice namespace although the loop variable is also named c, because lookup before
    // :: ignores variables.
    const auto result = answer(c::Deny{}, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }

  member->device.reset();
  // The failed calls of the loop were recorded too, so the list is emptied before checking that a
  // member without a device id causes no call.
  member->sent.clear();
  EXPECT_EQ(answer(c::Deny{}, std::nullopt).error().message(), "Tovrel cannot send this answer from another device.");
  EXPECT_TRUE(member->sent.empty());
}

// The member's key signs whatever answer text it is given: an account-held key must take
// the answer label too, or a member that signs with it could never answer.
class RefusingSigner : public AnswerSigner {
 public:
  Result<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t>) const override {
    return fail("refused", "not one of the signer's labels");
  }
};

TEST_F(AnswerFromMac, ASignerThatRefusesTheLabelEndsInSigningFailed) {
  RefusingSigner refusing;
  const auto result = answer_from_mac(client, refusing, question, "mac-self", c::Deny{}, 1200, keys, std::nullopt,
                                      kEpoch);
  // The signer's own error text does not show in the message, which names only the step that
  // failed.
  EXPECT_EQ(result.error().message(), "Tovrel could not sign the answer.");
  EXPECT_TRUE(member->sent.empty());
}

}  // namespace
}  // namespace tovrel::questions::answer
