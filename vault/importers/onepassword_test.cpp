/*
 * Feeds small export documents and CSV texts to the two parsers and checks the import items they
 * return. The JSON tests wrap item text in a one-vault document, parse it and read the results
 * back by field name; the CSV tests pass whole texts. Reading faults are compared as messages,
 * while a problem inside a single item shows up as a skip reason or a remark on that item. The
 * texts are matched exactly, so a reworded message, a renamed field or a changed remark order
 * fails here. The tests share no state and can run in any order.
 */
#include "vault/importers/onepassword.hpp"

#include <gtest/gtest.h>

#include "vault/agent_records/agents.hpp"

#include <string>
#include <vector>

namespace tovrel::import::onepassword {
namespace {

using vault::CredentialKind;

// One export document holding the given items in one vault "Work".
std::string export_of(const std::string& items) {
  return R"({"accounts":[{"vaults":[{"attrs":{"name":"Work"},"items":[)" + items + "]}]}]}";
}

// Uses EXPECT because the ASSERT macros work only in functions returning void. A document that
// fails to parse therefore records the failure and yields a default item. The item is moved out
// since the preview dies with this call.
ImportItem only_item(const std::string& item) {
  auto preview = parse_1pux_json(export_of(item));
  EXPECT_TRUE(preview.has_value()) << (preview ? "" : preview.error().message());
  EXPECT_EQ(preview ? preview->items.size() : 0u, 1u);
  return preview ? std::move(preview->items.front()) : ImportItem{};
}

// Needs an item that has a draft, because the draft is read without a check. The first field of
// that name wins.
std::string value_of(const ImportItem& item, std::string_view name) {
  for (const vault::Field& f : item.draft()->fields) {
    if (f.name == name) return std::string(f.value.view());
  }
  // A visible marker keeps a missing field apart from a field whose value is empty.
  return "(none)";
}

// Gives the fixed text "no error" when the document reads well, so a test can demand some fault,
// whatever its position, by comparing against that text.
std::string json_error(const std::string& doc) {
  auto preview = parse_1pux_json(doc);
  return preview ? "no error" : preview.error().message();
}

TEST(OnePuxReading, EmptyAndNullMembersReadAsDefaults) {
  // An absent member, a null list at each level and blanks after the closing brace all give an
  // empty preview instead of an error.
  for (const char* doc : {R"({})", R"({"accounts":null})", R"({"accounts":[{"vaults":[{"items":null}]}]})",
                          R"({"accounts":[{"vaults":null}]}  )"}) {
    auto preview = parse_1pux_json(doc);
    ASSERT_TRUE(preview.has_value()) << doc;
    EXPECT_TRUE(preview->items.empty());
    EXPECT_FALSE(preview->from_csv);
  }
  // The vault's name may follow its items.
  auto late = parse_1pux_json(R"({"accounts":[{"vaults":[{"items":[{"details":null}],"attrs":{"name":"Late"}}]}]})");
  // The item is read before the vault's name is known, so the name must still reach items already
  // collected. The null details leave the item without a secret, yet it stays in the list as a
  // skipped entry.
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->items.at(0).vault, "Late");
  EXPECT_EQ(late->items.at(0).skipped()->reason, "The item has no password or other secret value.");
}

TEST(OnePuxReading, FaultsNameTheirLineAndColumn) {
  // A repeated member is a fault. Positions count from 1: on the second line the blank is column
  // 1, the quoted name fills 2 to 11, the colon is 12, and the reported column 13 is the second
  // value's opening bracket.
  EXPECT_EQ(json_error("{\"accounts\":[],\n \"accounts\":[]}"),
            "The export.data file is not valid 1PUX data (line 2, column 13).");
  EXPECT_EQ(json_error(export_of(R"({"details":{"sections":[{"fields":[{"value":true}]}]}})")).substr(0, 52),
            "The export.data file is not valid 1PUX data (line 1,");
  EXPECT_NE(json_error(export_of(R"({"details":{"sections":[{"fields":[{"value":[1]}]}]}})")), "no error");
  EXPECT_NE(json_error(R"({"accounts":[]} x)"), "no error");
  EXPECT_NE(json_error(R"({"accounts":"none"})"), "no error");
  // The byte FF can never occur in UTF-8, and it is refused even in a member the importer has no
  // use for. The reported column 7 is that byte itself.
  EXPECT_EQ(json_error("{\"x\":\"\xFF\"}"), "The export.data file is not valid 1PUX data (line 1, column 7).");
  // Deep nesting ends in the same error, not in deep recursion.
  const std::string deep = R"({"x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  // The first bracket stands in column 6, so column 133 is the 128th one. The object and 127
  // arrays make 128 open levels, and the next level is refused.
  EXPECT_EQ(json_error(deep), "The export.data file is not valid 1PUX data (line 1, column 133).");
}

TEST(OnePuxReading, TextTakesAnyValueAndNumbersKeepTheirDigits) {
  // The category is matched without its surrounding blanks and the designation without regard to
  // case. A title that is an object gives no text, so the item gets the fallback title. The
  // 23-digit password would overflow a 64-bit integer and lose digits in a double, so numbers must
  // be carried as their source text.
  ImportItem item = only_item(R"({"categoryUuid":" 001 ","overview":{"title":{"a":1},"url":"https://example.com"},
    "details":{"loginFields":[{"designation":"USERNAME","value":1234},
                              {"designation":"password","value":12345678901234567890123}]}})");
  EXPECT_EQ(item.title, "Untitled");
  EXPECT_EQ(item.group, SourceGroup::Login);
  ASSERT_TRUE(item.imported());
  EXPECT_EQ(item.draft()->kind, CredentialKind::Login);
  EXPECT_EQ(value_of(item, "username"), "1234");
  EXPECT_EQ(value_of(item, "password"), "12345678901234567890123");
  EXPECT_EQ(value_of(item, "website"), "https://example.com");
}

