/*
 * Signs statements with freshly generated P-256 keys and compares the kind of refusal, or its
 * absence, with tables of expected results. The first tests call the freshness and verify
 * functions directly, on devices built in memory and with a fixed clock. The later ones send whole
 * checks through an OwnerGate to an unlocked vault holding a phone, this Mac, a team seat, a
 * companion device, an agent and an item. That vault is built once and shared by the suite, so
 * counts of audit rows are compared with a count taken just before the call.
 */
#include "broker/approval_queue/remote_checks.hpp"

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "companion/crypto.hpp"
#include "questions/approval_records/digest.hpp"
#include "questions/feed_names.hpp"
#include "vault/access/access_once.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/device_records/companion_records.hpp"
#include "vault/device_records/question_keys.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/device_records/trusted_device_membership.hpp"
#include "vault/records_usage/stored_action_kind.hpp"
#include "vault/testing/devices_fixture.hpp"
#include "vault/testing/records_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::broker::approvals::owner_auth {
namespace {

using Kind = OwnerAuthError::Kind;
using questions::envelope::Choice;
using questions::envelope::RemoteEnvironment;
using questions::feed::ExceptionKind;
using questions::feed::RemovalAction;
using vault::trusted_device::TrustedDeviceKind;
namespace choice = questions::envelope::choice;

using Bytes = std::vector<std::uint8_t>;

// A key pair whose public half is also kept as bytes, the form in which devices are registered.
// Failures throw because gtest's fatal assertions cannot be used in functions that return a value.
struct Signer {
  crypto::P256Key key;
  Bytes public_key;

  static Signer make() {
    auto key = crypto::P256Key::generate();
    if (!key) throw std::runtime_error("no P-256 key");
    // The public key is read before the braces below move the key away. Those are evaluated from
    // left to right, so reading it there would ask a moved-from key.
    Bytes pub = key->public_key();
    return {std::move(*key), std::move(pub)};
  }
  Bytes sign(std::string_view text) const {
    auto signature = key.sign_der(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!signature) throw std::runtime_error("signing failed");
    return *signature;
  }
};

// What a refused or passed check gives, compared by kind only.
std::optional<Kind> outcome(const std::expected<void, OwnerAuthError>& result) {
  // Empty means the check passed, so a table row can state a pass and a refusal in the same field.
  if (result) return std::nullopt;
  return result.error().kind;
}
// Drops the proof of a passed gate check. Tests that care about its method or window look at the
// result itself.
std::optional<Kind> outcome(const std::expected<OwnerProof, OwnerAuthError>& result) {
  if (result) return std::nullopt;
  return result.error().kind;
}

// A waiting run whose question has one item with an unconfirmed environment, a project,
// and offers allowing it once, in the project, in production, and correcting the item.
PendingRun waiting_run(std::string cwd = "/work/app") {
  PendingRun run;
  run.id = 7;
  run.agent = "claude";
  run.command = {"curl", "https://api.stripe.com/v1/charges"};
  // The one part callers vary. The ids and the project stay the same, so waiting_run("/elsewhere")
  // has the same id 7 but another digest, and a signature for it must not pass for the default
  // run.
  run.cwd = std::move(cwd);
  run.env_names = {"STRIPE_KEY"};
  run.purpose = "list charges";
  run.question.id = 7;
  // Item 1 is the one that the environment corrections in the tables name. Item 2 is absent on
  // purpose there, to get a refusal.
  run.question.item_ids = {1};
  run.question.project = project::Project{"/work/app", "app", "/work/app"};
  run.question.items = {QuestionItem{1, "Stripe", false, true, false}};
  run.question.valid_answers = {AnswerKind{}, AnswerKind::in_project(vault::ActionKind::Read),
                                AnswerKind::production(vault::ActionKind::Read),
                                AnswerKind{AnswerKind::Tag::CorrectEnvironment, vault::ActionKind::Read}};
  return run;
}

// ---- the time and signature rules, on devices held in memory ----

TEST(RemoteFreshnessTest, SixtySecondsEitherWayPass) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t signed_at, now;
    bool fresh;
  };
  // 1060 at 1000 passes as 1060 <= 1060, and 939 fails as 1000 > 999. The rows at kMax need
  // saturating sums: signed at kMax with now at kMax - 60, a wrapped t + 60 would be 59 and the
  // fresh statement would be refused. The reverse row tests the other sum in the same way.
  const Case cases[] = {
      {1000, 1000, true}, {1060, 1000, true},  {940, 1000, true},   {1061, 1000, false},
      {939, 1000, false}, {kMax, kMax - 60, true}, {kMax - 60, kMax, true}, {0, kMax, false},
      {kMax, 0, false},   {0, 60, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fresh_signing_time(c.signed_at, c.now), c.fresh) << c.signed_at << " at " << c.now;
  }
}

