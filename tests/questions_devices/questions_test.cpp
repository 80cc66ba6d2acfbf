// Owner questions between two of the owner's devices. The asking Mac is this test over a real
// vault file: it keeps the question key and the trusted devices, seals a waiting run's card,
// reads the answer back and turns it into the owner action it applies, and publishes its
// week's feed. The second device is its own process (the question device) that holds its own
// P-256 trusted-device key and receives the question key on standard input, as a paired
// device holds it; records pass between them as the relay's JSON in a private folder.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "questions/answer.hpp"
#include "questions/card.hpp"
#include "questions/feed.hpp"
#include "questions/feed_build.hpp"
#include "questions/testing/sample_run.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/device_records/question_keys.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::questions {
namespace {

namespace fs = std::filesystem;
using json::Json;
using vault::trusted_device::TrustedDeviceKind;

// Checks a question's whole round trip and the week's feed between a vault in this process and a
// second program started through run_process. SetUp has that program make its key pair and
// registers the public half, and later runs of it get the vault's question key on standard input.
// A question goes out through post, the device's "answer" command leaves answer.json, and
// answer_record and apply turn that into an owner action or nothing. The refusal test spoils one
// part of this path at a time, while the feed test seals weekly totals and compares what the
// device prints. The steps share one temporary folder and one vault, so a card must be posted
// before the device answers, and an answer must exist before it is read.
constexpr std::string_view kTeam = "t_abcdefghij";
constexpr std::string_view kDeviceUuid = "5e7d1c2a-9b4f-4e21-a3c8-0d6f2b1e9a47";
constexpr std::string_view kMacUuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// The two relay numbers must differ from each other and from the neighbours the tests try: 22
// stands for a wrong answering device and 5 for a wrong publisher.
constexpr std::uint64_t kMacRelayId = 4;
constexpr std::uint64_t kDeviceRelayId = 21;

std::uint64_t now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// Status 0 means the command did its work and 3 that the device refused the record. The text is
// kept as printed, newline included, since tests compare it whole.
struct DeviceRun {
  int status = -1;
  std::string out;
};

class TwoDevices : public ::testing::Test {
 protected:
  // The order matters: the public key must exist before the device can be registered, and the
  // question key must exist before any command other than keygen, because device() hands it over.
  void SetUp() override {
    const auto made = device("keygen", "");
    ASSERT_EQ(made.status, 0) << made.out;
    ASSERT_TRUE(made.out.starts_with("public "));
    // Skips the 7 characters of "public " and decodes 130 hex digits into 65 bytes, the size of an
    // uncompressed P-256 point: one prefix byte and two 32-byte coordinates.
    device_public = *codec::hex_decode(made.out.substr(7, 130));
    ASSERT_TRUE(vault().register_trusted_device(kDeviceUuid, "Laptop", TrustedDeviceKind::Mac, device_public,
                                                std::nullopt));
    // An answer record names its device by relay number, while the signature check needs a uuid
    // and a public key. This ties number 21 to the device registered above.
    ASSERT_TRUE(vault().set_trusted_device_relay_id(kDeviceUuid, kTeam, kDeviceRelayId));
    ASSERT_TRUE(vault().ensure_question_key());
    ASSERT_TRUE(vault().set_questions_team(kTeam));
  }

  vault::Vault& vault() { return tv.vault(); }

  // The second device, handed the question key as a paired device holds it.
  DeviceRun device(std::string_view command, std::string extra) {
    std::string input;
    // keygen runs from SetUp before the vault has a question key, so it gets empty input.
    if (command != "keygen") {
      auto handoff = vault().question_key_for_handoff();
      EXPECT_TRUE(handoff);
      // One setting a line, each a word followed by its values. Text in extra follows the asker
      // line, so a caller must end its own lines with a newline.
      input = "key " + codec::hex_encode(handoff->key.bytes()) + "\nteam " + std::string(kTeam) + "\ndevice " +
              std::to_string(kDeviceRelayId) + "\nself " + std::string(kDeviceUuid) + "\nasker " +
              std::string(kMacUuid) + " " + std::to_string(kMacRelayId) + "\n" + extra;
    }
    const auto result = tovrel::testing::run_process(TOVREL_QUESTION_DEVICE, {std::string(command), dir.path().string()},
                                             input, std::chrono::seconds(60));
    // The input holds the question key in hex, so this copy is overwritten as soon as the process
    // has ended.
    wipe(input.data(), input.size());
    // Exit status 3 is a refusal that some tests expect, so it is left to the caller. Any other
    // nonzero status fails the test here with the device's error text, yet the result is still
    // returned.
    if (result.exit_status != 0 && result.exit_status != 3) ADD_FAILURE() << command << ": " << result.err;
    return DeviceRun{result.exit_status, result.out};
  }

