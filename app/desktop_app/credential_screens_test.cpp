// The credentials place driven headless through the real app on a temporary HOME: the list
// column over a real vault, the detail page, and the owner-checked reveal, code and copy
// requests, with the app's clocks moved by the test.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <fmt/format.h>

#include "desktop/ui/item_screens/detail_body.hpp"
#include "desktop/ui/item_screens/list_column.hpp"
#include "desktop/ui/kit/access_texts.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "platform/opener.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/hand_click.hpp"
#include "tests/support/owner_check_driver.hpp"
#include "tests/support/screen_steps.hpp"
#include "tests/support/window_texts.hpp"
#include "vault/access/custom_label.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/declarations/policy.hpp"
#include "vault/records_usage/usage.hpp"
#include "vault/testing/items_fixture.hpp"

namespace tovrel::desktop {
namespace {

using namespace std::chrono_literals;
using vault::CredentialKind;
using vault::testing::field;
namespace items = ui::items;

using testing::kPassphrase;

// RFC 6238's SHA-1 secret "12345678901234567890" with eight digits.
constexpr std::string_view kRfcSetup = "otpauth://totp/Example:ann?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8";

class CredentialScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    helper_ = std::make_shared<testing::FakeHelper>();
    DesktopDeps deps;
    deps.locate_helper = [this] { return helper_; };
    h_ = std::make_unique<testing::DesktopHarness>(std::move(deps));
    ASSERT_TRUE(app().session().create_file((h_->home() / "v.db").string(), kPassphrase));
    ASSERT_TRUE(app().session().unlock_checked(kPassphrase, false, 0, 2));
    h_->ui_frame();  // the toolkit's context exists from the first frame on
    ui::kit::set_clipboard_writer([this](std::string_view text) { clipboard_.assign(text); });
  }

  DesktopApp& app() { return h_->app(); }
  testing::DesktopHarness& h() { return *h_; }

  std::uint64_t add(std::string title, CredentialKind kind, std::vector<vault::Field> fields,
                    std::optional<std::string> folder = std::nullopt) {
    auto guard = app().session().unlocked();
    EXPECT_TRUE(guard);
    vault::ItemDraft d;
    d.title = std::move(title);
    d.kind = kind;
    d.fields = std::move(fields);
    auto added = (*guard)->add_in_folder(std::move(d), folder);
    EXPECT_TRUE(added) << (added ? "" : added.error().to_string());
    return added ? static_cast<std::uint64_t>(added->id) : 0;
  }
  std::uint64_t login(std::string title, std::string_view user, std::string_view site, std::string_view password,
                      std::optional<std::string> folder = std::nullopt) {
    std::vector<vault::Field> f;
    f.push_back(field("username", user, false));
    f.push_back(field("password", password));
    if (!site.empty()) f.push_back(field("website", site, false));
    return add(std::move(title), CredentialKind::Login, std::move(f), std::move(folder));
  }
  std::string folder(std::string_view name) {
    auto guard = app().session().unlocked();
    auto f = (*guard)->create_folder(std::nullopt, name);
    EXPECT_TRUE(f);
    return f ? f->uuid : std::string();
  }

  // The owner confirms the open check with the passphrase.
  void confirm() { ASSERT_TRUE(testing::confirm_owner_check(*h_, kPassphrase)) << app().status_text; }

  std::shared_ptr<testing::FakeHelper> helper_;
  std::unique_ptr<testing::DesktopHarness> h_;
  std::string clipboard_;
};

TEST_F(CredentialScreens, AnEmptyVaultListsNothingAndOffersNoRows) {
  h().ui_frames(3);
  EXPECT_EQ(h().find("Show archived"), nullptr);
  EXPECT_FALSE(app().selected_item());
}

