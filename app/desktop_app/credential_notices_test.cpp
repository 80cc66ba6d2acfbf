// The credentials overview, the review card of a restored item and a login's passkey with
// its removal sheet, driven headless through the real app on a vault in a temporary HOME;
// owner checks are confirmed with the passphrase, changes made through the session
// between frames.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "desktop/ui/item_screens/item_sheets.hpp"
#include "desktop/ui/item_screens/notices.hpp"
#include "desktop/ui/item_screens/overview.hpp"
#include "desktop/ui/item_screens/passkey_section.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/owner_check_driver.hpp"
#include "tests/support/screen_steps.hpp"
#include "vault/items_store/passkey_signing.hpp"
#include "vault/merge/merge.hpp"
#include "vault/sync_copies/copies.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop {
namespace {

namespace items = ui::items;
using testing::kPassphrase;

constexpr std::string_view kChanged = "The login changed. Select the action again and read the warning.";

class CredentialNotices : public ::testing::Test {
 protected:
  void SetUp() override {
    helper_ = std::make_shared<testing::FakeHelper>();
    DesktopDeps deps;
    deps.locate_helper = [this] { return helper_; };
    h_ = std::make_unique<testing::DesktopHarness>(std::move(deps));
    ASSERT_TRUE(app().session().create_file((h_->home() / "v.db").string(), kPassphrase));
    app().list_open_vault("Personal");
    ASSERT_TRUE(app().session().unlock_checked(kPassphrase, false, 0, 2));
    h_->ui_frames(2);
  }

  DesktopApp& app() { return h_->app(); }
  testing::DesktopHarness& h() { return *h_; }

  std::int64_t add_key(std::string_view tail) {
    auto added = app().session().add_detected(fmt::format("sk-ant-api03-{}examplesexamplesexamples", tail), std::nullopt);
    EXPECT_TRUE(added && added->size() == 1);
    return added && !added->empty() ? added->front().id : 0;
  }
  // A login that holds only a passkey for "example.com".
  std::int64_t passkey_login(std::string title) {
    vault::passkey::NewPasskey r;
    r.target = vault::passkey::NewLogin{std::move(title)};
    r.rp_id = "example.com";
    r.user_handle = {1, 2, 3, 4};
    r.user_name = "ada@example.com";
    r.user_display_name = "Ada";
    auto created = app().session().with_vault([&](vault::Vault& v) { return v.create_passkey(r); });
    EXPECT_TRUE(created && *created);
    return created && *created ? (*created)->item_id : 0;
  }
  void add_password(std::int64_t id) {
    auto d = app().session().details(id);
    ASSERT_TRUE(d);
    owner::owner_store::SecretForm form;
    form.password = SecretText("a-password-added-elsewhere");
    ASSERT_TRUE(app().session().update(id, static_cast<std::uint64_t>(d->revision), d->to_draft(), form));
  }
  std::optional<items::Removal> pending() { return ui::kit::memory_get<items::Removal>(ui::kit::id_of("tovrel-passkey-removal")); }
  void select(std::int64_t id) {
    app().selected_item() = std::to_string(id);
    h_->ui_frames(2);
  }
  void confirm() { ASSERT_TRUE(testing::confirm_owner_check(*h_, kPassphrase)) << app().status_text; }

