/*
 * Stores small items through the vault fixture and then asks code_field which field holds the
 * one-time-password setting, and totp to parse it. The cases cover the two ways a field can
 * qualify, by its label or by a URI value, and the refusals that come from the search, from the
 * name check after it and from the parser.
 */
#include <gtest/gtest.h>

#include "vault/access/custom_label.hpp"
#include "vault/items_store/totp.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::vault {
namespace {

using testing::field;

// Qualifies by its value under any field name, while the bare seed below qualifies only in a field
// whose label is accepted.
constexpr std::string_view kUri = "otpauth://totp/Shop:ada?secret=JBFHX9CSUMMI2IFV&issuer=Shop";
constexpr std::string_view kSeed = "JBFHX9CSUMMI2IFV";

class CodeFieldTest : public testing::SharedVaultTest {
 protected:
  // Returns a value, so it uses EXPECT: ASSERT needs a void function. A failed add is recorded as
  // a test failure and yields id 0.
  std::int64_t add(std::vector<Field> fields) {
    ItemDraft d;
    d.title = "Shop";
    d.fields = std::move(fields);
    auto added = vault().add(std::move(d));
    EXPECT_TRUE(added);
    return added ? added->id : 0;
  }
};

TEST_F(CodeFieldTest, FindsTheOneFieldByLabelOrByValue) {
  const std::string otp = access::custom_field_name("One-time password");
  struct Case {
    std::string_view what;
    std::vector<Field> fields;
    std::optional<std::string> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"labelled bare seed", {}, otp});
  // Fields are pushed one by one because a braced list hands out const elements, which can only be
  // copied, not moved.
  cases.back().fields.push_back(field("password", "hunter2", true));
  cases.back().fields.push_back(field(otp, kSeed, true));
  cases.push_back({"URI in an unlabelled field", {}, "token"});
  cases.back().fields.push_back(field("token", kUri, true));
  cases.push_back({"no code field", {}, std::nullopt});
  cases.back().fields.push_back(field("password", "hunter2", true));
  // Only custom fields carry a label: a plain field named "otp" with a bare seed is not one.
  cases.push_back({"plain field named otp", {}, std::nullopt});
  cases.back().fields.push_back(field("otp", kSeed, true));
  for (Case& c : cases) {
    const std::int64_t id = add(std::move(c.fields));
    auto found = vault().code_field(id);
    ASSERT_TRUE(found) << c.what;
    // Finding no code field is a success that holds nullopt, so it passes the ASSERT above and is
    // told apart here.
    EXPECT_EQ(*found, c.expected) << c.what;
  }
}

// One field qualifies by label and the other by URI. Whichever is visited second finds the result
// already set, so the search fails instead of choosing.
TEST_F(CodeFieldTest, TwoQualifyingFieldsAreInvalidInput) {
  std::vector<Field> fields;
  fields.push_back(field(access::custom_field_name("OTP"), kSeed, true));
  fields.push_back(field("backup", kUri, true));
  const std::int64_t both = add(std::move(fields));
  auto found = vault().code_field(both);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), VaultErrorKind::InvalidInput);
}

TEST_F(CodeFieldTest, TotpReadsOnlyTheCodeFieldAndParsesIt) {
  std::vector<Field> fields;
  fields.push_back(field("token", kUri, true));
  // A bare seed under the label "Spare" qualifies neither way, so "token" stays the single match.
  fields.push_back(field(access::custom_field_name("Spare"), kSeed, true));
  const std::int64_t id = add(std::move(fields));

  auto totp = vault().totp(id, "token");
  ASSERT_TRUE(totp);
  // The URI has no digits parameter, so 6 is the default length.
  EXPECT_EQ(totp->digits, 6u);
  // A valid setting in a field that is not the code field is refused all the same.
  auto other = vault().totp(id, access::custom_field_name("Spare"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), VaultErrorKind::InvalidInput);

  std::vector<Field> broken;
  // The label alone makes this the code field, so the search succeeds and it is the parse that
  // fails.
  broken.push_back(field(access::custom_field_name("TOTP"), "not base32!", true));
  const std::int64_t bad = add(std::move(broken));
  auto unreadable = vault().totp(bad, access::custom_field_name("TOTP"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), VaultErrorKind::InvalidInput);
}

TEST_F(CodeFieldTest, UnknownItemFailsAsTheVaultSaysIt) {
  // The error comes from the details lookup and is passed on unchanged, before a field is read.
  auto found = vault().code_field(999'999);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), VaultErrorKind::NotFound);
}

}  // namespace
}  // namespace tovrel::vault