// The list from the keyboard: Down and Up move along the rows, Return opens the row, and
// Escape empties the search before it leaves the field.
TEST_F(CredentialScreens, TheListIsWalkedWithTheArrowsAndTheSearchEmptiesOnEscape) {
  const auto alpha = login("Alpha", "ann", "", "pw-1");
  const auto bravo = login("Bravo", "bob", "", "pw-2");
  h().ui_frames(3);
  ASSERT_TRUE(h().click("Alpha, ann"));
  h().ui_frames(3);
  ASSERT_EQ(app().selected_item(), std::to_string(alpha));
  h().events().tap(ui::kit::Key::ArrowDown);
  h().ui_frames(2);
  h().events().tap(ui::kit::Key::Enter);
  h().ui_frames(3);
  EXPECT_EQ(app().selected_item(), std::to_string(bravo));
  h().events().tap(ui::kit::Key::ArrowUp);
  h().ui_frames(2);
  h().events().tap(ui::kit::Key::Enter);
  h().ui_frames(3);
  EXPECT_EQ(app().selected_item(), std::to_string(alpha));

  h().events().tap(ui::kit::Key::F, ui::kit::ctrl_mod);
  h().ui_frames(3);
  h().events().type("brav");
  h().ui_frames(3);
  ASSERT_EQ(app().search_text(), "brav");
  EXPECT_FALSE(h().find("Alpha, ann"));
  h().events().tap(ui::kit::Key::Escape);
  h().ui_frames(3);
  EXPECT_EQ(app().search_text(), "");
  EXPECT_TRUE(h().find("Alpha, ann"));
}

// Up and Down show the row they reach at once, as a click on it does: its detail follows
// the focus ring without Return, and Shift-Down takes the range into the selection.
TEST_F(CredentialScreens, DownAndUpShowTheDetailOfTheRowTheyReach) {
  const auto alpha = login("Alpha", "ann", "", "pw-1");
  const auto bravo = login("Bravo", "bob", "", "pw-2");
  const auto charlie = login("Charlie", "cid", "", "pw-3");
  h().ui_frames(3);
  ASSERT_TRUE(h().click("Alpha, ann"));
  h().ui_frames(3);
  ASSERT_EQ(app().selected_item(), std::to_string(alpha));
  h().events().tap(ui::kit::Key::ArrowDown);
  h().ui_frames(3);
  EXPECT_EQ(app().selected_item(), std::to_string(bravo));
  EXPECT_EQ(app().ui_state().multi_selection, (std::set<std::int64_t>{static_cast<std::int64_t>(bravo)}));
  EXPECT_TRUE(h().find("Copy Username")) << "the detail column shows the row the arrow reached";
  h().events().tap(ui::kit::Key::ArrowUp);
  h().ui_frames(3);
  EXPECT_EQ(app().selected_item(), std::to_string(alpha));
  h().events().tap(ui::kit::Key::ArrowDown, ui::kit::shift_mod);
  h().ui_frames(2);
  h().events().tap(ui::kit::Key::ArrowDown, ui::kit::shift_mod);
  h().ui_frames(3);
  EXPECT_EQ(app().selected_item(), std::to_string(charlie));
  EXPECT_EQ(app().ui_state().multi_selection,
            (std::set<std::int64_t>{static_cast<std::int64_t>(alpha), static_cast<std::int64_t>(bravo),
                                    static_cast<std::int64_t>(charlie)}));
}

// The empty vault's guide: each button opens its own form, replacing what was open.
TEST_F(CredentialScreens, TheFirstStepsButtonsOpenTheirForms) {
  struct Case {
    std::string_view button;
    std::function<bool(DesktopApp&)> opened;
  };
  const std::vector<Case> cases = {
      {"Add Login\u2026",
       [](DesktopApp& a) {
         return a.ui_state().sheet == ui::Sheet{ui::sheets::AddItem{true}} && a.add_draft().category == CredentialKind::Login;
       }},
      {"Import\u2026", [](DesktopApp& a) { return a.ui_state().sheet == ui::Sheet{ui::sheets::Import{}}; }},
      {"Paste\u2026", [](DesktopApp& a) { return a.ui_state().sheet == ui::Sheet{ui::sheets::NewCredential{}}; }},
      {"Connect\u2026", [](DesktopApp& a) { return a.ui_state().sheet == ui::Sheet{ui::sheets::RegisterAgent{}}; }},
  };
  for (const Case& c : cases) {
    app().ui_state().sheet.reset();
    h().ui_frames(2);
    ASSERT_TRUE(h().press(c.button)) << c.button;
    h().ui_frames(2);
    EXPECT_TRUE(c.opened(app())) << c.button;
  }
}

