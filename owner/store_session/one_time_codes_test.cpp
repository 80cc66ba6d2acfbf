/*
 * Checks the one-time-code rules against a real vault file in a temporary home: which fields
 * count, how long a shown seed lives and what a copy records. The fixture stores three items. The
 * tests then call either the free functions, with a guard held, or the session's own operations,
 * which take the slot themselves and so need it free. A manual clock drives both the session and
 * the scripted owner checks, so expiry is tested to the tenth of a second without waiting.
 */
#include "owner/store_session/one_time_codes.hpp"

#include <gtest/gtest.h>

#include "owner/testing/fake_owner_checks.hpp"
#include "owner/testing/store_texts.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/access/custom_label.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/items_store/history.hpp"

namespace tovrel::owner::owner_store {
namespace {

using namespace std::chrono_literals;
using broker::approvals::owner_auth::act::CopyCode;
using broker::approvals::owner_auth::act::ShowCode;
using owner::testing::FakeOwnerChecks;
using owner::testing::ManualClock;
using vault::access::custom_field_name;
using vault::testing::field;

// One vault with: item `codes` holding an unreadable one-time-code field, a setup URI in a
// field without a label and one in a custom field of another label; item `plain` holding
// no code field.
class OneTimeCodesTest : public ::testing::Test {
 protected:
  // The file must be created before it can be unlocked, and unlocked before items can be added.
  // The unlock passes false for the same-generation flag, so its generation argument of 0 is
  // ignored.
  void SetUp() override {
    ASSERT_TRUE(session_.create_file((home_.path() / "v.db").string(), kPass));
    ASSERT_TRUE(session_.unlock_checked(kPass, false, 0, 2));
    // This guard keeps the slot's lock until SetUp returns. The lock is not re-entrant, so a
    // session call that takes the slot would block if it were added below.
    auto guard = session_.unlocked();
    ASSERT_TRUE(guard);
    vault::ItemDraft codes;
    codes.title = "GitHub";
    codes.kind = vault::CredentialKind::ApiKey;
    codes.fields.push_back(field(otp_, "not a setting"));
    codes.fields.push_back(field("token", kSetup));
    codes.fields.push_back(field(backup_, kSetup));
    auto a = (*guard)->add(std::move(codes));
    ASSERT_TRUE(a) << a.error().to_string();
    codes_ = static_cast<std::uint64_t>(a->id);
    vault::ItemDraft plain;
    plain.title = "Plain";
    plain.kind = vault::CredentialKind::ApiKey;
    plain.fields.push_back(field("token", "ghp_x"));
    auto b = (*guard)->add(std::move(plain));
    ASSERT_TRUE(b);
    plain_ = static_cast<std::uint64_t>(b->id);
    vault::ItemDraft one;
    one.title = "One";
    one.kind = vault::CredentialKind::Custom;
    one.fields.push_back(field(backup_, kSetup));
    auto c = (*guard)->add(std::move(one));
    ASSERT_TRUE(c);
    one_ = static_cast<std::uint64_t>(c->id);
  }

  // Approves and authorizes the action it is given, so a test can ask for a proof of the wrong
  // action on purpose and see the session refuse it.
  OwnerProof proof(const OwnerAction& action) {
    checks_.approve(action);
    auto p = checks_.authorize(action, OwnerCheck::touch_id());
    EXPECT_TRUE(p);
    return *p;
  }
  // Takes the slot for the length of the call, so the caller must not hold a guard. Only the
  // events returned under the limit of 200 are counted.
  std::size_t revealed_events(std::uint64_t item) {
    auto guard = session_.unlocked();
    auto events = (*guard)->item_events(static_cast<std::int64_t>(item), 200);
    EXPECT_TRUE(events);
    std::size_t n = 0;
    for (const auto& e : *events) n += e.kind == vault::ItemEventKind::Revealed ? 1 : 0;
    return n;
  }