  // Gives a list of one key, or an empty list when the vault cannot read its key or has none. With
  // an empty list an answer has no key to open with.
  std::vector<vault::questions::QuestionKey> keys() {
    std::vector<vault::questions::QuestionKey> out;
    auto key = vault().question_key();
    if (key && *key) out.push_back(std::move(**key));
    return out;
  }

  // The card of the run, sealed by this computer under the card label and listed as the relay lists it.
  client::QuestionRecord post(const envelope::Card& card, std::uint64_t expires_at) {
    const auto key = vault().question_key();
    EXPECT_TRUE(key && *key);
    const auto& k = **key;
    const auto plain = card.to_plaintext();
    EXPECT_TRUE(plain);
    // The label binds team, question id, key id, audience and expiry to the ciphertext. The record
    // below must repeat the same values, since opening needs an identical label.
    const auto sealed =
        envelope::Sealed::make(k.bytes(), envelope::card_aad(kTeam, card.qid, k.key_id(), "member", expires_at),
                               plain->bytes());
    client::QuestionRecord record;
    record.qid = card.qid;
    record.seq = 1;
    record.to = "member";
    record.from_device_id = kMacRelayId;
    record.key_id = sealed->key_id;
    record.nonce = sealed->nonce;
    record.ciphertext = sealed->ciphertext;
    record.created_at = now();
    record.expires_at = expires_at;
    record.state = "open";
    write_json("question.json", {{"qid", record.qid},
                                 {"seq", record.seq},
                                 {"to", record.to},
                                 {"from_device_id", record.from_device_id},
                                 {"key_id", record.key_id},
                                 {"nonce", record.nonce},
                                 {"ciphertext", record.ciphertext},
                                 {"created_at", record.created_at},
                                 {"expires_at", record.expires_at},
                                 {"state", record.state}});
    return record;
  }

  // Returns void because ASSERT_TRUE needs it. A failed write ends this helper and marks the test
  // failed, but the caller carries on.
  void write_json(std::string_view name, const Json& value) {
    ASSERT_TRUE(files::write_file_atomic(dir.path() / name, value.dump()));
  }

  // Needs an answer.json left by an earlier "answer" run. The values fill the record by position,
  // so their order must follow the struct's fields, and a field absent from the JSON throws.
  client::AnswerRecord answer_record() {
    const Json j = Json::parse(*files::read_text_file(dir.path() / "answer.json", 1 << 16));
    return client::AnswerRecord{j.at("id"),     j.at("device_id"), j.at("member_id"),  j.at("role"),
                                j.at("key_id"), j.at("nonce"),     j.at("ciphertext"), j.at("at")};
  }

  // The asking Mac's side: the answer read, its signature checked with the key this vault
  // holds for the device, and the owner action it applies to the waiting run.
  std::optional<answer::OwnerAction> apply(const client::AnswerRecord& record, std::string_view qid,
                                           const envelope::Card& card, const answer::PendingRun& run) {
    const auto devices = vault().trusted_devices();
    EXPECT_TRUE(devices);
    const auto k = keys();
    // The first gate: the record must open and fit this question id, card digest and run. The
    // signature is not settled here; it is checked below with the key of the device that
    // read_answer found.
    const auto read = answer::read_answer(record, kTeam, qid, card.digest, run, k, *devices);
    if (!read) return std::nullopt;
    // Rebuilds the text the device signed from this side's own uuid, team, question id and digest,
    // plus the choice and time taken from the answer. A difference in any of them makes the
    // signature fail.
    const auto text =
        envelope::answer_string(read->device.uuid, kTeam, qid, read->choice, card.digest, read->body.time);
    if (!text || !crypto::p256_verify_der(read->device.sign_key, codec::as_bytes(*text), read->signature)) {
      return std::nullopt;
    }
    return answer::local_action(run, read->choice);
  }