// The footer's times are kept between frames; a change of the credential written between
// two frames shows in the next one, and nothing is kept once the vault locks.
TEST_F(CredentialScreens, TheFootersTimesFollowAChangeMadeBetweenFrames) {
  const auto id = static_cast<std::int64_t>(login("Mail", "me", "", "pw-1"));
  app().selected_item() = std::to_string(id);
  h().ui_frames(2);
  const auto times = [&]() -> std::optional<vault::ItemTimes> {
    const auto* kept = items::kept_item_times(app());
    if (!kept || !kept->contains(id)) return std::nullopt;
    return kept->at(id);
  };
  const auto before = times();
  ASSERT_TRUE(before && before->added_at);
  EXPECT_EQ(before->changed_at, before->added_at);
  {  // an edit a day after the credential was added
    auto guard = app().session().unlocked();
    ASSERT_TRUE(guard);
    auto conn = (*guard)->connection();
    ASSERT_TRUE(conn);
    const std::string edit = fmt::format(
        "INSERT INTO item_event (item_id, at, kind, detail) VALUES ({}, {}, 'edited', '')", id, *before->added_at + 86400);
    ASSERT_TRUE((*conn)->exec(edit.c_str()));
  }
  h().ui_frame();
  const auto after = times();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->changed_at, *before->added_at + 86400);
  ASSERT_TRUE(app().session().lock_ending_runs(nullptr, "test"));
  h().ui_frame();
  EXPECT_EQ(items::kept_item_times(app()), nullptr);
}

TEST_F(CredentialScreens, ListsCredentialsWithLookAlikeHintsAndHidesArchivedOnes) {
  const auto work = folder("Work");
  login("Mail", "ann", "https://ann@Mail.Example.COM.:443/inbox", "pw-1");
  login("mail [old]", "bob", "", "pw-2", work);
  const auto old = add("Old key", CredentialKind::ApiKey, [] {
    std::vector<vault::Field> f;
    f.push_back(field("token", "sk-old"));
    return f;
  }());
  {
    auto guard = app().session().unlocked();
    ASSERT_TRUE((*guard)->set_archived(static_cast<std::int64_t>(old), true));
  }
  h().ui_frames(3);
  EXPECT_TRUE(h().find("Mail, ann \u00B7 mail.example.com")) << "the host tells the look-alikes apart";
  EXPECT_TRUE(h().find("mail [old], bob \u00B7 Work")) << "without a host, the folder label";
  EXPECT_FALSE(h().find("Old key, API key")) << "archived credentials are hidden without a search";
  ASSERT_TRUE(h().press("Show archived"));
  h().ui_frames(2);
  EXPECT_EQ(app().ui_state().list.filter, items::ListFilter::Archived);
  EXPECT_TRUE(h().find("Old key, API key"));
  EXPECT_FALSE(h().find("Mail, ann \u00B7 mail.example.com"));
}

TEST_F(CredentialScreens, TheListSearchFindsCredentialsByTheirUserNameAndWebsite) {
  login("Mail", "ann", "https://mail.example.com", "pw-1");
  login("Bank", "bob", "https://bank.example.org", "pw-2");
  login("Shop", "carol", "", "bob-is-a-password");
  h().ui_frames(2);
  const struct {
    std::string_view typed;
    bool mail, bank, shop;
  } cases[] = {
      {"BOB", false, true, false},  // the user name, case aside; a secret value never matches
      {"bank.example", false, true, false},
      {"example", true, true, false},
      {"shop", false, false, true},  // the title
  };
  // Without look-alike names the rows carry no host.
  for (const auto& c : cases) {
    app().search_text() = std::string(c.typed);  // what the search field holds
    h().ui_frames(3);
    EXPECT_EQ(h().find("Mail, ann") != nullptr, c.mail) << c.typed;
    EXPECT_EQ(h().find("Bank, bob") != nullptr, c.bank) << c.typed;
    EXPECT_EQ(h().find("Shop, carol") != nullptr, c.shop) << c.typed;
  }
}

