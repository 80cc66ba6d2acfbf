/*
 * Checks the AutoFill list, password fill and one-time code against a real session, and the
 * mapping of passkey errors by itself. The fixture adds logins through the session and finds them
 * again by id. The proofs are built for the exact action each call expects, except where a
 * mismatch is the point, so each refusal can be traced to one rule.
 */
#include "owner/store_session/autofill_logins.hpp"

#include <gtest/gtest.h>

#include "owner/store_session/item_reading.hpp"
#include "owner/testing/shared_session.hpp"
#include "questions/approval_records/owner_action.hpp"

namespace tovrel::owner::owner_store {
namespace {

namespace act = broker::approvals::owner_auth::act;
using browser::SystemLogin;

// Lookups go by id, so the tests do not depend on how many other items the session's vault holds.
class AutoFillLoginsTest : public owner::testing::SharedSessionTest {
 protected:
  // The username is "octo" for every login made here, which the tests rely on. A non-empty otp
  // adds one secret detail labelled "OTP".
  static std::int64_t login(std::string_view name, std::string_view password, std::string_view website,
                            std::string_view otp = {}) {
    model::ItemDraft d;
    d.name = std::string(name);
    d.category = vault::CredentialKind::Login;
    d.username = "octo";
    d.website = std::string(website);
    if (!otp.empty()) d.details.push_back(model::DetailDraft{true, "OTP", std::string(otp), {}});
    SecretForm f;
    f.password = SecretText(password);
    // Key 0 is the position of the detail pushed above; the secret value has to be filed under the
    // same index as its draft entry.
    if (!otp.empty()) f.detail_values[0] = SecretText(otp);
    return add(d, std::move(f));
  }
  // value() throws when the listing failed, so nullopt means the id is absent and not that the
  // list could not be read.
  static std::optional<SystemLogin> listed(std::int64_t id) {
    const auto all = s().system_logins().value();
    for (const auto& l : all) {
      if (l.id == id) return l;
    }
    return std::nullopt;
  }
};

// An archived login and an API key stand beside an active login, covering both ways an existing
// item can fail to be active. The spaces around the first website check the trimming.
TEST_F(AutoFillLoginsTest, TheListHoldsActiveLoginsOnly) {
  const auto a = login("AutoFill one", "pw-one-123456", "  https://one.example.com  ");
  const auto archived = login("AutoFill archived", "pw-two-123456", "https://two.example.com");
  ASSERT_TRUE(s().archive(archived));
  const auto key = add_api_key("AutoFill key", "autofill-token-1");
  auto one = listed(a);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->websites, (std::vector<std::string>{"https://one.example.com"}));
  EXPECT_EQ(one->username, "octo");
  EXPECT_TRUE(one->has_password);
  EXPECT_FALSE(one->has_passkey);
  EXPECT_EQ(one->code_field, std::nullopt);
  EXPECT_FALSE(listed(archived));
  EXPECT_FALSE(listed(key));
  // The single read gives an empty result for an item of another kind, not an error.
  EXPECT_EQ(s().system_login(key).value(), std::nullopt);
}

TEST_F(AutoFillLoginsTest, FillingNeedsTheAutoFillProofAndTheCurrentTitle) {
  const auto id = login("AutoFill fill", "pw-fill-123456", "https://fill.example.com");
  const auto uid = static_cast<std::uint64_t>(id);
  // The title and item in this proof are right, so the refusal comes from the kind of action
  // alone.
  EXPECT_EQ(s().system_fill("req", id, "AutoFill fill", proof(act::FillLogin{"AutoFill fill", "https://fill.example.com", uid}))
                .error()
                .code,
            "owner_check_required")
      << "a browser proof does not pass";
  // Here the proof fits the request, wrong title included. The call gets past the owner check and
  // is stopped by the comparison with the stored title.
  EXPECT_EQ(s().system_fill("req", id, "AutoFill fil", proof(act::SystemFillLogin{"req", "AutoFill fil", uid})).error(),
            (ModelError{"not_found", std::string(browser::kNotAutoFillable)}));
  auto filled = s().system_fill("req", id, "AutoFill fill", proof(act::SystemFillLogin{"req", "AutoFill fill", uid}));
  ASSERT_TRUE(filled) << filled.error().message;
  EXPECT_EQ(filled->username, "octo");
  EXPECT_EQ(filled->password.view(), "pw-fill-123456");
}

TEST_F(AutoFillLoginsTest, CodesNeedTheStoredFieldName) {
  const auto id = login("AutoFill code", "pw-code-123456", "https://code.example.com",
                        "otpauth://totp/x?secret=JBFHX9CSUMMI2IFV");
  const auto uid = static_cast<std::uint64_t>(id);
  auto one = listed(id);
  ASSERT_TRUE(one);
  ASSERT_TRUE(one->code_field);
  const std::string field = *one->code_field;
  // "OTP" is the label from the draft, not the stored name. The proof names the same text and
  // passes, so no_code comes from the field lookup.
  EXPECT_EQ(s().system_code("req", id, "OTP", proof(act::SystemFillCode{"req", "OTP", uid})).error(),
            (ModelError{"no_code", "This login has no one-time password for this field. Nothing was filled."}));
  auto code = s().system_code("req", id, field, proof(act::SystemFillCode{"req", field, uid}));
  ASSERT_TRUE(code) << code.error().message;
  // Only the length is checked, because the digits change with the clock. The setup key names no
  // digit count, and six is the usual default.
  EXPECT_EQ(code->digits.size(), 6u);
}

// Covers each route through the mapping: kinds answered by the switch, the vault's NotFound with
// its own sentence, and another vault error.
TEST(PasskeyErr, TheOwnersSentences) {
  using vault::passkey::PasskeyError;
  using vault::passkey::PasskeyErrorKind;
  EXPECT_EQ(browser::passkey_err(PasskeyError::of(PasskeyErrorKind::Exists)).code, "exists");
  EXPECT_EQ(browser::passkey_err(PasskeyError::of(PasskeyErrorKind::Damaged)).code, "refused");
  EXPECT_EQ(browser::passkey_err(PasskeyError(vault::VaultErrorKind::NotFound)).message,
            "The passkey is not in Tovrel any more, or it is for another site. Nothing was signed.");
  // Conflict has no passkey sentence, so the result must equal what map_err gives for the bare
  // vault error.
  EXPECT_EQ(browser::passkey_err(PasskeyError(vault::VaultErrorKind::Conflict)),
            map_err(vault::VaultError(vault::VaultErrorKind::Conflict)));
}

}  // namespace
}  // namespace tovrel::owner::owner_store