  // Declaration order matters here: the session is built from the clock, and the checks from the
  // session's slot. Destruction runs in reverse, so the session goes before the directory that
  // holds its vault file.
  tovrel::testing::TempHome home_;
  ManualClock clock_;
  OwnerSession session_{clock_.function()};
  FakeOwnerChecks checks_{session_.slot(), clock_};
  std::string otp_ = custom_field_name("OTP");
  std::string backup_ = custom_field_name("Backup");
  std::uint64_t codes_ = 0, plain_ = 0, one_ = 0;
};

// The guard stays held for the whole test, so the free functions are called on the vault directly;
// the session's own holds_setup_key would try to take the same lock again.
TEST_F(OneTimeCodesTest, TheCodeFieldAndSetupKeyRulesDiffer) {
  auto guard = session_.unlocked();
  ASSERT_TRUE(guard);
  Vault& v = **guard;
  EXPECT_EQ(is_code_field(v, codes_, {otp_, true}), true) << "the label decides without the value";
  EXPECT_EQ(is_code_field(v, codes_, {"token", true}), false) << "no label, no code field";
  EXPECT_EQ(is_code_field(v, codes_, {backup_, true}), true);
  // This label does not name a one-time code, so the value has to be read, and the failed read
  // comes back as the error. holds_setup_key turns the same kind of failure into false.
  EXPECT_EQ(is_code_field(v, codes_, {custom_field_name("Missing"), true}).error().code, "not_found");

  EXPECT_TRUE(holds_setup_key(v, codes_, "token"));
  EXPECT_TRUE(holds_setup_key(v, codes_, otp_));
  EXPECT_FALSE(holds_setup_key(v, codes_, "missing")) << "an unreadable field is no error";
  EXPECT_FALSE(holds_setup_key(v, plain_, "token"));

  EXPECT_EQ(otp_seed(v, codes_, "token").error(), (ModelError{"invalid_input", std::string(kNotACodeField)}));
  // A name that is not a custom field gets the same refusal whether or not the item has such a
  // field.
  EXPECT_EQ(otp_seed(v, codes_, "nothing").error(), (ModelError{"invalid_input", std::string(kNotACodeField)}));
  EXPECT_EQ(otp_seed(v, codes_, backup_)->view(), kSetup);
}

TEST_F(OneTimeCodesTest, TheCommandLineFindsTheOneCodeField) {
  EXPECT_EQ(cli_code_field(session_.slot(), one_), backup_);
  // The wider setup-key rule applies here: "token" counts by its URI, the OTP field by its label
  // and the Backup field by its URI, so no single field can be chosen.
  EXPECT_EQ(cli_code_field(session_.slot(), codes_).error().code, "invalid_input") << "three fields hold setup keys";
  EXPECT_EQ(cli_code_field(session_.slot(), plain_).error(), (ModelError{"no_code", std::string(kNoCode)}));
  EXPECT_EQ(session_.holds_setup_key(codes_, "token"), true);
  ASSERT_TRUE(session_.lock_ending_runs(nullptr, kLockReason));
  EXPECT_EQ(cli_code_field(session_.slot(), one_).error().code, "vault_locked");
  EXPECT_EQ(session_.holds_setup_key(codes_, "token").error().code, "vault_locked");
}

TEST_F(OneTimeCodesTest, AShownSeedLivesThirtySecondsAndEachShowIsRecorded) {
  // The proof is for "token" while the call names the Backup field, so the actions differ and the
  // seed is not shown.
  EXPECT_EQ(session_.reveal_one_code_seed(codes_, backup_, proof(ShowCode{"token", codes_})).error().code,
            "owner_check_required");
  EXPECT_EQ(revealed_events(codes_), 0u) << "a failed check writes nothing";

  ASSERT_TRUE(session_.reveal_one_code_seed(codes_, backup_, proof(ShowCode{backup_, codes_})));
  EXPECT_EQ(revealed_events(codes_), 1u);
  // Timeline: the first show is at 0 s and the second at 29.9 s. At 30.0 s the seed is still there
  // because the second show restarted its time. At 59.8 s it would live on, but at 59.9 s, exactly
  // 30 s after the second show, it is gone.
  clock_.advance(29900ms);
  ASSERT_NE(session_.code_seed(codes_, backup_), nullptr);
  EXPECT_EQ(session_.code_seed(codes_, backup_)->view(), kSetup);
  ASSERT_TRUE(session_.reveal_one_code_seed(codes_, backup_, proof(ShowCode{backup_, codes_})));
  clock_.advance(100ms);
  EXPECT_NE(session_.code_seed(codes_, backup_), nullptr) << "showing it again renewed the 30 s";
  clock_.advance(29900ms);
  EXPECT_EQ(session_.code_seed(codes_, backup_), nullptr);

  ASSERT_TRUE(session_.reveal_one_code_seed(codes_, backup_, proof(ShowCode{backup_, codes_})));
  session_.hide_code(codes_, "other");
  EXPECT_NE(session_.code_seed(codes_, backup_), nullptr);
  session_.hide_code(codes_, backup_);
  EXPECT_EQ(session_.code_seed(codes_, backup_), nullptr);
  // The proof matches this time, so the refusal comes from the field rule: a setup URI in a field
  // without a label is not a code field.
  EXPECT_EQ(session_.reveal_one_code_seed(codes_, "token", proof(ShowCode{"token", codes_})).error().message,
            kNotACodeField);
}

TEST_F(OneTimeCodesTest, CopyingComputesTheCurrentCodeAfterRecordingTheReveal) {
  auto code = session_.copy_code(codes_, backup_, proof(CopyCode{backup_, codes_}));
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(code->digits.size(), 6u);
  EXPECT_GE(code->seconds_left, 1u);
  EXPECT_LE(code->seconds_left, 30u);
  EXPECT_EQ(revealed_events(codes_), 1u);
  EXPECT_EQ(session_.code_seed(codes_, backup_), nullptr) << "a copy shows nothing";

  // The label alone makes this a code field, so the copy passes the field rule and fails only when
  // the stored text is parsed.
  const auto unreadable = session_.copy_code(codes_, otp_, proof(CopyCode{otp_, codes_}));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(),
            (ModelError{"invalid_input", "This one-time password is not a TOTP setting that Tovrel can read."}));
  EXPECT_EQ(revealed_events(codes_), 2u) << "the event stays after a parse failure";
}

}  // namespace
}  // namespace tovrel::owner::owner_store
