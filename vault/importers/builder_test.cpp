/*
 * Checks how the builder turns one item's title, notes, tags and parts into a draft or a skipped
 * entry, and which remarks it leaves. Most cases make a builder, set it up, then move it into
 * `finish`, which consumes it, so each outcome needs a fresh builder. The last two tests work on
 * `Parts` alone, where `take` calls remove what they return and so depend on their order. Inputs
 * sit at or just past the limits, and remark texts are compared word for word.
 */
#include "vault/importers/builder.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

#include <string>
#include <vector>

namespace tovrel::import {
namespace {

using vault::CredentialKind;

// With no keys given, the part can't be found by a key lookup, which suits extras and named parts.
Part part(std::string label, std::string_view value, bool secret, std::vector<std::string_view> keys = {}) {
  return Part::make(std::span<const std::string_view>(keys), std::move(label), SecretText(value), secret);
}

// The spaces around the vault name are deliberate: the title test expects "Work" back.
ItemBuilder builder(std::string_view title = "Item") { return ItemBuilder(title, " Work ", SourceGroup::Login, "Login"); }

// Call this for an imported item alone: `draft()` is null for a skipped one and is dereferenced
// unchecked.
std::vector<std::string> field_names(const ImportItem& item) {
  std::vector<std::string> out;
  for (const vault::Field& f : item.draft()->fields) out.push_back(f.name);
  return out;
}

TEST(ImportItemBuilder, TitlesAreTrimmedDefaultedAndCutAtACharacter) {
  EXPECT_EQ(std::move(builder(" \t ")).finish(CredentialKind::Custom, {}, {}).title, "Untitled");
  ImportItem long_title = std::move(builder(std::string(200, 'a'))).finish(CredentialKind::Custom, {}, {});
  EXPECT_EQ(long_title.title, std::string(128, 'a'));
  EXPECT_EQ(long_title.remarks, std::vector<std::string>{"The title is longer than 128 bytes. Tovrel shortens it."});
  // "é" takes two bytes in UTF-8, so the title has 129 and the 128-byte limit falls inside the
  // character. The whole character goes, leaving 127 bytes.
  ImportItem split = std::move(builder(std::string(127, 'a') + "é")).finish(CredentialKind::Custom, {}, {});
  EXPECT_EQ(split.title, std::string(127, 'a'));
  EXPECT_EQ(split.vault, "Work");
}

TEST(ImportItemBuilder, ANamedValueOverSixtyFourKilobytesSkipsTheItem) {
  std::vector<NamedPart> fits;
  fits.push_back({"password", part("Password", std::string(65'536, 'x'), true), true});
  EXPECT_TRUE(std::move(builder()).finish(CredentialKind::Custom, std::move(fits), {}).imported());

  ItemBuilder archived = builder();
  archived.set_archived(true);
  std::vector<NamedPart> big;
  // One byte over the limit. The label's double space and small first letter show that the reason
  // quotes the tidied label, not the source's own.
  big.push_back({"password", part("my  password", std::string(65'537, 'x'), true), true});
  ImportItem skipped = std::move(archived).finish(CredentialKind::Custom, std::move(big), {});
  ASSERT_FALSE(skipped.imported());
  EXPECT_EQ(skipped.skipped()->reason, "“My password” is larger than 64 KB.");
  EXPECT_TRUE(skipped.remarks.empty());
  EXPECT_TRUE(skipped.archived);
}

TEST(ImportItemBuilder, ExtraDetailsGiveUpPlainOnesFirstAndLaterOnesFirst) {
  Parts extras;
  // Nine secrets and three plain parts make 12, two over the limit of 10. P2 goes first, then P1,
  // so P0 stays as the tenth field after S0 to S8.
  for (int i = 0; i < 9; ++i) extras.push(part("S" + std::to_string(i), "v", true));
  for (int i = 0; i < 3; ++i) extras.push(part("P" + std::to_string(i), "v", false));
  ImportItem item = std::move(builder()).finish(CredentialKind::Custom, {}, std::move(extras));
  EXPECT_EQ(item.remarks, (std::vector<std::string>{
                              "“P2” did not fit: an item has at most 10 details. It is not imported.",
                              "“P1” did not fit: an item has at most 10 details. It is not imported.",
                          }));
  ASSERT_EQ(item.draft()->fields.size(), 10u);
  EXPECT_EQ(item.draft()->fields.back().name, detail_field_name("P0"));

  Parts secrets;
  // With no plain part to give up, secrets go from the end: S11, then S10.
  for (int i = 0; i < 12; ++i) secrets.push(part("S" + std::to_string(i), "v", true));
  ImportItem all_secret = std::move(builder()).finish(CredentialKind::Custom, {}, std::move(secrets));
  ASSERT_EQ(all_secret.remarks.size(), 2u);
  EXPECT_EQ(all_secret.remarks[0], "The secret “S11” did not fit: an item has at most 10 details. It is not imported.");

  // An extra over the size limit costs just itself and a remark, whereas a named value of that
  // size skips the whole item.
  Parts oversized;
  oversized.push(part("big", std::string(65'537, 'x'), false));
  ImportItem dropped = std::move(builder()).finish(CredentialKind::Custom, {}, std::move(oversized));
  EXPECT_EQ(dropped.remarks, std::vector<std::string>{"“Big” is larger than 64 KB. It is not imported."});
}

TEST(ImportItemBuilder, LabelsAreUniqueWithoutRegardToCase) {
  std::set<std::string> used;
  EXPECT_EQ(unique_label("API key", used), "API key");
  EXPECT_EQ(unique_label("api KEY", used), "Api KEY 2");
  EXPECT_EQ(unique_label("", used), "Field");
  EXPECT_EQ(unique_label("  ", used), "Field 2");
  // The text has 42 bytes. The first label is cut to 31; the second gives up two more bytes so
  // that " 2" still fits, 29 + 2 = 31.
  const std::string forty = "abcdefghij abcdefghij abcdefghij abcdefghi";
  EXPECT_EQ(unique_label(forty, used), "Abcdefghij abcdefghij abcdefghi");
  EXPECT_EQ(unique_label(forty, used), "Abcdefghij abcdefghij abcdefg 2");
  EXPECT_EQ(detail_label("  ß  straße "), "SS straße");
  EXPECT_EQ(detail_field_name("Website 2"), "x_576562736974652032");
}

// Labels and keys are normalised without building word lists or lower-cased copies where
// the text needs none; the results must be those of the word-by-word rules.
TEST(ImportItemBuilder, LabelsAndKeysFollowTheWordAndCaseRules) {
  // Covers tabs, line breaks, no-break and ideographic spaces, an invalid UTF-8 byte, blank text,
  // and two capitals whose lower-case forms differ in byte length.
  const std::string_view texts[] = {"plain",         "Two  words",     "\ttab\nand line ", "\xc2\xa0nbsp\xc2\xa0",
                                    "ideo\xe3\x80\x80space", "bad \xff byte", "  ",          "",
                                    "KELVIN \xe2\x84\xaa",   "\xc4\xb0stanbul",   "UPPER",      "a-b_c.d"};
  for (std::string_view text : texts) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    std::string joined;
    for (std::string_view word : words_of(text)) joined += (joined.empty() ? "" : " ") + std::string(word);
    const std::string expected = joined.empty() ? "Field" : detail_label(joined);
    EXPECT_EQ(detail_label(text), expected);
    const Part p = Part::make({text}, "label", SecretText(std::string_view("v")), false);
    // Keys are trimmed at the ends but keep their inner spacing: "Two  words" becomes "two
    // words", while its label has a single space.
    const std::string key = text::to_lower(text::trim_white_space(text));
    EXPECT_EQ(p.keys, key.empty() ? std::vector<std::string>{} : std::vector<std::string>{key});
  }
}

TEST(ImportItemBuilder, TagsKeepOnePasswordLast) {
  ItemBuilder b = builder();
  // After trimming, the second "a" is a duplicate; the blank tags vanish, and the source's own
  // "1password" doesn't appear twice.
  const std::vector<std::string_view> source = {"a", " a ", "1password", "", std::string_view("  ")};
  b.set_tags(source);
  EXPECT_EQ(b.tags(), (std::vector<std::string>{"a", "1password"}));

  ItemBuilder many = builder();
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("t" + std::to_string(i));
  const std::string long_tag(65, 'x');
  names.push_back(long_tag);
  // The views point into the strings of `names`, so they are taken after its last `push_back`; a
  // later reallocation would leave them dangling.
  std::vector<std::string_view> views(names.begin(), names.end());
  many.set_tags(views);
  ASSERT_EQ(many.tags().size(), 32u);
  // One of the 32 places belongs to "1password", so t0 to t30 are kept. The overlong tag comes
  // 41st, yet still gets its own remark after the one about the count.
  EXPECT_EQ(many.tags()[30], "t30");
  EXPECT_EQ(many.tags().back(), "1password");
  EXPECT_EQ(many.remarks(), (std::vector<std::string>{"The item has more than 31 tags. Tovrel keeps the first 31.",
                                                       "A tag is longer than 64 bytes. It is not imported."}));
  // The full list gives up t30, the last tag before "1password", and "card" takes its place.
  many.add_tag("card");
  ASSERT_EQ(many.tags().size(), 32u);
  EXPECT_EQ(many.tags()[30], "card");
  EXPECT_EQ(many.tags().back(), "1password");
  EXPECT_EQ(many.remarks().back(), "The item has 32 tags. Tovrel leaves out the last one to add “card”.");

  ItemBuilder none = builder();
  // Without `set_tags`, the added tag stands alone in the draft; "1password" is filled in when
  // there is no tag at all, as the next check shows.
  none.add_tag("card");
  EXPECT_EQ(std::move(none).finish(CredentialKind::Custom, {}, {}).draft()->tags, std::vector<std::string>{"card"});
  EXPECT_EQ(std::move(builder()).finish(CredentialKind::Custom, {}, {}).draft()->tags,
            std::vector<std::string>{"1password"});
}

TEST(ImportItemBuilder, NotesAndPlainValuesAreTrimmedSecretsKeptExactly) {
  ItemBuilder b = builder();
  b.set_notes(SecretText("  " + std::string(9000, 'n') + "  "));
  EXPECT_EQ(b.remarks(), std::vector<std::string>{"The notes are longer than 8 KB. Tovrel keeps the first 8 KB."});
  std::vector<NamedPart> named;
  // Each part's own secret flag is the opposite of the flag beside it. The outer flag decides: the
  // username is trimmed as plain, the password keeps its spaces as secret.
  named.push_back({"username", part("Username", "  abc  ", true), false});
  named.push_back({"password", part("Password", "  abc  ", false), true});
  ImportItem item = std::move(b).finish(CredentialKind::Login, std::move(named), {});
  EXPECT_EQ(item.draft()->notes.size(), 8192u);
  EXPECT_EQ(item.draft()->fields[0].value.view(), "abc");
  EXPECT_EQ(item.draft()->fields[1].value.view(), "  abc  ");
  EXPECT_TRUE(item.draft()->fields[1].secret);
  EXPECT_EQ(field_names(item), (std::vector<std::string>{"username", "password"}));
}

TEST(ImportParts, TheMainWebsiteIsTheFirstThatReadsAsOne) {
  Parts parts;
  // The first part has the right key but its value is no website, so the second is taken. The
  // first, labelled "website", is then renumbered from 2, because the main website counts as
  // number one; "Login page" keeps its label.
  parts.push(part("website", "not a site", false, {"website"}));
  parts.push(part("Website", "https://example.com/login", false, {"Website "}));
  parts.push(part("Login page", "https://example.org", false, {"website"}));
  auto main = parts.take_website();
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(main->value.view(), "https://example.com/login");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts.items()[0].label, "Website 2");
  EXPECT_EQ(parts.items()[1].label, "Login page");
}

TEST(ImportParts, LookupsHonourTheSecretFlagAndOneTimeCodes) {
  Parts parts;
  // The one-time code comes first in source order, yet "me" is taken before it. The code is
  // returned once no other secret is left, and after that there is nothing to take.
  parts.push(part("code", "otpauth://totp/x?secret=A", true, {"totp"}));
  parts.push(part("user", "me", true, {"username"}));
  parts.push(part("user", "you", false, {"username"}));
  EXPECT_TRUE(parts.has({"username"}, Want::Plain));
  EXPECT_EQ(parts.take({"username"}, Want::Plain)->value.view(), "you");
  EXPECT_EQ(parts.take_first_secret()->value.view(), "me");
  EXPECT_EQ(parts.take_first_secret()->value.view(), "otpauth://totp/x?secret=A");
  EXPECT_FALSE(parts.take_first_secret().has_value());
}

}  // namespace
}  // namespace tovrel::import
