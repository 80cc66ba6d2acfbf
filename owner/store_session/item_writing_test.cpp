#include "owner/store_session/item_writing.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "owner/store_session/item_reading.hpp"
#include "owner/testing/fake_owner_checks.hpp"
#include "owner/testing/store_texts.hpp"
#include "questions/approval_records/owner_action.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::owner::owner_store {
namespace {

using broker::approvals::owner_auth::act::ChangeItemAgentSettings;
using model::DetailDraft;
using model::ItemDraft;
using owner::testing::FakeOwnerChecks;
using owner::testing::ManualClock;

ItemDraft login_draft() {
  ItemDraft d;
  d.name = " GitHub ";
  d.category = vault::CredentialKind::Login;
  d.username = "octo";
  d.website = "https://github.com/login";
  return d;
}

SecretForm with_password(std::string_view password) {
  SecretForm f;
  f.password = SecretText(password);
  return f;
}

std::vector<std::pair<std::string, bool>> field_names(const vault::ItemDetails& d) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& f : d.fields) out.emplace_back(f.name, f.secret);
  return out;
}

class ItemWritingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.create_file((home_.path() / "v.db").string(), kPass));
    ASSERT_TRUE(session_.unlock_checked(kPass, false, 0, 2));
  }
  vault::ItemDetails stored(std::int64_t id) {
    auto guard = session_.unlocked();
    auto d = (*guard)->details(id);
    EXPECT_TRUE(d);
    return d ? std::move(*d) : vault::ItemDetails{};
  }
  std::string value(std::int64_t id, std::string_view field) {
    auto guard = session_.unlocked();
    auto v = (*guard)->reveal(id, field);
    return v ? std::string(v->view()) : std::string("<missing>");
  }
  ModelResult<vault::ItemDraft> build(const ItemDraft& d, const SecretForm& f, std::optional<std::int64_t> id = {}) {
    auto guard = session_.unlocked();
    return build_vault_draft(**guard, id, d, f);
  }
  OwnerProof proof(const OwnerAction& action) {
    checks_.approve(action);
    return *checks_.authorize(action, OwnerCheck::touch_id());
  }

  tovrel::testing::TempHome home_;
  ManualClock clock_;
  OwnerSession session_{clock_.function()};
  FakeOwnerChecks checks_{session_.slot(), clock_};
};

TEST_F(ItemWritingTest, ANewLoginStoresItsThreeFieldsAndNoTags) {
  auto row = session_.add_in_folder(login_draft(), with_password("hunter2"), std::nullopt);
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->name, "GitHub");
  const auto d = stored(row->id);
  EXPECT_EQ(field_names(d), (std::vector<std::pair<std::string, bool>>{
                                {"username", false}, {"website", false}, {"password", true}}));
  EXPECT_TRUE(d.tags.empty());
  EXPECT_EQ(session_.add_in_folder(login_draft(), with_password("x"), "no-such-folder").error(),
            (ModelError{"not_found", "The folder is gone. Select another folder."}));
}

TEST_F(ItemWritingTest, FormChecksAnswerWithTheirSentences) {
  struct Case {
    const char* what;
    std::function<void(ItemDraft&, SecretForm&)> change;
    const char* message;
  } cases[] = {
      {"blank name", [](ItemDraft& d, SecretForm&) { d.name = "  "; }, "The item name is required."},
      {"no user", [](ItemDraft& d, SecretForm&) { d.username = " "; }, "Enter the username."},
      {"no password", [](ItemDraft&, SecretForm& f) { f.password.clear(); }, "Enter the password."},
      {"bad website", [](ItemDraft& d, SecretForm&) { d.website = "not a site"; },
       "Enter the website as a web address, for example https://example.com/login."},
      {"eleven details", [](ItemDraft& d, SecretForm&) { d.details.assign(11, DetailDraft{false, "", "", {}}); },
       "An item can have at most 10 custom details."},
      {"blank label", [](ItemDraft& d, SecretForm&) { d.details = {{false, " ", "v", {}}}; },
       "Type a name for each custom detail."},
      {"long label", [](ItemDraft& d, SecretForm&) { d.details = {{false, std::string(32, 'a'), "v", {}}}; },
       "The name “aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa” is too long. Use 31 bytes or fewer."},
      {"same label", [](ItemDraft& d, SecretForm&) { d.details = {{false, "Pin", "1", {}}, {false, "PIN", "2", {}}}; },
       "Two custom details have the name “PIN”."},
      {"empty detail", [](ItemDraft& d, SecretForm&) { d.details = {{false, "Team", " ", {}}}; },
       "Type the value of “Team”."},
      {"long tag", [](ItemDraft& d, SecretForm&) { d.project = std::string(65, 'p'); },
       "A project or service label is too long to search."},
  };
  for (const auto& c : cases) {
    ItemDraft d = login_draft();
    SecretForm f = with_password("hunter2");
    c.change(d, f);
    auto built = build(d, f);
    ASSERT_FALSE(built) << c.what;
    EXPECT_EQ(built.error().message, c.message) << c.what;
  }
}