TEST(OnePuxMapping, StatesArchiveOrTrashItems) {
  // The state is matched trimmed and in any case, but the uppercase text "TRUE" does not count as
  // trashed, so this item is archived and imported.
  ImportItem archived = only_item(R"({"state":" ARCHIVED ","trashed":"TRUE","details":{"password":"p"}})");
  EXPECT_TRUE(archived.archived);
  EXPECT_TRUE(archived.imported());
  EXPECT_EQ(archived.remarks.back(), "Archived in 1Password. Tovrel archives it too.");
  // With the JSON value true the item is trashed, and the trash wins over the archived state: the
  // item is skipped.
  ImportItem trashed = only_item(R"({"state":"archived","trashed":true,"details":{"password":"p"}})");
  EXPECT_EQ(trashed.skipped()->reason, "In the 1Password trash.");
  EXPECT_EQ(only_item(R"({"categoryUuid":"006"})").skipped()->reason,
            "A document is a file. Tovrel does not store files.");
}

TEST(OnePuxMapping, FieldValuesByKind) {
  // One item runs through the value kinds. Second 0 becomes a date, while the negative date stays
  // as its digits. The month 202407 splits into 2024 and 07; 202413 would give month 13, so it
  // also keeps its digits. The last field has a readable string, but the unknown member beside it
  // makes the whole value unsupported.
  ImportItem item = only_item(R"({"categoryUuid":"102","details":{"passkey":{},"sections":[{"fields":[
      {"id":"hostname","title":"","value":{"string":"db.example"}},
      {"id":"database","value":{"string":"app"}},
      {"id":"username","value":"admin"},
      {"id":"password","value":{"concealed":"pw"}},
      {"id":"pin","title":"PIN","value":{"string":"1234"}},
      {"title":"Code","value":{"totp":"otpauth://totp/x"}},
      {"title":"created","value":{"date":0}},
      {"title":"before","value":{"date":-5}},
      {"title":"expires","value":{"monthYear":202407}},
      {"title":"bad month","value":{"monthYear":202413}},
      {"title":"Link","value":{"reference":"abc"}},
      {"title":"Key","value":{"passkey":{}}},
      {"title":"odd","value":{"string":"x","weird":1}}]}]}})");
  ASSERT_TRUE(item.imported());
  EXPECT_EQ(item.draft()->kind, CredentialKind::Database);
  EXPECT_EQ(value_of(item, "host"), "db.example");
  EXPECT_EQ(value_of(item, "password"), "pw");
  EXPECT_EQ(value_of(item, detail_field_name("PIN")), "1234");
  EXPECT_EQ(value_of(item, detail_field_name("One-time password (Code)")), "otpauth://totp/x");
  EXPECT_EQ(value_of(item, detail_field_name("Created")), "1970-01-01");
  EXPECT_EQ(value_of(item, detail_field_name("Before")), "-5");
  EXPECT_EQ(value_of(item, detail_field_name("Expires")), "2024-07");
  EXPECT_EQ(value_of(item, detail_field_name("Bad month")), "202413");
  // Comparing the whole list fixes the order and proves that nothing else is reported: the passkey
  // appears once although both the item and a field hold one, and the odd dates add no remark.
  EXPECT_EQ(item.remarks, (std::vector<std::string>{
                              "The passkey is not in the 1Password export. Import it on the iPhone with Credential "
                              "Exchange.",
                              "“Code” is a one-time password. Tovrel names it “One-time password (Code)”.",
                              "“Link” links to another 1Password item. Tovrel does not import links.",
                              "“Odd” is a field of a type that Tovrel does not import.",
                          }));
  // The PIN arrives as a plain string, not a concealed one, and must still be marked secret. Both
  // names were found above, so both checks run.
  for (const vault::Field& f : item.draft()->fields) {
    if (f.name == detail_field_name("PIN")) {
      EXPECT_TRUE(f.secret);
    }
    if (f.name == detail_field_name("Created")) {
      EXPECT_FALSE(f.secret);
    }
  }
}