// Calls the verify functions without a vault or a gate. The two key pairs belong to the fixture
// object, so they are new for each test and shared by the device and the signature within it.
class RemoteStatementTest : public ::testing::Test {
 protected:
  // The verify functions take the time as an argument, so a fixed value lets the rows sit exactly
  // on 60 and 61 seconds without racing a clock.
  static constexpr std::uint64_t kNow = 1'700'000'000;
  static constexpr std::string_view kTeam = "t_abcdefghij";
  static constexpr std::string_view kQid = "AAAAAAAAAAAAAAAAAAAAAA";
  // Not computed from a question. The direct check takes the digest as an argument, so it only has
  // to be the same when signing and when checking.
  const std::string digest_ = std::string(64, 'a');

  vault::TrustedDevice device(TrustedDeviceKind kind, bool with_answer_key) const {
    vault::TrustedDevice d;
    d.uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    d.name = "Phone";
    d.kind = kind;
    d.sign_key = sign_.public_key;
    // Without an answer key the field stays unset, which is how a phone that can only sign plainly
    // looks to the check.
    if (with_answer_key) d.answer_key = answer_.public_key;
    return d;
  }
  // The signer is chosen apart from the device, so a row can sign a correct text with a key the
  // check does not expect. If no text can be built, value() throws and the test fails, instead of
  // the row passing as a refusal.
  Bytes signed_answer(const vault::TrustedDevice& d, const Choice& c, std::uint64_t at, const Signer& by) const {
    const auto text = questions::envelope::answer_string(d.uuid, kTeam, kQid, c, digest_, at);
    return by.sign(text.value());
  }

  Signer sign_ = Signer::make();
  Signer answer_ = Signer::make();
};

// Pins which key an answer needs. On an iPhone a denial and a correction to production take the
// signing key, while allowing and a correction to development take the answer key. A Mac allows
// with its signing key.
TEST_F(RemoteStatementTest, KeyChoiceAndTimeRules) {
  using K = TrustedDeviceKind;
  const Choice deny = choice::Deny{};
  const Choice once = choice::ApproveOnce{};
  const Choice to_production = choice::CorrectEnvironment{RemoteEnvironment::Production, 1};
  const Choice to_development = choice::CorrectEnvironment{RemoteEnvironment::Development, 1};
  struct Case {
    std::string name;
    K kind;
    bool answer_key;
    Choice choice;
    std::int64_t age;  // seconds before now
    bool signed_with_answer_key;
    std::optional<Kind> refusal;
  };
  // The watch row would also be stale at 3600 seconds, so getting DeviceUnknown shows that the
  // device kind is judged before the time. The two rows about allowing without an answer key and
  // with the wrong signature are separate because one lacks the key and the other holds it but did
  // not use it.
  const Case cases[] = {
      {"a watch is refused before its age is looked at", K::Watch, true, once, 3600, true, Kind::DeviceUnknown},
      {"an iPhone denies with its signing key", K::Iphone, false, deny, 0, false, std::nullopt},
      {"an iPhone cannot allow without an answer key", K::Iphone, false, once, 0, false, Kind::DeviceUnknown},
      {"an iPhone allows with its answer key", K::Iphone, true, once, 0, true, std::nullopt},
      {"an allowing answer signed with the signing key", K::Iphone, true, once, 0, false, Kind::DeviceUnknown},
      {"a correction to production is signed plainly", K::Iphone, false, to_production, 0, false, std::nullopt},
      {"a correction to development needs the answer key", K::Iphone, false, to_development, 0, false,
       Kind::DeviceUnknown},
      {"a Mac allows with its signing key", K::Mac, false, once, 0, false, std::nullopt},
      {"sixty seconds old passes", K::Mac, false, once, 60, false, std::nullopt},
      {"sixty-one seconds old is stale", K::Mac, false, once, 61, false, Kind::DeviceStale},
      {"sixty seconds ahead passes", K::Mac, false, once, -60, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto d = device(c.kind, c.answer_key);
    // Subtracted as signed numbers because a negative age lies in the future: -60 gives
    // 1'700'000'060, which passes. An age of 61 gives 1'699'999'939, and 60 more is still one
    // second short of now, so it is stale.
    const auto at = static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) - c.age);
    const auto signature = signed_answer(d, c.choice, at, c.signed_with_answer_key ? answer_ : sign_);
    EXPECT_EQ(outcome(verify_remote_answer(d, kTeam, kQid, c.choice, digest_, at, signature, kNow)), c.refusal)
        << c.name;
  }
}