TEST_F(ItemWritingTest, CustomFieldNamesAndSecretDetails) {
  ItemDraft d;
  d.name = "Custom";
  d.category = vault::CredentialKind::Custom;
  SecretForm f;
  f.custom_value = SecretText("s3cret");
  for (const char* refused : {"password", "x_note", "my-key", ""}) {
    d.field_name = refused;
    EXPECT_EQ(build(d, f).error().code, "invalid_input") << refused;
  }
  d.field_name = "api_token";
  d.details = {{false, "Seed", "otpauth://totp/x?secret=JBSWY3DPEHPK3PXP", {}}, {false, "Team", " core ", {}}};
  auto built = build(d, f);
  ASSERT_TRUE(built) << built.error().message;
  ASSERT_EQ(built->fields.size(), 3u);
  EXPECT_EQ(built->fields[0].name, "api_token");
  EXPECT_TRUE(built->fields[1].secret) << "a setup link is kept as a secret";
  EXPECT_FALSE(built->fields[2].secret);
  EXPECT_EQ(built->fields[2].value.view(), "core");
}

TEST_F(ItemWritingTest, AnEditKeepsACustomItemsStoredReservedName) {
  vault::ItemDraft raw;
  raw.title = "From the command line";
  raw.kind = vault::CredentialKind::Custom;
  raw.fields.push_back(vault::Field{"password", vault::SecretValue("pw"), true});
  auto added = session_.add_imported(std::move(raw));
  ASSERT_TRUE(added);
  auto d = session_.details(added->id)->to_draft();
  ASSERT_EQ(d.field_name, "password");
  d.notes = "edited";
  auto edited = session_.update(added->id, 1, d, SecretForm{});
  ASSERT_TRUE(edited) << edited.error().message;
  EXPECT_EQ(value(added->id, "password"), "pw");
  d.field_name = "token";
  EXPECT_EQ(session_.update(added->id, 2, d, SecretForm{}).error().code, "invalid_input")
      << "a new name still may not be reserved";
}

TEST_F(ItemWritingTest, AnEditKeepsStoredSecretsAndOtherTags) {
  ItemDraft d = login_draft();
  d.service = "A";
  d.details = {{true, "PIN", "", {}}};
  SecretForm f = with_password("hunter2");
  f.detail_values[0] = SecretText("1234");
  auto row = session_.add_in_folder(d, f, std::nullopt);
  ASSERT_TRUE(row) << row.error().message;
  {
    auto guard = session_.unlocked();
    auto item = (*guard)->details(row->id);
    vault::ItemDraft again;
    again.title = item->title;
    again.kind = item->kind;
    again.tags = {"A", "keep-me"};
    for (const auto& fs : item->fields) {
      auto v = (*guard)->reveal(row->id, fs.name);
      again.fields.push_back(vault::Field{fs.name, std::move(*v), fs.secret});
    }
    ASSERT_TRUE((*guard)->update(row->id, 1, std::move(again)));
  }
  auto edit = session_.details(row->id)->to_draft();
  edit.service = "B";
  session_.reveals().put(static_cast<std::uint64_t>(row->id), "password", SecretText("hunter2"), session_.now());
  auto edited = session_.update(row->id, 2, edit, SecretForm{});
  ASSERT_TRUE(edited) << edited.error().message;
  EXPECT_EQ(value(row->id, "password"), "hunter2");
  EXPECT_EQ(value(row->id, "x_50494e"), "1234");
  EXPECT_EQ(stored(row->id).tags, (std::vector<std::string>{"B", "keep-me"}));
  EXPECT_TRUE(session_.reveals().empty()) << "an edit forgets the item's shown values";

  EXPECT_EQ(session_.update(row->id, 2, edit, SecretForm{}).error().code, "conflict");
  edit.category = vault::CredentialKind::ApiKey;
  EXPECT_EQ(session_.update(row->id, 3, edit, SecretForm{}).error().code, "category_locked");
}