// A key's page says where the key goes and names its service: typing either finds it.
TEST_F(CredentialScreens, TheListSearchFindsAKeyByTheHostAndServiceItsPageShows) {
  auto added = app().session().add_detected("sk-proj-" + std::string(48, 'Q'), std::nullopt);
  ASSERT_TRUE(added && added->size() == 1);
  login("Mail", "ann", "https://mail.example.com", "pw-1");
  h().ui_frames(2);
  const auto key_row = [&] {
    for (const auto& n : ui::kit::access_list()) {
      if (n.label.starts_with(added->front().title)) return true;
    }
    return false;
  };
  for (std::string_view typed : {"api.openai.com", "OpenAI"}) {
    app().search_text() = std::string(typed);
    h().ui_frames(3);
    EXPECT_TRUE(key_row()) << typed;
    EXPECT_FALSE(h().find("Mail, ann")) << typed;
  }
}

TEST_F(CredentialScreens, AnAgentUseOfALongCommandStaysInsideItsCard) {
  testing::WindowTexts texts;
  const auto id = login("Mail", "ann", "", "pw-1");
  vault::usage::NewItemUse use;
  use.item_id = static_cast<std::int64_t>(id);
  use.agent_name = "claude";
  use.project_label = "shop";
  use.command = "curl " + std::string(300, 'x');
  {
    auto guard = app().session().unlocked();
    ASSERT_TRUE((*guard)->record_item_use(use));
  }
  app().selected_item() = std::to_string(id);
  h().ui_frames(4);
  std::optional<ImRect> line, when;
  for (const auto& n : ui::kit::detail::access_list_with_texts()) {
    if (n.label.starts_with("curl ")) line = n.rect;
    if (n.label == "just now") when = n.rect;
  }
  ASSERT_TRUE(line) << "the use is shown";
  ASSERT_TRUE(when);
  EXPECT_LE(line->Max.x, when->Min.x) << "the command runs into its time";
  EXPECT_LE(when->Max.x, ImGui::GetMainViewport()->Size.x - 16) << "the use runs past the card";
}

TEST_F(CredentialScreens, AFolderPlaceShowsItsSubtreeAndClickingSelectsTheRow) {
  const auto work = folder("Work");
  const auto in_work = login("Bank", "ann", "", "pw", work);
  login("Shop", "ann", "", "pw");
  app().place() = CredentialList{work};
  h().ui_frames(3);
  EXPECT_FALSE(h().find("Shop, ann"));
  ASSERT_TRUE(h().press("Bank, ann"));
  h().ui_frames(2);
  EXPECT_EQ(app().selected_item(), std::to_string(in_work));
  EXPECT_EQ(app().ui_state().multi_selection, (std::set<std::int64_t>{static_cast<std::int64_t>(in_work)}));
  EXPECT_TRUE(h().find("More actions for this credential"));
  EXPECT_TRUE(h().find("Copy Username"));
}