TEST_F(RemoteStatementTest, MalformedKeysSignaturesAndTextsAreUnknown) {
  const Choice deny = choice::Deny{};
  const auto good = device(TrustedDeviceKind::Mac, false);
  const auto signature = signed_answer(good, deny, kNow, sign_);

  // An uncompressed P-256 point has 65 bytes, a marker byte and two 32-byte coordinates, so this
  // leaves 64.
  auto short_key = good;
  short_key.sign_key.pop_back();
  auto compressed_even = good;
  // The first 33 bytes are the marker and the X coordinate, the length of a compressed point. With
  // the marker set to 2 or 3, one of the two copies is the very key that signed, whichever parity
  // its Y has. The refusal of both therefore comes from the form of the key, not from a mismatch.
  compressed_even.sign_key.assign(good.sign_key.begin(), good.sign_key.begin() + 33);
  compressed_even.sign_key[0] = 2;
  auto compressed_odd = compressed_even;
  compressed_odd.sign_key[0] = 3;
  Bytes long_signature = signature;
  // A DER signature for P-256 has at most 72 bytes, so this is one more than the longest. The
  // valid signature stays in front, followed by zeros.
  long_signature.resize(73, 0);

  struct Case {
    std::string name;
    vault::TrustedDevice device;
    Bytes signature;
    std::string_view question;
  };
  const Case cases[] = {
      {"a 64-byte key", short_key, signature, kQid},
      {"a compressed key starting with 2", compressed_even, signature, kQid},
      {"a compressed key starting with 3", compressed_odd, signature, kQid},
      {"a 73-byte signature", good, long_signature, kQid},
      {"an answer for another question", good, signature, "BBBBBBBBBBBBBBBBBBBBBB"},
      {"no answer text without a question id", good, signature, ""},
  };
  for (const auto& c : cases) {
    // Signed and checked at the same second, so age cannot be the cause of a refusal here.
    EXPECT_EQ(outcome(verify_remote_answer(c.device, kTeam, c.question, deny, digest_, kNow, c.signature, kNow)),
              Kind::DeviceUnknown)
        << c.name;
  }
  // The unaltered device, question and signature pass, which shows that the refusals above come
  // from the alterations.
  EXPECT_EQ(outcome(verify_remote_answer(good, kTeam, kQid, deny, digest_, kNow, signature, kNow)), std::nullopt);
}

