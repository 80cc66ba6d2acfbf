/*
 * Exercises the draft gate mostly through tables: each row starts from a draft that would pass,
 * changes one thing and states whether it still passes. Byte and count limits are tried on both
 * sides of the boundary. Further tests cover the strict and lenient kind rules, the JSON size
 * measured against a hand-countable item, and the kind texts. It works on plain values and needs
 * no vault.
 */
#include "vault/items_store/draft.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "vault/testing/items_fixture.hpp"

namespace tovrel::vault {
namespace {

using testing::field;

// The passing baseline. Custom asks only for at least one field, so a row that fails does so
// because of its own change.
ItemDraft custom_draft() {
  ItemDraft d;
  d.title = "Mail";
  d.kind = CredentialKind::Custom;
  d.fields.push_back(field("host", "mx1", false));
  return d;
}

// The title is valid and the other parts keep their defaults, which leaves the fields and the kind
// to decide the outcome.
ItemDraft draft_of(CredentialKind kind, std::vector<Field> fields) {
  ItemDraft d;
  d.title = "Item";
  d.kind = kind;
  d.fields = std::move(fields);
  return d;
}

// Names run f0, f1 and so on, so they are legal and distinct, and only their number can cause a
// refusal.
std::vector<Field> n_fields(std::size_t n) {
  std::vector<Field> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(field("f" + std::to_string(i), "v", false));
  return out;
}

// The name is printed when a row fails. The change edits a fresh draft in place, so rows cannot
// affect each other.
struct DraftCase {
  const char* name;
  std::function<void(ItemDraft&)> change;
  bool passes;
};

TEST(DraftGate, LimitsAndNames) {
  // Rows that push a field add it to the baseline's "host", while the 64 and 65 field rows replace
  // the list so that the total is exact. Added fields may be empty because the Custom rule does
  // not look at values. The hidden prefix is matched by case, which is why "Passkey_id" passes
  // where "passkey_id" does not.
  const std::vector<DraftCase> cases = {
      {"title of 128 bytes", [](ItemDraft& d) { d.title = std::string(128, 't'); }, true},
      {"title of 129 bytes", [](ItemDraft& d) { d.title = std::string(129, 't'); }, false},
      {"title of white space only", [](ItemDraft& d) { d.title = " \t\u3000 "; }, false},
      {"notes of 8192 bytes", [](ItemDraft& d) { d.notes = std::string(8192, 'n'); }, true},
      {"notes of 8193 bytes", [](ItemDraft& d) { d.notes = std::string(8193, 'n'); }, false},
      {"32 tags", [](ItemDraft& d) { d.tags.assign(32, "t"); }, true},
      {"33 tags", [](ItemDraft& d) { d.tags.assign(33, "t"); }, false},
      {"empty tag", [](ItemDraft& d) { d.tags = {"a", ""}; }, false},
      {"tag of 65 bytes", [](ItemDraft& d) { d.tags = {std::string(65, 'x')}; }, false},
      {"equal tags", [](ItemDraft& d) { d.tags = {"work", "work"}; }, true},
      {"64 fields", [](ItemDraft& d) { d.fields = n_fields(64); }, true},
      {"65 fields", [](ItemDraft& d) { d.fields = n_fields(65); }, false},
      {"letters digits underscore", [](ItemDraft& d) { d.fields.push_back(field("api_token", "", false)); d.fields.push_back(field("X9", "", false)); }, true},
      {"hyphen in name", [](ItemDraft& d) { d.fields.push_back(field("api-token", "", false)); }, false},
      {"space in name", [](ItemDraft& d) { d.fields.push_back(field("api token", "", false)); }, false},
      {"multi-byte name", [](ItemDraft& d) { d.fields.push_back(field("n\xc3\xa4me", "", false)); }, false},
      {"empty name", [](ItemDraft& d) { d.fields.push_back(field("", "", false)); }, false},
      {"name of 64 bytes", [](ItemDraft& d) { d.fields.push_back(field(std::string(64, 'n'), "", false)); }, true},
      {"name of 65 bytes", [](ItemDraft& d) { d.fields.push_back(field(std::string(65, 'n'), "", false)); }, false},
      {"hidden prefix", [](ItemDraft& d) { d.fields.push_back(field("passkey_id", "", false)); }, false},
      {"capital hidden prefix", [](ItemDraft& d) { d.fields.push_back(field("Passkey_id", "", false)); }, true},
      {"duplicate name", [](ItemDraft& d) { d.fields.push_back(field("user", "", false)); d.fields.push_back(field("user", "", false)); }, false},
      {"names differing in case", [](ItemDraft& d) { d.fields.push_back(field("user", "", false)); d.fields.push_back(field("User", "", false)); }, true},
      {"value of 65536 bytes", [](ItemDraft& d) { d.fields.push_back(field("v", std::string(65536, 'v'), true)); }, true},
      {"value of 65537 bytes", [](ItemDraft& d) { d.fields.push_back(field("v", std::string(65537, 'v'), true)); }, false},
  };
  for (const DraftCase& c : cases) {
    ItemDraft d = custom_draft();
    c.change(d);
    EXPECT_EQ(validate_draft_with(std::move(d), {}, false).has_value(), c.passes) << c.name;
  }
}

TEST(DraftGate, TrimsTitleButKeepsNotes) {
  ItemDraft d = custom_draft();
  // The no-break space and the newline both count as white space for the title. Notes are stored
  // as given, so their spaces must survive.
  d.title = "\u00a0 Mail \n";
  d.notes = "  spaced  ";
  auto ok = validate_draft_with(std::move(d), {}, false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->title, "Mail");
  EXPECT_EQ(ok->notes, "  spaced  ");
}

TEST(DraftGate, HiddenFieldsCountTowardTheFieldLimit) {
  std::vector<Field> hidden;
  // These names would be refused in the draft itself; they are accepted here because they arrive
  // through the separate hidden argument.
  for (int i = 0; i < 3; ++i) hidden.push_back(field("passkey_" + std::to_string(i), "k", true));
  ItemDraft ok = custom_draft();
  // 61 draft fields and 3 hidden ones make exactly 64, the limit; with 62 below the total is 65
  // and the draft is refused.
  ok.fields = n_fields(61);
  EXPECT_TRUE(validate_draft_with(std::move(ok), hidden, false));
  ItemDraft too_many = custom_draft();
  too_many.fields = n_fields(62);
  EXPECT_EQ(validate_draft_with(std::move(too_many), hidden, false).error().kind(), VaultErrorKind::InvalidInput);
}

TEST(DraftGate, KindRules) {
  struct KindCase {
    const char* name;
    CredentialKind kind;
    // A function rather than a list, because each row is checked twice and the draft is consumed
    // by the check.
    std::function<std::vector<Field>()> fields;
    bool strict;
    bool lenient;
  };
  // The last two columns are the strict and the lenient result. Lenient is false for every kind
  // but Login, even where the strict rule passes. "Password" with a capital is not found as
  // "password": strict then misses a required field, while lenient accepts its absence. A
  // plain-text "password" fails both ways.
  const std::vector<KindCase> cases = {
      {"api key", CredentialKind::ApiKey, [] { std::vector<Field> f; f.push_back(field("token", "t", true)); return f; }, true, false},
      {"api key token not secret", CredentialKind::ApiKey, [] { std::vector<Field> f; f.push_back(field("token", "t", false)); return f; }, false, false},
      {"login", CredentialKind::Login, [] { std::vector<Field> f; f.push_back(field("username", "u", false)); f.push_back(field("password", "p", true)); return f; }, true, true},
      {"login empty password", CredentialKind::Login, [] { std::vector<Field> f; f.push_back(field("username", "u", false)); f.push_back(field("password", "", true)); return f; }, false, true},
      {"login capital Password", CredentialKind::Login, [] { std::vector<Field> f; f.push_back(field("username", "u", false)); f.push_back(field("Password", "p", true)); return f; }, false, true},
      {"login without fields", CredentialKind::Login, [] { return std::vector<Field>{}; }, false, true},
      {"login password not secret", CredentialKind::Login, [] { std::vector<Field> f; f.push_back(field("password", "p", false)); return f; }, false, false},
      {"ssh without passphrase", CredentialKind::SshKey, [] { std::vector<Field> f; f.push_back(field("private_key", "k", true)); return f; }, true, false},
      {"ssh empty secret passphrase", CredentialKind::SshKey, [] { std::vector<Field> f; f.push_back(field("private_key", "k", true)); f.push_back(field("passphrase", "", true)); return f; }, true, false},
      {"ssh passphrase not secret", CredentialKind::SshKey, [] { std::vector<Field> f; f.push_back(field("private_key", "k", true)); f.push_back(field("passphrase", "p", false)); return f; }, false, false},
      {"database", CredentialKind::Database, [] { std::vector<Field> f; for (auto n : {"host", "database", "username"}) f.push_back(field(n, "x", false)); f.push_back(field("password", "p", true)); return f; }, true, false},
      {"database without host", CredentialKind::Database, [] { std::vector<Field> f; for (auto n : {"database", "username"}) f.push_back(field(n, "x", false)); f.push_back(field("password", "p", true)); return f; }, false, false},
      {"custom without fields", CredentialKind::Custom, [] { return std::vector<Field>{}; }, false, false},
  };
  for (const KindCase& c : cases) {
    EXPECT_EQ(validate_draft_with(draft_of(c.kind, c.fields()), {}, false).has_value(), c.strict) << c.name << " strict";
    EXPECT_EQ(validate_draft_with(draft_of(c.kind, c.fields()), {}, true).has_value(), c.lenient) << c.name << " lenient";
  }
}

TEST(DraftPayload, MeasuresCompactJson) {
  std::vector<std::string> tags = {"work"};
  std::vector<StoredFieldWire> fields = {{"host", "mx1", false}};
  // The text is
  // {"title":"Mail","kind":"custom","notes":"","tags":["work"],"fields":[{"name":"host","value":"mx1","secret":false}]}.
  // Up to and including the bracket that opens the fields it takes 69 bytes, the one field takes
  // 44 and the closing pair 2, which gives 115.
  EXPECT_EQ(payload_size("Mail", CredentialKind::Custom, "", tags, fields), 115u);
  // A quote and a tab count two bytes each, other control characters six.
  std::vector<StoredFieldWire> escaped = {{"host", "\"\t\x01", false}};
  // The three bytes of "mx1" give way to 2 + 2 + 6 = 10 escaped bytes, so the total is 122.
  EXPECT_EQ(payload_size("Mail", CredentialKind::Custom, "", tags, escaped), 115u - 3 + 2 + 2 + 6);
}

TEST(DraftPayload, RefusesItemsWhoseJsonPassesTheLimit) {
  // Seventeen values just under the field limit: each fits, together they do not.
  ItemDraft big = custom_draft();
  big.fields.clear();
  // 17 times 65,000 is 1,105,000 bytes, above the limit of 1,048,576, while 16 such values would
  // make 1,040,000. The number of fields and each value stay within their own limits, so only the
  // total can refuse the draft.
  for (int i = 0; i < 17; ++i) big.fields.push_back(field("f" + std::to_string(i), std::string(65000, 'a'), true));
  EXPECT_FALSE(validate_draft_with(std::move(big), {}, false));

  // Control characters count six bytes each: 11 values of 16,000 bytes are 1,056,000 bytes.
  ItemDraft controls = custom_draft();
  controls.fields.clear();
  for (int i = 0; i < 11; ++i) controls.fields.push_back(field("c" + std::to_string(i), std::string(16000, '\x01'), true));
  EXPECT_FALSE(validate_draft_with(std::move(controls), {}, false));
  // The same count and raw lengths without escaping come to about 176,000 bytes and pass, which
  // shows that the refusal above is due to the escaped size and not to the raw one.
  ItemDraft plain = custom_draft();
  plain.fields.clear();
  for (int i = 0; i < 11; ++i) plain.fields.push_back(field("c" + std::to_string(i), std::string(16000, 'a'), true));
  EXPECT_TRUE(validate_draft_with(std::move(plain), {}, false));
}

// Guards the two directions together: a kind missing from the lookup list, or two kinds sharing a
// text, would break the round trip.
TEST(ItemKinds, TextsRoundTripExactly) {
  for (auto kind : {CredentialKind::ApiKey, CredentialKind::Login, CredentialKind::SshKey, CredentialKind::Database,
                    CredentialKind::Custom}) {
    EXPECT_EQ(kind_from_str(kind_text(kind)), kind);
  }
  // Matching is exact, so a capital letter is enough to be refused, and a field name such as
  // "password" is not a kind.
  EXPECT_FALSE(kind_from_str("Login"));
  EXPECT_FALSE(kind_from_str("password"));
}

}  // namespace
}  // namespace tovrel::vault