// A database line pasted from a .env file keeps its whole URL beside the parts the form
// shows; its variable injects that URL, so an edit of the name keeps it.
TEST_F(ItemWritingTest, AnEditKeepsTheFieldsItsFormDoesNotShow) {
  const std::string url = "postgres://shop:pw-Hunter2x@db.example.com:5432/shop";
  auto added = session_.add_detected("DATABASE_URL=" + url, std::nullopt);
  ASSERT_TRUE(added) << added.error().message;
  ASSERT_EQ(added->size(), 1u);
  const std::int64_t id = (*added)[0].id;
  const auto before = field_names(stored(id));
  ASSERT_NE(std::find(before.begin(), before.end(), std::pair<std::string, bool>{"url", true}), before.end());

  auto edit = session_.details(id)->to_draft();
  edit.name = "Shop DB";
  edit.details = {{false, "Region", "eu", {}}};
  auto edited = session_.update(id, (*added)[0].revision, edit, SecretForm{});
  ASSERT_TRUE(edited) << edited.error().message;
  EXPECT_EQ(stored(id).title, "Shop DB");
  EXPECT_EQ(value(id, "url"), url);
  EXPECT_EQ(value(id, "password"), "pw-Hunter2x");

  edit.details.clear();
  ASSERT_TRUE(session_.update(id, edited->revision, edit, SecretForm{}));
  EXPECT_EQ(value(id, "url"), url);
  EXPECT_EQ(value(id, "x_526567696f6e"), "<missing>") << "a detail taken out of the form is gone";
  EXPECT_EQ(field_names(stored(id)).size(), before.size());
}

TEST_F(ItemWritingTest, ArchiveDeleteAndReview) {
  auto row = session_.add_in_folder(login_draft(), with_password("hunter2"), std::nullopt);
  ASSERT_TRUE(row);
  ASSERT_TRUE(session_.archive(row->id));
  EXPECT_TRUE(session_.is_archived(row->id).value());
  const OwnerAction action = ChangeItemAgentSettings{static_cast<std::uint64_t>(row->id)};
  EXPECT_FALSE(session_.unarchive(row->id, proof(ChangeItemAgentSettings{999})));
  ASSERT_TRUE(session_.unarchive(row->id, proof(action)));
  EXPECT_FALSE(session_.is_archived(row->id).value());
  EXPECT_EQ(session_.delete_item(row->id, 0).error().code, "conflict");
  EXPECT_TRUE(session_.details(row->id));
  ASSERT_TRUE(session_.delete_item(row->id, 1));
  EXPECT_EQ(session_.details(row->id).error().code, "not_found");
}

TEST_F(ItemWritingTest, PastedTextBecomesItemsWithTheirLines) {
  EXPECT_EQ(session_.add_detected("   ", std::nullopt).error().message,
            "Tovrel found no credential in the text. Paste a secret, a KEY=value line, a .env file, a URL with a "
            "password, or an otpauth:// link.");
  auto added = session_.add_detected("GITHUB_TOKEN=ghp_16C7e42F292c6912E7710c838347Ae178B4a", std::nullopt);
  ASSERT_TRUE(added) << added.error().message;
  ASSERT_EQ(added->size(), 1u);
  auto lines = session_.added_credentials(*added);
  ASSERT_TRUE(lines) << lines.error().message;
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_TRUE((*lines)[0].folder.empty());
  EXPECT_EQ((*lines)[0].environment, vault::agents::Environment::Production);
  EXPECT_TRUE((*lines)[0].line().ends_with(" · production")) << (*lines)[0].line();

  add::AddedCredential c{"GitHub token", 1, 1, vault::CredentialKind::ApiKey, {}, "GITHUB_TOKEN",
                         vault::agents::Environment::Production};
  EXPECT_EQ(c.line(), "GitHub token · GITHUB_TOKEN · production");

  ASSERT_TRUE(session_.lock_ending_runs(nullptr, kLockReason));
  auto none = session_.add_detected_items({}, std::nullopt);
  ASSERT_TRUE(none) << "an empty list needs no vault";
  EXPECT_TRUE(none->empty());
}

TEST(SecretFormTest, RemovingADetailMovesTheLaterSlotsDown) {
  SecretForm f;
  EXPECT_TRUE(f.is_blank());
  f.detail_values[0] = SecretText("a");
  f.detail_values[1] = SecretText("b");
  f.detail_values[2] = SecretText("c");
  f.remove_detail(0);
  EXPECT_EQ(f.detail_values[0].view(), "b");
  EXPECT_EQ(f.detail_values[1].view(), "c");
  for (std::size_t i = 2; i < kMaxDetails; ++i) EXPECT_TRUE(f.detail_values[i].empty());
  f.remove_detail(10);
  EXPECT_FALSE(f.is_blank());
  f.clear();
  EXPECT_TRUE(f.is_blank());
}

}  // namespace
}  // namespace tovrel::owner::owner_store