TEST_F(RemoteStatementTest, FeedRemovalKeysAndTimes) {
  RemovalAction base;
  base.by = "0f8fad5b-d9cb-469f-a165-70867728950e";
  base.to = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  base.team = std::string(kTeam);
  base.action_id = std::string(kQid);
  base.item = std::string(32, 'b');
  base.names = std::string(64, 'c');
  base.agent = 3;
  // Older than the 60 seconds on purpose: the passing rows show that freshness is judged by
  // signed_at and not by the creation time.
  base.created_at = kNow - 500;
  base.feed_seq = 9;
  base.signed_at = kNow;

  struct Case {
    std::string name;
    TrustedDeviceKind kind;
    bool answer_key;
    ExceptionKind exception;
    std::int64_t age;
    bool signed_with_answer_key;
    std::string by;
    std::optional<Kind> refusal;
  };
  // Removing a never or an always-ask exception needs the answer key, lifting an only limit does
  // not. The Mac row holds an answer key and signs with it, so nothing but the kind of device is
  // left to refuse it.
  const Case cases[] = {
      {"a removal signed with the answer key", TrustedDeviceKind::Iphone, true, ExceptionKind::Never, 0, true, base.by,
       std::nullopt},
      {"lifting an only limit is signed plainly", TrustedDeviceKind::Iphone, false, ExceptionKind::Only, 0, false,
       base.by, std::nullopt},
      {"no answer key for an always-ask removal", TrustedDeviceKind::Iphone, false, ExceptionKind::AlwaysAsk, 0, false,
       base.by, Kind::DeviceUnknown},
      {"sixty-one seconds old", TrustedDeviceKind::Iphone, true, ExceptionKind::Never, 61, true, base.by,
       Kind::DeviceStale},
      {"a Mac cannot send removals", TrustedDeviceKind::Mac, true, ExceptionKind::Never, 0, true, base.by,
       Kind::DeviceUnknown},
      {"another iPhone than the sender", TrustedDeviceKind::Iphone, true, ExceptionKind::Never, 0, true,
       "11111111-2222-4333-8444-555555555555", Kind::DeviceUnknown},
  };
  for (const auto& c : cases) {
    auto removal = base;
    removal.kind = c.exception;
    removal.signed_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) - c.age);
    // Kind and time are set before the text is taken, so that the signature covers the statement
    // that is checked.
    const auto signature = (c.signed_with_answer_key ? answer_ : sign_).sign(removal.string().value());
    // Changed after signing. In the row with another iPhone the sender then matches neither the
    // device, whose uuid is that of base.by, nor the text that was signed.
    removal.by = c.by;
    auto d = device(c.kind, c.answer_key);
    EXPECT_EQ(outcome(verify_remote_action(d, removal, signature, kNow)), c.refusal) << c.name;
  }
}

// ---- the four alternatives through the gate, on a real vault ----

class RemoteGateTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kTeam = "t_abcdefghij";
  static constexpr std::string_view kQid = "AAAAAAAAAAAAAAAAAAAAAA";
  static constexpr std::string_view kPhoneUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // This computer itself. It is registered under the same public key as the team seat below, and a
  // feed removal has to be addressed to it.
  static constexpr std::string_view kMacUuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  static constexpr std::string_view kCompanionId = "0123456789abcdef0123456789abcdef";

  // Builds the one vault that the tests of this suite share. Tests must not rely on an empty audit
  // table, since earlier ones may have added rows.
  static void SetUpTestSuite() {
    home_ = std::make_unique<tovrel::testing::TempHome>();
    const auto dir = home_->path() / "vaults";
    std::filesystem::create_directories(dir);
    auto created = vault::Vault::create(dir / "remote.db", vault::testing::kTestPassphrase);
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->unlock(vault::testing::kTestPassphrase));
    slot_ = std::make_shared<vault::VaultSlot>();
    slot_->vault.emplace(std::move(*created));
    keys_ = std::make_unique<SuiteKeys>();
    // Taken after the vault was moved into the slot, so it refers to the object the gate will use.
    // The mutex is not needed yet, as no gate has the slot.
    vault::Vault& v = *slot_->vault;

    ASSERT_TRUE(v.register_trusted_device(kPhoneUuid, "Phone", TrustedDeviceKind::Iphone, keys_->phone_sign.public_key,
                                          std::span<const std::uint8_t>(keys_->phone_answer.public_key)));
    ASSERT_TRUE(v.register_trusted_device(kMacUuid, "Studio", TrustedDeviceKind::Mac, keys_->this_mac.public_key,
                                          std::nullopt));
    // The seat ties this Mac to the team for questions. Its sample key is replaced by the Mac's
    // own, so that the seat and the device record agree.
    auto membership =
        vault::testing::sample_seat(std::string(kTeam), {vault::trusted_device::MembershipPurpose::Questions});
    membership.public_key = keys_->this_mac.public_key;
    ASSERT_TRUE(v.add_relay_membership(membership));

    auto conn = v.connection();
    ASSERT_TRUE(conn);
    // The companion phone is written straight to its table. It gets two different keys, so a row
    // can show that a signature with the request key does not count as an approval.
    auto insert = (*conn)->prepare(
        "INSERT INTO companion_device (device_id, name, request_key, approval_key, paired_at) VALUES (?1, 'iPhone', "
        "?2, ?3, 1)");
    ASSERT_TRUE(insert);
    insert->bind(1, kCompanionId).bind_blob(2, keys_->companion_request.public_key)
        .bind_blob(3, keys_->companion_approval.public_key);
    ASSERT_TRUE(insert->step());

    agent_ = vault::testing::add_agent(v, "claude", true);
    item_ = vault::testing::add_login(v, "Stripe", "sk_live_abcdefghijklmnop");
  }
  static void TearDownTestSuite() {
    // The vault goes before its temporary directory, so the database is not open when that is
    // dropped.
    slot_.reset();
    keys_.reset();
    home_.reset();
  }

  // Takes the slot's mutex as the checks do, so it is called before and after authorize. The count
  // grows over the suite, hence callers compare differences.
  std::int64_t owner_checks() const {
    std::lock_guard lock(slot_->mutex);
    auto conn = slot_->vault->connection();
    return vault::testing::query_int(**conn, "SELECT count(*) FROM owner_interaction WHERE kind = 'owner_check'");
  }
  static std::uint64_t now() { return vault::access_once::now(); }

  OwnerCheck::PhoneApproval phone(std::string device_id, bool remember, const PendingRun& run, std::uint64_t at,
                   const Signer& by) const {
    // The text is built before device_id is moved into the result. Some rows use an id that may
    // give no text, and the fallback still yields a check, so the refusal comes from the gate and
    // not from this helper.
    const auto text = companion::crypto::approve_string(device_id, remember, run.id,
                                                        companion::digest::run_digest_hex(run), at);
    return {std::move(device_id), by.sign(text.value_or("")), at};
  }
  OwnerCheck::AnswerWithChoice with_choice(const Choice& c, const PendingRun& run,
                                           std::string device = std::string(kPhoneUuid)) const {
    // Read once and used for both the text and the check. Two readings could fall into different
    // seconds, and the signature would then not match the stated time.
    const auto at = now();
    const auto text = questions::envelope::answer_string(device, kTeam, kQid, c,
                                                         companion::digest::question_digest_v2_hex(run), at);
    return {device, std::string(kTeam), std::string(kQid), keys_->phone_answer.sign(text.value()), c, run, at};
  }
  // The check carries no choice, so the gate has to derive the signed one from the action. The run
  // that is signed and the run that is sent along are separate arguments: an action such as
  // ChangeItemAgentSettings names no run, and the check must bring it.
  OwnerCheck::AnswerForAction for_action(const Choice& c, const PendingRun& digest_of,
                                         std::optional<PendingRun> waiting) const {
    const auto at = now();
    const auto text = questions::envelope::answer_string(kPhoneUuid, kTeam, kQid, c,
                                                         companion::digest::question_digest_v2_hex(digest_of), at);
    return {std::string(kPhoneUuid), std::string(kTeam), std::string(kQid), keys_->phone_answer.sign(text.value()),
            at, std::move(waiting)};
  }
  RemovalAction removal(ExceptionKind kind) const {
    RemovalAction r;
    r.by = std::string(kPhoneUuid);
    r.to = std::string(kMacUuid);
    r.team = std::string(kTeam);
    r.action_id = std::string(kQid);
    // Held from here to the return because the item's uuid and the names are read from the vault.
    // The caller must not hold the mutex already.
    std::lock_guard lock(slot_->mutex);
    r.item = slot_->vault->item_uuid(item_).value().value();
    auto names = questions::feed::names_in_vault(*slot_->vault, static_cast<std::uint64_t>(agent_),
                                                 static_cast<std::uint64_t>(item_), kMacUuid);
    // Takes the first of the names this vault gives for the agent, the item and this Mac. A
    // removal that carries other names is refused.
    r.names = names.value().value().front();
    r.agent = static_cast<std::uint64_t>(agent_);
    r.created_at = 1;
    r.feed_seq = 1;
    r.signed_at = now();
    r.kind = kind;
    return r;
  }
  OwnerCheck feed(const RemovalAction& r) const {
    // Follows the key rule of removals, the signing key for an only limit and the answer key
    // otherwise. The removal is signed as passed in, after a test has altered it, so refusals come
    // from comparing its fields and not from a broken signature.
    const auto& key = r.kind == ExceptionKind::Only ? keys_->phone_sign : keys_->phone_answer;
    const auto text = r.string();
    return {OwnerCheck::FeedRemoval{key.sign(text.value_or("")), r}};
  }
  OwnerAction remove_exception(std::uint8_t kind) const {
    // The action holds the kind as a number. The tables pair 0 with Never and 2 with Only, and use
    // 1 as a kind that differs from Never.
    return act::RemoveException{static_cast<std::uint64_t>(agent_), static_cast<std::uint64_t>(item_), kind};
  }

  // One pair for each role, so a signature made in the wrong role cannot verify by accident.
  struct SuiteKeys {
    Signer phone_sign = Signer::make();
    Signer phone_answer = Signer::make();
    Signer this_mac = Signer::make();
    Signer companion_request = Signer::make();
    Signer companion_approval = Signer::make();
  };

  // New for each test, on the shared slot. gtest runs the suite's set-up before it constructs a
  // fixture, so slot_ is already filled.
  OwnerGate gate{slot_, nullptr};

  static inline std::unique_ptr<tovrel::testing::TempHome> home_;
  static inline vault::SharedVaultSlot slot_;
  static inline std::unique_ptr<SuiteKeys> keys_;
  static inline std::int64_t agent_ = 0;
  static inline std::int64_t item_ = 0;
};