// Dates are written without formatting a whole time; they must read as the date part of
// the vault's UTC text for every second, leap days and the turn of years included.
TEST(OnePuxMapping, DatesAreTheDatePartOfTheUtcText) {
  // The values sit on the edges of days: 86,399 is the last second of 1970-01-01 and 86,400 the
  // first of the next day. Three more surround 2000-02-29, a leap day in a century year;
  // 4,107,542,400 is 2100-03-01, in a century year without one. Two straddle the end of the year
  // 9999.
  const std::uint64_t seconds[] = {0,           86'399,          86'400,          951'782'399,     951'782'400,
                                   951'868'800, 4'107'542'400,   1'700'000'000,   253'402'300'799, 253'402'300'800,
                                   999'999'999'999'999};
  for (std::uint64_t s : seconds) {
    SCOPED_TRACE(s);
    ImportItem item = only_item(R"({"details":{"password":"p","sections":[{"fields":[{"title":"created","value":{"date":)" +
                                std::to_string(s) + "}}]}]}}");
    EXPECT_EQ(value_of(item, detail_field_name("Created")), vault::agents::format_utc(s).substr(0, 10));
  }
}

TEST(OnePuxMapping, OneTimeCodesAreNamedAfterTheirLabels) {
  // The first code has only an id, which does not enter its name, so it takes the plain name. The
  // second is labelled with that same name and gets the suffix 2 instead of replacing the first.
  ImportItem item = only_item(R"({"details":{"password":"p","sections":[{"fields":[
      {"id":"a","value":{"totp":"otpauth://totp/a"}},
      {"title":"One-time password","value":{"totp":"otpauth://totp/b"}},
      {"title":"Backup","value":{"totp":""}}]}]}})");
  ASSERT_TRUE(item.imported());
  EXPECT_EQ(value_of(item, detail_field_name("One-time password")), "otpauth://totp/a");
  EXPECT_EQ(value_of(item, detail_field_name("One-time password 2")), "otpauth://totp/b");
  // The rename is reported even for a code that is dropped as empty.
  EXPECT_EQ(item.remarks.front(), "“Backup” is a one-time password. Tovrel names it “One-time password (Backup)”.");
}