  // Counts the recorded owner interactions, so a test can compare the number before and after
  // refused answers.
  std::int64_t interactions() {
    return vault::testing::query_int(tv.conn(), "SELECT count(*) FROM owner_interaction");
  }

  vault::testing::TestVault tv;
  // Doubles as the relay: question.json, answer.json and feed.json pass through it, and its path
  // is an argument of each device run.
  tovrel::testing::TempDir dir;
  std::vector<std::uint8_t> device_public;
};

// Draws a new question id on each call, so two cards of the same run are two different questions.
envelope::Card card_of(const answer::PendingRun& run) {
  return envelope::Card::from_run(*envelope::new_qid(), std::string(kMacUuid), "Studio", now(), run);
}

TEST_F(TwoDevices, AQuestionIsAnsweredOnTheSecondDeviceAndApplied) {
  const auto run = questions::testing::sample_run();
  const auto card = card_of(run);
  post(card, now() + 300);

  const auto answered = device("answer", "");
  ASSERT_EQ(answered.status, 0) << answered.out;
  EXPECT_EQ(answered.out, "answered approve_once\n");

  const auto action = apply(answer_record(), card.qid, card, run);
  ASSERT_TRUE(action);
  // Compares the whole action, run included, so an approval that carried a different command would
  // fail.
  EXPECT_EQ(*action, answer::OwnerAction(broker::approvals::owner_auth::act::ApproveRun{run}));
}

// Starts from one good answer and changes a single thing per case, so that each refusal points at
// the check it is meant for. Counts taken at the end show the vault unchanged.
TEST_F(TwoDevices, RefusedRecordsApplyNothing) {
  const auto run = questions::testing::sample_run();
  const auto card = card_of(run);
  post(card, now() + 300);
  ASSERT_EQ(device("answer", "").status, 0);
  // Kept in memory because answer.json is deleted below and the cases go on altering copies of
  // this record.
  const auto good = answer_record();
  const std::int64_t interactions_before = interactions();

  // A card sealed to another key: the second device cannot open it.
  {
    std::array<std::uint8_t, 32> other{};
    other.fill(9);
    const auto plain = card.to_plaintext();
    const auto sealed = envelope::Sealed::make(
        other, envelope::card_aad(kTeam, card.qid, envelope::key_id_of(other), "member", now() + 300), plain->bytes());
    Json q = Json::parse(*files::read_text_file(dir.path() / "question.json", 1 << 16));
    // The id is replaced together with the nonce and ciphertext, so the record names the other key
    // consistently. The device was handed the vault's key alone and has nothing to open it with.
    q["key_id"] = sealed->key_id;
    q["nonce"] = sealed->nonce;
    q["ciphertext"] = sealed->ciphertext;
    write_json("question.json", q);
    // Clears the earlier good answer, or the check that no answer was written would find the old
    // file.
    fs::remove(dir.path() / "answer.json");
    const auto refused = device("answer", "");
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(refused.out, "refused the question does not open\n");
    EXPECT_FALSE(fs::exists(dir.path() / "answer.json"));
  }

  const auto other_card = card_of(run);
  // The record is a function, so each case builds its altered copy when the loop reaches it and
  // leaves the good one untouched.
  struct Case {
    const char* name;
    std::function<client::AnswerRecord()> record;
    std::string qid;
  };
  const Case cases[] = {
      {"replayed for another question", [&] { return good; }, other_card.qid},
      {"moved to another answering device",
       [&] {
         auto r = good;
         r.device_id = kDeviceRelayId + 1;
         return r;
       },
       card.qid},
      {"truncated envelope",
       [&] {
         auto r = good;
         r.ciphertext.resize(r.ciphertext.size() - 3);
         return r;
       },
       card.qid},
      {"truncated to less than a tag",
       [&] {
         auto r = good;
         r.ciphertext.resize(10);
         return r;
       },
       card.qid},
      {"sealed with a key this vault does not hold",
       [&] {
         auto r = good;
         r.key_id = "0000000000000000";
         return r;
       },
       card.qid},
  };
  for (const auto& c : cases) {
    // Picks the card that belongs to the case's question id. The replayed answer is thus tried
    // against a consistent second question, not against a mismatched id and digest.
    const auto& target = c.qid == card.qid ? card : other_card;
    EXPECT_FALSE(apply(c.record(), c.qid, target, run)) << c.name;
  }
  // The answer of another question's run: same question id, another run behind the card.
  auto other_run = run;
  // One more argument makes it a different command, so the digest of its card no longer matches
  // the one the answer was given for.
  other_run.command.push_back("--force");
  EXPECT_FALSE(apply(good, card.qid, card_of(other_run), other_run));

  // Removing the device replaces the key: its answers no longer open or verify.
  ASSERT_TRUE(*vault().remove_trusted_device_and_rotate(kDeviceUuid));
  // This has to stay the last case: once the device is gone and the key replaced, the cases above
  // would be refused whatever they altered.
  EXPECT_FALSE(apply(good, card.qid, card, run));

  EXPECT_EQ(interactions(), interactions_before);
  EXPECT_EQ(vault::testing::query_int(tv.conn(), "SELECT count(*) FROM agent_exception"), 0);
}

TEST_F(TwoDevices, TheWeeksFeedIsReadBackOnTheSecondDevice) {
  const std::int64_t item = vault::testing::add_custom(vault(), "Stripe live key");
  auto agent = vault().register_agent("Claude Code");
  ASSERT_TRUE(agent);
  const auto agent_id = static_cast<std::int64_t>(agent->agent.id);
  // A use on each of the last seven days, and one older.
  for (int day = 0; day <= 7; ++day) {
    // Eight rows, each a minute older than a whole number of days. Day 6 lies 6 days and 60
    // seconds back, inside the week; day 7 lies 7 days and 60 seconds back, just outside it.
    auto st = tv.conn().prepare(
        "INSERT INTO item_use (at, item_id, agent_id, agent_name, project_key, project_label, action_kind, "
        "command_summary, hosts, outcome, decided_by, answered_on) "
        "VALUES (?1, ?2, ?3, 'Claude Code', '', 'shop', 'read', 'npm run deploy', '[]', 'allowed', 'bouncer', '')");
    ASSERT_TRUE(st);
    st->bind(1, static_cast<std::int64_t>(now()) - day * 86400 - 60).bind(2, item).bind(3, agent_id);
    ASSERT_TRUE(st->run());
  }
  ASSERT_TRUE(vault().add_agent_exception(agent_id, item, vault::exceptions::ExceptionKind::AlwaysAsk));

  // The 7 passed here appears again in the label and as the record's seq. The label and seq must
  // agree, or the device would build another label and the feed would not open.
  auto built = feed::build_feed(vault(), feed::MacIdentity{std::string(kMacUuid), "Studio"}, 7, now());
  ASSERT_TRUE(built);
  auto text = feed::fit(*built, feed::kFeedBudget, now());
  ASSERT_TRUE(text);
  text->append("\n");
  const auto key = vault().question_key();
  const auto& k = **key;
  const auto sealed = envelope::Sealed::make(k.bytes(), feed::feed_aad(kTeam, kMacRelayId, 7, k.key_id()),
                                             text->bytes());
  write_json("feed.json", {{"device_id", kMacRelayId},
                           {"seq", 7},
                           {"change", 1},
                           {"key_id", sealed->key_id},
                           {"nonce", sealed->nonce},
                           {"ciphertext", sealed->ciphertext},
                           {"updated_at", now()}});

  const auto read = device("feed", "publisher " + std::to_string(kMacRelayId) + "\n");
  ASSERT_EQ(read.status, 0) << read.out;
  // Seven uses fall within the week while the recent figure takes in all eight rows. by_you is 0
  // because the rows were decided by the bouncer, and the one exception is the AlwaysAsk added
  // above.
  EXPECT_EQ(read.out, "mac Studio\nby_you 0\nagents 1\nagent " + std::to_string(agent_id) +
                          " Claude Code uses 7 recent 8 exceptions 1\n");

  // Under another publisher's number the label differs and nothing opens.
  const auto moved = device("feed", "publisher " + std::to_string(kMacRelayId + 1) + "\n");
  // The sealed file is the same as in the run before; only the publisher line on standard input
  // went from 4 to 5.
  EXPECT_EQ(moved.status, 3);
  EXPECT_EQ(moved.out, "refused the feed does not open\n");
}

}  // namespace
}  // namespace tovrel::questions