TEST_F(RemoteGateTest, PhoneApprovals) {
  const auto run = waiting_run();
  const auto& approval = keys_->companion_approval;
  const OwnerAction once = act::ApproveRun{run};
  const OwnerAction remembered = act::RememberRun{run};
  const OwnerAction production = act::AllowProduction{run, *run.question.project, vault::ActionKind::Read};
  const std::string paired(kCompanionId);
  struct Case {
    std::string name;
    OwnerAction action;
    OwnerCheck::PhoneApproval check;
    std::optional<Kind> refusal;
  };
  // The gate reads the real clock, so the times are chosen to survive a passing second: 60 ahead
  // becomes 59 and still passes, 61 ago only gets older. Exactly 60 ago could turn stale during
  // the call. The production row also has an invalid device id, so PhoneRunOnly shows that the
  // action is judged first.
  const Case cases[] = {
      {"signed sixty seconds ahead", once, phone(paired, false, run, now() + 60, approval), std::nullopt},
      {"remembering signs its own text", remembered, phone(paired, true, run, now(), approval), std::nullopt},
      {"a text without the remember flag", remembered, phone(paired, false, run, now(), approval), Kind::PhoneUnknown},
      {"signed sixty-one seconds ago", once, phone(paired, false, run, now() - 61, approval), Kind::PhoneStale},
      {"only runs, before any key is looked up", production, phone("not a device", false, run, now(), approval),
       Kind::PhoneRunOnly},
      {"an id in upper case", once, phone("0123456789ABCDEF0123456789ABCDEF", false, run, now(), approval),
       Kind::PhoneUnknown},
      {"a device that is not paired", once, phone(std::string(32, 'e'), false, run, now(), approval),
       Kind::PhoneUnknown},
      {"signed with the request key", once, phone(paired, false, run, now(), keys_->companion_request),
       Kind::PhoneUnknown},
      {"signed for another run", once, phone(paired, false, waiting_run("/elsewhere"), now(), approval),
       Kind::PhoneUnknown},
  };
  for (const auto& c : cases) {
    auto checked = gate.authorize(c.action, OwnerCheck{c.check});
    EXPECT_EQ(outcome(checked), c.refusal) << c.name;
    if (checked) {
      EXPECT_EQ(checked->method, CheckMethod::PhoneApproval) << c.name;
      EXPECT_FALSE(checked->window) << "a remote check never ties a proof to the window";
    }
  }
}