TEST(OnePuxMapping, ClassesChooseTheirKindOrACustomSecret) {
  // A login with neither username nor password falls back to the custom kind, and its one
  // concealed value becomes the secret.
  ImportItem login_as_custom = only_item(
      R"({"categoryUuid":"001","details":{"sections":[{"fields":[{"id":"pin","value":{"concealed":"0000"}}]}]}})");
  EXPECT_EQ(login_as_custom.draft()->kind, CredentialKind::Custom);
  EXPECT_EQ(value_of(login_as_custom, "secret"), "0000");
  EXPECT_EQ(login_as_custom.remarks.back(),
            "Tovrel needs a username and a password for a login. It imports the item as a custom secret.");

  // The earlier entry is named username but has field type P, so it must not fill the username;
  // the later designated one does. The password comes from the details, not from the login fields.
  ImportItem later_plain_user = only_item(R"({"categoryUuid":"001","details":{"password":"p","loginFields":[
      {"fieldType":"P","name":"username","value":"secret-user"},{"designation":"username","value":"me"}]}})");
  EXPECT_EQ(later_plain_user.draft()->kind, CredentialKind::Login);
  EXPECT_EQ(value_of(later_plain_user, "username"), "me");

  // The card number becomes the secret although the concealed cvv comes first, so document order
  // does not decide here.
  ImportItem card = only_item(R"({"categoryUuid":"002","overview":{"title":"Visa"},"details":{"sections":[{"fields":[
      {"id":"cvv","value":{"concealed":"123"}},{"id":"cardholder","value":{"string":"Me"}},
      {"id":"expiry date","value":{"string":"12/30"}},{"id":"ccnum","value":{"creditCardNumber":"4111111111111111"}}]}]}})");
  EXPECT_EQ(card.group, SourceGroup::Personal);
  EXPECT_EQ(value_of(card, "secret"), "4111111111111111");
  EXPECT_EQ(card.draft()->tags, (std::vector<std::string>{"card", "1password"}));
  for (const vault::Field& f : card.draft()->fields) {
    if (f.name == detail_field_name("Cardholder")) {
      EXPECT_TRUE(f.secret);
    }
    if (f.name == detail_field_name("Expiry date")) {
      EXPECT_FALSE(f.secret);
    }
  }

  EXPECT_EQ(only_item(R"({"categoryUuid":"112"})").skipped()->reason, "The API credential has no secret value.");
  ImportItem api = only_item(
      R"({"categoryUuid":"112","details":{"sections":[{"fields":[{"id":"credential","value":{"concealed":"tok"}}]}]}})");
  EXPECT_EQ(api.draft()->kind, CredentialKind::ApiKey);
  EXPECT_EQ(value_of(api, "token"), "tok");

  // Both places hold a private key, and the one in the metadata is taken over the outer "own".
  ImportItem ssh = only_item(R"({"categoryUuid":"114","details":{"sections":[{"fields":[{"id":"private_key","value":
      {"sshKey":{"privateKey":"own","metadata":{"privateKey":"-----BEGIN KEY-----","publicKey":"ssh-ed25519 AAA",
       "fingerprint":"SHA256:x","keyType":"ed25519"}}}}]}]}})");
  EXPECT_EQ(ssh.draft()->kind, CredentialKind::SshKey);
  EXPECT_EQ(value_of(ssh, "private_key"), "-----BEGIN KEY-----");
  EXPECT_EQ(value_of(ssh, "public_key"), "ssh-ed25519 AAA");
  EXPECT_EQ(value_of(ssh, detail_field_name("Fingerprint")), "SHA256:x");

  // The text becomes the note field with its blanks intact, and the draft's own notes stay empty
  // so that it is not stored twice.
  ImportItem note = only_item(R"({"categoryUuid":"003","details":{"notesPlain":" remember "}})");
  EXPECT_EQ(value_of(note, "note"), " remember ");
  EXPECT_TRUE(note.draft()->notes.empty());

  ImportItem other = only_item(R"({"details":{"password":"p"}})");
  EXPECT_EQ(other.source, "Other");
  EXPECT_EQ(other.remarks.back(), "1Password category “Other” has no Tovrel kind. Tovrel imports it as a custom secret.");
}

