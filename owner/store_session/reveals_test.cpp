/*
 * Tests showing and copying of secrets on a fresh vault file with two items and a clock set by
 * hand. Proofs come from a fake owner check, made for exactly the action a test names, so a wrong
 * or old proof can be handed in on purpose. Results are read in three places: the returned value,
 * the session's reveal table and the item's history events.
 */
#include "owner/store_session/reveals.hpp"

#include <gtest/gtest.h>

#include "owner/testing/fake_owner_checks.hpp"
#include "owner/testing/store_texts.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/access/custom_label.hpp"
#include "vault/testing/items_fixture.hpp"

namespace tovrel::owner::owner_store {
namespace {

using namespace std::chrono_literals;
using broker::approvals::owner_auth::act::CopySecretField;
using broker::approvals::owner_auth::act::ShowSecret;
using owner::testing::FakeOwnerChecks;
using owner::testing::ManualClock;
using vault::access::custom_field_name;
using vault::testing::field;

// Item `a`: a token holding a setup URI (shown: no custom label), a custom "OTP" field,
// a custom field holding a setup URI, a secret PIN and a plain user name. Item `b`: one token.
class RevealsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.create_file((home_.path() / "v.db").string(), kPass));
    ASSERT_TRUE(session_.unlock_checked(kPass, false, 0, 2));
    auto guard = session_.unlocked();
    vault::ItemDraft a;
    a.title = "A";
    a.kind = vault::CredentialKind::ApiKey;
    a.fields.push_back(field("token", kSetup));
    // The value is no setup URI, so the label alone makes this a code field. For "Backup" below it
    // is the other way round: the value decides.
    a.fields.push_back(field(custom_field_name("OTP"), "123"));
    a.fields.push_back(field(custom_field_name("Backup"), kSetup));
    a.fields.push_back(field(custom_field_name("PIN"), "1234"));
    a.fields.push_back(field("username", "octo", false));
    a_ = (*guard)->add(std::move(a))->id;
    vault::ItemDraft b;
    b.title = "B";
    b.kind = vault::CredentialKind::ApiKey;
    b.fields.push_back(field("token", "ghp_b"));
    b_ = (*guard)->add(std::move(b))->id;
  }
  // The action is approved first, so that the `authorize` that follows yields a proof for it.
  OwnerProof proof(const OwnerAction& action) {
    checks_.approve(action);
    return *checks_.authorize(action, OwnerCheck::touch_id());
  }
  OwnerProof show(std::int64_t item) { return proof(ShowSecret{static_cast<std::uint64_t>(item)}); }
  // The default revision 1 is that of an item just added and not changed since.
  OwnerProof copy(std::int64_t item, std::string_view f, std::int64_t rev = 1) {
    return proof(CopySecretField{std::string(f), static_cast<std::uint64_t>(item), static_cast<std::uint64_t>(rev)});
  }
  // Counts within the 200 events asked for, far more than a test here creates.
  std::size_t revealed_events(std::int64_t item) {
    auto guard = session_.unlocked();
    std::size_t n = 0;
    auto events = (*guard)->item_events(item, 200);
    for (const auto& e : *events) n += e.kind == vault::ItemEventKind::Revealed ? 1 : 0;
    return n;
  }

  tovrel::testing::TempHome home_;
  ManualClock clock_;
  OwnerSession session_{clock_.function()};
  // Built from the session's slot and the clock, so both must be declared above it.
  FakeOwnerChecks checks_{session_.slot(), clock_};
  std::int64_t a_ = 0, b_ = 0;
};