  std::shared_ptr<testing::FakeHelper> helper_;
  std::unique_ptr<testing::DesktopHarness> h_;
};

TEST_F(CredentialNotices, TheOverviewAsksToSelectOnceTheVaultHoldsItemsArchivedOnesIncluded) {
  EXPECT_FALSE(h().find("No credential selected"));
  EXPECT_FALSE(h().find("Add credential")) << "the first-steps card stands in for it";
  const auto id = add_key("only");
  ASSERT_TRUE(app().session().archive(id));
  h().ui_frames(2);
  EXPECT_TRUE(h().find("No credential selected"));

  app().place() = SharedVaultPlace{"team"};
  h().ui_frames(2);
  EXPECT_TRUE(h().find("No items yet"));
  EXPECT_FALSE(h().find("No credential selected"));
}

TEST(CredentialOverview, TheStatusSentenceCountsActiveCredentials) {
  EXPECT_EQ(items::vault_status_sentence(1), "The vault is open. 1 active credential is available on this computer.");
  EXPECT_EQ(items::vault_status_sentence(0), "The vault is open. 0 active credentials are available on this computer.");
  EXPECT_EQ(items::vault_status_sentence(3), "The vault is open. 3 active credentials are available on this computer.");
  EXPECT_EQ(items::vault_status_sentence(std::nullopt), "The vault is open. Check Credentials for the available items.");
}

TEST_F(CredentialNotices, ARestoredItemIsListedOnTheOverviewAndConfirmedOnItsPageAfterTheCheck) {
  const auto id = add_key("restored");
  const std::string title = app().session().details(id)->name;
  auto marked = app().session().with_vault([](vault::Vault& v) {
    auto conn = v.connection();
    return conn && vault::agents::prepare_restored(**conn).has_value();
  });
  ASSERT_TRUE(marked && *marked);
  ASSERT_TRUE(app().session().needs_review(id).value_or(false));
  h().ui_frames(2);
  ASSERT_TRUE(h().press(title)) << "the overview's button for the item";
  h().ui_frames(2);
  EXPECT_EQ(app().selected_item(), std::optional<std::string>(std::to_string(id)));
  // The detected key came with its suggested declaration and variable.
  EXPECT_TRUE(h().find("production, medium risk, read-write, partial, project , provider Anthropic"));
  EXPECT_TRUE(h().find("ANTHROPIC_API_KEY = field token"));
  EXPECT_TRUE(h().find("None")) << "no connector";
  ASSERT_TRUE(h().press("Confirm settings"));
  h().ui_frames(1);
  confirm();
  EXPECT_EQ(app().status_text, "The agent settings of this item are confirmed.");
  EXPECT_FALSE(app().session().needs_review(id).value_or(true));
  h().ui_frames(2);
  EXPECT_FALSE(h().find("Confirm settings"));
}

TEST(CredentialReviewCard, SettingLinesNameEveryValueOrNone) {
  vault::agents::Declaration d;
  d.project = "shop";
  d.environment = vault::agents::Environment::Production;
  d.risk = vault::agents::RiskLevel::High;
  d.scope = vault::agents::Scope::ReadWrite;
  d.reversibility = vault::agents::Reversibility::Irreversible;
  EXPECT_EQ(items::declaration_line(d, "Stripe"), "production, high risk, read-write, irreversible, project shop, provider Stripe");
  EXPECT_EQ(items::declaration_line(d, ""), "production, high risk, read-write, irreversible, project shop");
  EXPECT_EQ(items::declaration_line(std::nullopt, "Stripe"), "None. Every run with this item waits for you.");
  vault::agents::EnvBinding b;
  b.env_name = "STRIPE_KEY";
  b.field = "api_key";
  EXPECT_EQ(items::variable_line(b), "STRIPE_KEY = field api_key");
  EXPECT_EQ(items::variable_line(std::nullopt), "None");
  vault::agents::Destination c;
  c.base_url = "https://api.example.com";
  EXPECT_EQ(items::connector_line(c), "https://api.example.com");
  EXPECT_EQ(items::connector_line(std::nullopt), "None");
}

// Another Mac that adopted this vault's copy renames the item while this one edits it; the
// merge keeps this version and an archived conflict copy of the other. Gives the copy's id.
std::int64_t conflicting_edit(testing::DesktopHarness& h, std::int64_t id) {
  auto& session = h.app().session();
  const auto dir = h.home();
  auto first = session.with_vault([&](vault::Vault& v) { return v.write_sync_copy(dir / "first.tovrel", "A").has_value(); });
  EXPECT_TRUE(first && *first);
  auto adopted = vault::Vault::adopt_sync_copy(dir / "first.tovrel", dir / "b.db", kPassphrase);
  EXPECT_TRUE(adopted);
  if (!adopted) return 0;
  vault::Vault b = std::move(adopted->vault);
  EXPECT_TRUE(b.unlock(kPassphrase));
  const auto b_revision = b.details(id).value().revision;
  EXPECT_TRUE(b.update(id, static_cast<std::uint64_t>(b_revision), vault::testing::custom_draft("Renamed on B")));
  auto edited = session.with_vault([&](vault::Vault& v) {
    const auto revision = v.details(id).value().revision;
    return v.update(id, static_cast<std::uint64_t>(revision), vault::testing::custom_draft("Renamed on A")).has_value();
  });
  EXPECT_TRUE(edited && *edited);
  EXPECT_TRUE(b.write_sync_copy(dir / "b.tovrel", "B"));
  auto merged = session.with_vault([&](vault::Vault& v) { return v.merge_from(dir / "b.tovrel").has_value(); });
  EXPECT_TRUE(merged && *merged);
  auto copies = session.conflict_copies();
  EXPECT_TRUE(copies && copies->size() == 1);
  return copies && !copies->empty() ? copies->begin()->first : 0;
}

TEST_F(CredentialNotices, AConflictCopyAndItsCurrentVersionPointToEachOther) {
  auto added = app().session().with_vault([](vault::Vault& v) { return v.add(vault::testing::custom_draft("Mail")); });
  ASSERT_TRUE(added && *added);
  const std::int64_t id = (*added)->id;
  const auto copy = conflicting_edit(h(), id);
  ASSERT_NE(copy, 0);
  const std::string copy_title = app().session().details(copy)->name;

  // The overview counts the archived copy and lists it under the conflicts filter.
  app().search_text() = "something";
  h().ui_frames(2);
  ASSERT_TRUE(h().press("Review conflicting changes"));
  h().ui_frames(2);
  EXPECT_EQ(app().ui_state().list.filter, items::ListFilter::Conflicts);
  EXPECT_EQ(app().search_text(), "");

  select(copy);
  ASSERT_TRUE(h().press("Open current version"));
  h().ui_frames(2);
  EXPECT_EQ(app().selected_item(), std::optional<std::string>(std::to_string(id)));
  ASSERT_TRUE(h().press(copy_title)) << "the current version lists its archived copy";
  h().ui_frames(2);
  EXPECT_EQ(app().selected_item(), std::optional<std::string>(std::to_string(copy)));

  // With the current version gone, the copy offers nothing to open.
  ASSERT_TRUE(app().session().delete_item(id, static_cast<std::uint64_t>(app().session().details(id)->revision)));
  h().ui_frames(2);
  EXPECT_TRUE(h().find("Restore from archive")) << "the copy's page is still shown";
  EXPECT_FALSE(h().find("Open current version"));
}

TEST(PasskeySection, ShortCredentialIdsKeepTheirEnds) {
  const std::vector<std::uint8_t> sixteen(16, 0xFB), twelve(12, 0xFB);
  // 22 characters "-_v7-_v7-_v7-_v7-_v7-w" and 16 characters.
  EXPECT_EQ(items::short_credential_id(sixteen), "-_v7-_v7-_\u2026v7-w");
  EXPECT_EQ(items::short_credential_id(twelve), "-_v7-_v7-_v7-_v7");
}

TEST_F(CredentialNotices, APasskeyOnlyLoginIsDeletedWholeAfterTheWarningAndTheCheck) {
  const auto id = passkey_login("Example");
  select(id);
  EXPECT_FALSE(h().find("Remove passkey\u2026"));
  ASSERT_TRUE(h().press("Delete login\u2026"));
  h().ui_frames(2);
  ASSERT_TRUE(pending());
  EXPECT_TRUE(pending()->delete_login);
  ASSERT_TRUE(h().find("Delete login"));
  ASSERT_TRUE(h().press("Cancel"));
  h().ui_frames(2);
  EXPECT_FALSE(pending());
  EXPECT_TRUE(app().session().details(id));

  ASSERT_TRUE(h().press("Delete login\u2026"));
  h().ui_frames(2);
  ASSERT_TRUE(h().press("Delete login"));
  h().ui_frames(1);
  EXPECT_FALSE(pending());
  confirm();
  EXPECT_EQ(app().status_text, "The login and its passkey are deleted.");
  EXPECT_FALSE(app().session().details(id));
}

TEST_F(CredentialNotices, APasswordAddedElsewhereDropsThePendingDeletionAndThenOnlyThePasskeyGoes) {
  const auto id = passkey_login("Example");
  select(id);
  ASSERT_TRUE(h().press("Delete login\u2026"));
  h().ui_frames(2);
  ASSERT_TRUE(pending());
  add_password(id);
  h().ui_frames(2);
  EXPECT_FALSE(pending());
  EXPECT_EQ(app().status_text, kChanged);
  EXPECT_FALSE(h().find("Delete login"));

  ASSERT_TRUE(h().press("Remove passkey\u2026"));
  h().ui_frames(2);
  ASSERT_TRUE(h().press("Remove passkey"));
  h().ui_frames(1);
  confirm();
  EXPECT_EQ(app().status_text, "The passkey is removed.");
  EXPECT_TRUE(app().session().details(id)) << "the login keeps its password";
  h().ui_frames(2);
  EXPECT_FALSE(h().find("Remove passkey\u2026"));
}

TEST_F(CredentialNotices, SelectingAnotherCredentialDropsAPendingRemovalSilently) {
  const auto id = passkey_login("Example");
  const auto other = add_key("other");
  select(id);
  ASSERT_TRUE(h().press("Delete login\u2026"));
  h().ui_frames(2);
  ASSERT_TRUE(pending());
  app().set_note("before");
  select(other);
  EXPECT_FALSE(pending());
  EXPECT_EQ(app().status_text, "before");
}

}  // namespace
}  // namespace tovrel::desktop