TEST_F(RemoteGateTest, AnswersThatBringTheirChoice) {
  const auto run = waiting_run();
  const Choice development = choice::ApproveAsDevelopment{};
  // The action that an answer of ApproveAsDevelopment stands for on this run. The local action
  // must equal it in both the run and the environment.
  const OwnerAction classify = act::ClassifyAndApprove{run, vault::agents::Environment::Development};
  struct Case {
    std::string name;
    OwnerAction action;
    OwnerCheck::AnswerWithChoice check;
    std::optional<Kind> refusal;
  };
  // The signatures are valid for the run sent along, so a differing action is reported as
  // DeviceQuestionOnly, not as an unknown device. ApproveOnce is refused here although it can
  // allow the same run as an AnswerForAction.
  const Case cases[] = {
      {"the answer's own action", classify, with_choice(development, run), std::nullopt},
      {"the local action differs in the run", act::ClassifyAndApprove{waiting_run("/other"),
                                                                      vault::agents::Environment::Development},
       with_choice(development, run), Kind::DeviceQuestionOnly},
      {"the local action differs in the environment",
       act::ClassifyAndApprove{run, vault::agents::Environment::Production}, with_choice(development, run),
       Kind::DeviceQuestionOnly},
      {"not one of the three approvals", act::ApproveRun{run}, with_choice(choice::ApproveOnce{}, run),
       Kind::DeviceQuestionOnly},
      {"an approval the question does not offer", act::ApproveRun{run}, with_choice(choice::Approve{}, run),
       Kind::DeviceQuestionOnly},
      {"a device the vault does not hold", classify,
       with_choice(development, run, "11111111-2222-4333-8444-555555555555"), Kind::DeviceUnknown},
  };
  for (const auto& c : cases) {
    const auto before = owner_checks();
    auto checked = gate.authorize(c.action, OwnerCheck{c.check});
    EXPECT_EQ(outcome(checked), c.refusal) << c.name;
    if (checked) {
      EXPECT_EQ(checked->method, CheckMethod::OtherDevice);
      EXPECT_EQ(owner_checks(), before + 1) << "classifying a run is counted as an owner check";
    } else {
      // A refusal must leave no trace in the count.
      EXPECT_EQ(owner_checks(), before) << c.name;
    }
  }
}

TEST_F(RemoteGateTest, AnswersForOneAction) {
  const auto run = waiting_run();
  const auto& project = *run.question.project;
  const auto read = vault::ActionKind::Read;
  // Names item 1 but no run, so the gate can tie it to a question only through the run in the
  // check.
  const OwnerAction settings = act::ChangeItemAgentSettings{1};
  const Choice correction = choice::CorrectEnvironment{RemoteEnvironment::Development, 1};
  struct Case {
    std::string name;
    OwnerAction action;
    OwnerCheck::AnswerForAction check;
    std::optional<Kind> refusal;
    bool counted;
  };
  // In the Delete row the signed text says Read while the action says Delete, so the signature
  // does not fit and the result is DeviceUnknown. Item 2 is correctly signed but not in the run,
  // which makes it DeviceQuestionOnly. Of the passing rows, the correction adds an owner check and
  // the three that allow the run do not.
  const Case cases[] = {
      {"allow the run once", act::ApproveRun{run}, for_action(choice::ApproveOnce{}, run, std::nullopt), std::nullopt,
       false},
      {"allow in the project for all agents", act::ApproveForAllAgents{run, project, read},
       for_action(choice::ApproveInProject{read, project.key}, run, std::nullopt), std::nullopt, false},
      {"allow production", act::AllowProduction{run, project, read},
       for_action(choice::AllowProduction{read, project.key}, run, std::nullopt), std::nullopt, false},
      {"another action kind than signed", act::AllowProduction{run, project, vault::ActionKind::Delete},
       for_action(choice::AllowProduction{read, project.key}, run, std::nullopt), Kind::DeviceUnknown, false},
      {"correct the item with its run", settings, for_action(correction, run, run), std::nullopt, true},
      {"correct the item without a run", settings, for_action(correction, run, std::nullopt),
       Kind::DeviceQuestionOnly, false},
      {"an item the run does not hold", act::ChangeItemAgentSettings{2},
       for_action(choice::CorrectEnvironment{RemoteEnvironment::Development, 2}, run, run), Kind::DeviceQuestionOnly,
       false},
      {"an action no question asks", act::ShowSecret{1}, for_action(choice::ApproveOnce{}, run, std::nullopt),
       Kind::DeviceQuestionOnly, false},
  };
  for (const auto& c : cases) {
    const auto before = owner_checks();
    auto checked = gate.authorize(c.action, OwnerCheck{c.check});
    EXPECT_EQ(outcome(checked), c.refusal) << c.name;
    EXPECT_EQ(owner_checks(), before + (c.counted ? 1 : 0)) << c.name;
  }
}