TEST_F(RevealsTest, RevealShowsSecretsButNoCodeFieldAndRecordsItFirst) {
  auto d = session_.reveal(a_, show(a_));
  ASSERT_TRUE(d) << d.error().message;
  // Two of five fields: the token and the PIN. The user name is not secret, and "OTP" and "Backup"
  // count as code fields.
  EXPECT_EQ(session_.reveals().size(), 2u);
  ASSERT_NE(session_.revealed_value(a_, "token"), nullptr) << "a plain secret field holding a URI is shown";
  EXPECT_EQ(session_.revealed_value(a_, "token")->view(), kSetup);
  EXPECT_EQ(session_.revealed_value(a_, custom_field_name("PIN"))->view(), "1234");
  EXPECT_EQ(session_.revealed_value(a_, custom_field_name("OTP")), nullptr);
  EXPECT_EQ(session_.revealed_value(a_, custom_field_name("Backup")), nullptr);
  EXPECT_EQ(revealed_events(a_), 1u);

  ASSERT_TRUE(session_.reveal(b_, show(b_)));
  EXPECT_EQ(session_.reveals().size(), 3u) << "showing B keeps A's values";
  // A and B are shown at 0 s, A again at 20 s, and the check runs at 40 s. A's values are then 20
  // s old and live, B's is 40 s old and past the 30 s limit.
  clock_.advance(20s);
  ASSERT_TRUE(session_.reveal(a_, show(a_)));
  clock_.advance(20s);
  session_.expire_reveals_at(session_.now());
  EXPECT_NE(session_.revealed_value(a_, "token"), nullptr) << "showing A again renewed its time";
  EXPECT_EQ(session_.revealed_value(b_, "token"), nullptr);
}

TEST_F(RevealsTest, AFailedCheckShowsAndRecordsNothing) {
  // The proof is for showing item b, so it does not open item a.
  EXPECT_FALSE(session_.reveal(a_, show(b_)));
  ASSERT_TRUE(session_.reveal(a_, show(a_)));
  // This proof names the right item and the current epoch; only the 61 seconds that follow spoil
  // it.
  auto stale = checks_.proof_for(ShowSecret{static_cast<std::uint64_t>(a_)}, *session_.epoch());
  clock_.advance(61s);
  EXPECT_FALSE(session_.reveal(a_, std::move(stale)));
  EXPECT_EQ(revealed_events(a_), 1u) << "only the one passed check was recorded";
}

TEST_F(RevealsTest, CopyHandsOutOnlyCopyableSecretsOfTheShownRevision) {
  auto value = session_.copy_field(b_, "token", 1, copy(b_, "token"));
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(value->view(), "ghp_b");
  EXPECT_EQ(revealed_events(b_), 1u);
  // A copied value goes to the caller alone and never enters the reveal table.
  EXPECT_TRUE(session_.reveals().empty());

  // The first three cases exist to be refused as fields, the last three because revision, field or
  // item does not match. `passkey_key` is not a field of item a, yet gives `unsupported_field`,
  // since hidden names are turned down before the lookup.
  struct Case {
    std::int64_t item;
    std::string field;
    std::int64_t revision;
    const char* code;
  } refused[] = {
      {a_, "passkey_key", 1, "unsupported_field"},
      {a_, "username", 1, "unsupported_field"},
      {a_, custom_field_name("Backup"), 1, "unsupported_field"},
      {b_, "token", 0, "stale_item"},
      {b_, "password", 1, "stale_item"},
      {b_ + 10, "token", 1, "stale_item"},
  };
  for (const auto& c : refused) {
    // Each proof matches its own case, wrong revision included, so the refusal comes from the copy
    // rule and not from the owner check.
    auto r = session_.copy_field(c.item, c.field, c.revision, copy(c.item, c.field, c.revision));
    ASSERT_FALSE(r) << c.field;
    EXPECT_EQ(r.error().code, c.code) << c.field;
    EXPECT_FALSE(session_.can_copy_field(c.item, c.field, c.revision)) << c.field;
  }
  EXPECT_TRUE(session_.can_copy_field(b_, "token", 1));
  ASSERT_TRUE(session_.lock_ending_runs(nullptr, kLockReason));
  // The same question was answered true just before the lock.
  EXPECT_FALSE(session_.can_copy_field(b_, "token", 1));
}

}  // namespace
}  // namespace tovrel::owner::owner_store