std::string csv_error(std::string_view text) {
  auto preview = parse_csv(text);
  return preview ? "no error" : preview.error().message();
}

TEST(OnePasswordCsv, TheHeaderNamesTheColumns) {
  EXPECT_EQ(csv_error(""), "The CSV file has no Title column. Export from 1Password again, as CSV.");
  EXPECT_EQ(csv_error("username,password\nme,pw\n"),
            "The CSV file has no Title column. Export from 1Password again, as CSV.");
  // The header counts as row 1, so the first data row is reported as row 2.
  EXPECT_EQ(csv_error("title\n\"x"), "Row 2 of the CSV file has a quoted field without a closing quote.");
  auto empty = parse_csv(" Title \n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->items.empty());
  EXPECT_TRUE(empty->from_csv);

  // "name" serves as the title column, so the later "title" column becomes an ordinary field, and
  // the column without a heading is named after its position, 3. The second row ends after one
  // value and is still read; the last has nine values for eight columns.
  auto preview = parse_csv("name,title,,username,password,archived,tags,vault\n"
                           "Mail,Second,third,me,pw, YES ,\"a,b\",Home\n"
                           "Short\n"
                           "Long,x,y,u,p,no,,V,extra\n");
  ASSERT_TRUE(preview.has_value());
  ASSERT_EQ(preview->items.size(), 3u);
  const ImportItem& mail = preview->items[0];
  EXPECT_EQ(mail.title, "Mail");
  EXPECT_EQ(mail.vault, "Home");
  EXPECT_TRUE(mail.archived);
  EXPECT_EQ(mail.group, SourceGroup::CsvRow);
  EXPECT_EQ(mail.draft()->kind, CredentialKind::Login);
  EXPECT_EQ(mail.draft()->tags, (std::vector<std::string>{"a", "b", "1password"}));
  EXPECT_EQ(value_of(mail, detail_field_name("Title")), "Second");
  EXPECT_EQ(value_of(mail, detail_field_name("Column 3")), "third");
  EXPECT_EQ(preview->items[1].skipped()->reason, "The row has no password or other secret value.");
  EXPECT_FALSE(preview->items[2].archived);
  EXPECT_EQ(preview->items[2].remarks.front(),
            "The row has more values than the header has columns. Tovrel leaves out the extra values.");
}

TEST(OnePasswordCsv, RowsWithoutALoginBecomeCustomSecrets) {
  // Row A has no password, so its one-time code becomes the secret without any remark. Row B has a
  // password but no username, and that is reported.
  auto preview = parse_csv("Title,Username,OTP,Password\nA,me,otpauth://totp/a,\nB,,,pw\n");
  ASSERT_TRUE(preview.has_value());
  const ImportItem& code = preview->items.at(0);
  EXPECT_EQ(code.draft()->kind, CredentialKind::Custom);
  EXPECT_EQ(value_of(code, "secret"), "otpauth://totp/a");
  EXPECT_EQ(code.remarks.size(), 0u);
  const ImportItem& pw = preview->items.at(1);
  EXPECT_EQ(value_of(pw, "secret"), "pw");
  EXPECT_EQ(pw.remarks.front(), "The row has no username. Tovrel imports it as a custom secret.");
}

}  // namespace
}  // namespace tovrel::import::onepassword