TEST_F(RemoteGateTest, FeedRemovals) {
  const auto never = removal(ExceptionKind::Never);
  // Each copy departs from the valid removal in one field and is signed afterwards by feed().
  auto unknown_names = never;
  unknown_names.names = std::string(64, 'f');
  auto other_agent = never;
  other_agent.agent += 1;
  auto other_mac = never;
  other_mac.to = "11111111-2222-4333-8444-555555555555";
  auto other_team = never;
  other_team.team = "t_zzzzzzzzzz";
  struct Case {
    std::string name;
    OwnerAction action;
    RemovalAction removal;
    std::optional<Kind> refusal;
  };
  // The only exception is properly signed, and the direct check accepts such a removal, yet the
  // gate refuses it: lifting that limit is not something a feed removal may stand for here.
  const Case cases[] = {
      {"a removal of a never exception", remove_exception(0), never, std::nullopt},
      {"an only exception", remove_exception(2), removal(ExceptionKind::Only), Kind::DeviceQuestionOnly},
      {"names the vault does not give", remove_exception(0), unknown_names, Kind::DeviceUnknown},
      {"another agent", remove_exception(0), other_agent, Kind::DeviceUnknown},
      {"another kind than the action's", remove_exception(1), never, Kind::DeviceUnknown},
      {"addressed to another computer", remove_exception(0), other_mac, Kind::DeviceUnknown},
      {"from another team", remove_exception(0), other_team, Kind::DeviceUnknown},
      {"not a removal", act::ShowSecret{1}, never, Kind::DeviceQuestionOnly},
  };
  for (const auto& c : cases) {
    const auto before = owner_checks();
    auto checked = gate.authorize(c.action, feed(c.removal));
    EXPECT_EQ(outcome(checked), c.refusal) << c.name;
    if (checked) {
      EXPECT_EQ(checked->method, CheckMethod::OtherDevice);
    }
    EXPECT_EQ(owner_checks(), before) << "feed removals are never counted: " << c.name;
  }
}

TEST(RemoteGateAccountTest, ANoVaultAccountActionRefusesOtherDevices) {
  auto slot = std::make_shared<vault::VaultSlot>();
  // Reports an account session while the slot holds no vault, so an account action gets past the
  // session test and is refused for its kind of check instead.
  auto account = std::make_shared<const std::function<std::optional<Epoch>()>>([] { return Epoch{1}; });
  OwnerGate gate(slot, nullptr, OwnerWindow(), account);
  // Its ids and signature could not pass a check, so the two results below show refusals made
  // before any device or signature matters.
  const OwnerCheck::AnswerForAction answer{"d", "t", "q", {}, 0, std::nullopt};
  EXPECT_EQ(outcome(gate.authorize(act::TakeCopyWithoutHistory{}, OwnerCheck{answer})), Kind::DeviceQuestionOnly);
  // The account session does not stand in for the vault: an action that needs the vault is refused
  // as locked.
  EXPECT_EQ(outcome(gate.authorize(act::ShowSecret{1}, OwnerCheck{answer})), Kind::Locked);
}

}  // namespace
}  // namespace tovrel::broker::approvals::owner_auth