TEST_F(CredentialScreens, ASecretShowsOnlyAfterTheOwnerCheckAndIsGoneAtThirtySeconds) {
  const auto id = login("Mail", "ann", "https://mail.example.com", "pw-secret");
  app().selected_item() = std::to_string(id);
  h().ui_frames(3);
  ASSERT_TRUE(h().press("Show the secret values"));
  h().ui_frames(2);
  EXPECT_EQ(app().session().revealed_value(id, "password"), nullptr) << "nothing shows before the check";
  confirm();
  h().ui_frames(2);
  ASSERT_NE(app().session().revealed_value(id, "password"), nullptr);
  EXPECT_TRUE(h().find("Hide the secret values"));
  h().clocks().advance(29'999ms);
  h().ui_frames(1);
  EXPECT_TRUE(h().find("Hide the secret values"));
  h().clocks().advance(1ms);
  h().ui_frames(2);
  EXPECT_EQ(app().session().revealed_value(id, "password"), nullptr);
  EXPECT_TRUE(app().session().reveals().empty()) << "the value left memory, not only the window";
  EXPECT_TRUE(h().find("Show the secret values"));
}

TEST_F(CredentialScreens, HidingAllValuesNeedsNoCheck) {
  const auto id = login("Mail", "ann", "", "pw-secret");
  app().selected_item() = std::to_string(id);
  h().ui_frames(2);
  ASSERT_TRUE(h().press("Show the secret values"));
  h().ui_frames(1);
  confirm();
  h().ui_frames(2);
  ASSERT_TRUE(h().press("Hide the secret values"));
  h().ui_frames(2);
  EXPECT_EQ(app().status_text, "The values are hidden.");
  EXPECT_EQ(app().owner_dialog(), nullptr) << "hiding needs no check";
  EXPECT_EQ(app().session().revealed_value(id, "password"), nullptr);
}

TEST_F(CredentialScreens, ListRowsReadOnlyFieldsStoredInTheClear) {
  const auto id = login("Mail", "ann", "https://mail.example.com", "pw-secret");
  EXPECT_EQ(items::plain_field(app(), id, "username"), "ann");
  EXPECT_EQ(items::plain_field(app(), id, "website"), "https://mail.example.com");
  EXPECT_FALSE(items::plain_field(app(), id, "password")) << "a secret is never read for a row";
  EXPECT_FALSE(items::plain_field(app(), id, "nothing"));
  {
    auto guard = app().session().unlocked();
    ASSERT_TRUE(guard);
    auto events = (*guard)->item_events(static_cast<std::int64_t>(id), 10);
    ASSERT_TRUE(events);
    for (const auto& e : *events) EXPECT_NE(e.kind, vault::ItemEventKind::Revealed);
  }
}

TEST_F(CredentialScreens, CopiesTheUsernameAndOpensTheWebsite) {
  auto urls = std::make_shared<platform::FakeOpener>();
  app().opener = urls;
  const auto id = login("Mail", "ann", "Mail.Example.com/login?x=1", "pw");
  app().selected_item() = std::to_string(id);
  h().ui_frames(3);
  ASSERT_TRUE(h().press("Copy Username"));
  h().ui_frames(1);
  EXPECT_EQ(clipboard_, "ann");
  EXPECT_EQ(app().status_text, "The username is copied.");
  ASSERT_TRUE(h().press("Open mail.example.com in the browser"));
  h().ui_frames(1);
  ASSERT_EQ(urls->opened.size(), 1u);
  EXPECT_EQ(urls->opened[0], "https://Mail.Example.com/login?x=1");
  urls->error = "no browser";
  ASSERT_TRUE(h().press("Open mail.example.com in the browser"));
  h().ui_frames(1);
  EXPECT_EQ(app().status_text, "Tovrel could not open the website.");
}

TEST_F(CredentialScreens, CopyingASecretAsksTheOwnerFirstAndClearsTheClipboardAfterThirtySeconds) {
  const auto id = login("Mail", "ann", "", "pw-copied");
  app().selected_item() = std::to_string(id);
  h().ui_frames(3);
  ASSERT_TRUE(h().press("Copy Password"));
  h().ui_frames(2);
  ASSERT_NE(app().owner_dialog(), nullptr);
  EXPECT_TRUE(h().find("Copy \u201CPassword\u201D for 30 seconds. Other apps may read or retain it. Tovrel clears only its own clipboard entry."));
  EXPECT_TRUE(helper_->clipboard.empty()) << "nothing is copied before the owner confirms";
  confirm();
  EXPECT_EQ(helper_->clipboard, "pw-copied");
  EXPECT_EQ(app().status_text, "Copied. Clears in 30 seconds if the clipboard still holds Tovrel's copy.");
  h().clocks().advance(31s);
  h().ui_frames(2);
  EXPECT_TRUE(helper_->clipboard.empty());
}

TEST_F(CredentialScreens, AShownCodeMatchesTheRfcVectorAndRepaintsAtTheNextSecond) {
  const std::string code_field = vault::access::custom_field_name("One-time password");
  const auto id = add("GitHub", CredentialKind::Custom, [&] {
    std::vector<vault::Field> f;
    f.push_back(field("token", "ghp-token"));
    f.push_back(field(code_field, kRfcSetup));
    return f;
  }());
  app().selected_item() = std::to_string(id);
  h().clocks().set_unix_seconds(2'000'000'000);  // a time of RFC 6238's table
  h().ui_frames(3);
  ASSERT_TRUE(h().press("Show the code of One-time password"));
  h().ui_frames(1);
  confirm();
  h().ui_frames(2);
  EXPECT_TRUE(h().find("One-time code 69279037, 10 seconds left"));
  EXPECT_TRUE(h().find("Hide the code of One-time password"));
  const auto delay = h().ctx().earliest_delay();
  ASSERT_TRUE(delay);
  EXPECT_LE(*delay, 1040ms);
  ASSERT_TRUE(h().press("Hide the code of One-time password"));
  h().ui_frames(2);
  EXPECT_EQ(app().status_text, "The code is hidden.");
  EXPECT_EQ(app().session().code_seed(id, code_field), nullptr);

  ASSERT_TRUE(h().press("Copy the code of One-time password")) << "a hidden code copies without showing it";
  h().ui_frames(2);
  confirm();
  // The copy takes the code of the system's own clock.
  EXPECT_EQ(helper_->clipboard.size(), 8u);
  EXPECT_TRUE(app().status_text.starts_with("The code is copied.")) << app().status_text;
}

TEST_F(CredentialScreens, AVanishedSelectionFallsBackToTheOverview) {
  app().selected_item() = "999";
  h().ui_frames(2);
  EXPECT_FALSE(app().selected_item());
  app().selected_item() = "4x";
  h().ui_frames(2);
  EXPECT_EQ(app().selected_item(), "4x") << "an unreadable selection is only not shown";
  EXPECT_FALSE(h().find("More actions for this credential"));
}

TEST_F(CredentialScreens, TheMenuTogglesTheHistoryAndOffersArchiveOnlyForActiveItems) {
  const auto id = login("Mail", "ann", "", "pw");
  app().selected_item() = std::to_string(id);
  h().ui_frames(2);
  ASSERT_TRUE(h().press("More actions for this credential"));
  h().ui_frames(2);
  EXPECT_TRUE(h().find("Archive\u2026"));
  ASSERT_TRUE(h().press("Show History"));
  h().ui_frames(2);
  EXPECT_TRUE(app().ui_state().is_expanded(fmt::format("credential-history-{}", id)));
  ASSERT_TRUE(h().press("Hide the history"));
  h().ui_frames(2);
  EXPECT_FALSE(app().ui_state().is_expanded(fmt::format("credential-history-{}", id)));
  {
    auto guard = app().session().unlocked();
    ASSERT_TRUE((*guard)->set_archived(static_cast<std::int64_t>(id), true));
  }
  h().ui_frames(1);
  ASSERT_TRUE(h().press("More actions for this credential"));
  h().ui_frames(2);
  EXPECT_FALSE(h().find("Archive\u2026"));
  EXPECT_TRUE(h().find("Restore from archive"));
}

TEST_F(CredentialScreens, ALockedVaultHidesTheSelectedCredential) {
  const auto id = login("Mail", "ann", "", "pw");
  app().selected_item() = std::to_string(id);
  h().ui_frames(2);
  ASSERT_TRUE(h().find("Copy Username"));
  app().lock_vault();
  h().ui_frames(2);
  EXPECT_FALSE(h().find("Copy Username"));
  EXPECT_FALSE(h().find("More actions for this credential"));
}

// An API key whose environment was only guessed asks "Is this a development key?"; at the
// window's size both answers lie inside their card, apart, and a hand's click on Production
// sets it.
TEST_F(CredentialScreens, TheEnvironmentQuestionsAnswersLieInTheirCardAndProductionTakesAClick) {
  std::vector<vault::Field> fields;
  fields.push_back(field("token", "sk_live_1"));
  const auto id = static_cast<std::int64_t>(add("Stripe key", CredentialKind::ApiKey, std::move(fields)));
  {
    auto guard = app().session().unlocked();
    ASSERT_TRUE(guard);
    vault::agents::Declaration d;
    d.project = "shop";
    d.environment = vault::agents::Environment::Production;
    ASSERT_TRUE((*guard)->set_declaration(id, d));
    vault::policy::DeclarationSources guessed;
    guessed.environment = vault::policy::DeclarationSource::Default;
    ASSERT_TRUE((*guard)->set_declaration_sources(id, guessed));
  }
  app().selected_item() = std::to_string(id);
  testing::WindowTexts texts;
  h().ui_frames(3);
  const auto* production = h().find("Mark as a production key");
  const auto* development = h().find("Mark as a development key");
  ASSERT_TRUE(production && development);
  // The question and its sentence stay left of the answers: nothing runs under them.
  int drawn = 0;
  for (const auto& n : ui::kit::detail::access_list_with_texts()) {
    if (n.label != "Is this a development key?" && !n.label.ends_with("the bouncer treats it as production.")) continue;
    ++drawn;
    EXPECT_LE(n.rect.Max.x, development->rect.Min.x) << "\"" << n.label << "\" runs under the answers";
  }
  EXPECT_EQ(drawn, 2) << "the question or its sentence is not drawn";
  // The folder row spans the detail's cards.
  const auto* card_row = h().find("Folder, No folder");
  ASSERT_TRUE(card_row);
  for (const auto* pill : {production, development}) {
    EXPECT_LE(pill->rect.Max.x, card_row->rect.Max.x) << pill->label << " lies outside its card";
  }
  EXPECT_LE(development->rect.Max.x, production->rect.Min.x) << "Development stands left of Production";
  ASSERT_TRUE(h().click("Mark as a production key"));
  h().ui_frames(2);
  auto guard = app().session().unlocked();
  ASSERT_TRUE(guard);
  const auto sources = (*guard)->declaration_sources(id);
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->environment, vault::policy::DeclarationSource::Owner) << app().status_text;
  EXPECT_FALSE(h().find("Mark as a production key"));
}

// A credential added while another row was picked in the list is the one selected row, as
// a hand meets it: a row clicked, then the new-credential button, Login, the form typed.
TEST_F(CredentialScreens, ACredentialAddedAfterAClickOnAnotherRowIsTheOnlySelectedRow) {
  login("Bank", "me", "", "pw-1");
  login("Mail", "me", "", "pw-2");
  h().ui_frames(3);
  ASSERT_TRUE(testing::hand_click(h(), "Bank"));
  ASSERT_TRUE(testing::hand_click(h(), "New credential  Ctrl+N"));
  ASSERT_TRUE(testing::hand_click(h(), "Login"));
  // The form's first field has the focus; Tab goes from field to field: name, user name,
  // website, password.
  for (std::string_view typed : {"Shop", "me", "", "pw-3"}) {
    h().events().type(typed);
    h().ui_frame();
    h().events().tap(ui::kit::Key::Tab);
    h().ui_frames(2);
  }
  ASSERT_TRUE(testing::hand_click(h(), "Add"));
  h().ui_frames(2);
  ASSERT_EQ(app().status_text, "Added Shop.");
  std::vector<std::string> selected;
  for (const auto& n : ui::kit::access_list()) {
    if (n.role == ui::kit::Role::SelectableItem && n.selected.value_or(false)) selected.push_back(n.label);
  }
  EXPECT_EQ(selected, (std::vector<std::string>{"All credentials, 3", "Shop, me"}));
}

}  // namespace
}  // namespace tovrel::desktop
