// The browser instances of the Tools section, driven headless through the real app on a
// temporary HOME: the trusted list kept by a scripted key store helper, its removal, the
// trust of a waiting instance after its owner check.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/desktop_app/vault_registry.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/settings/place.hpp"
#include "native/native_test_support.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/owner_check_driver.hpp"
#include "tests/support/screen_steps.hpp"

namespace tovrel::desktop {
namespace {

using browser::InstanceIdentity;
using native::testing::FakeHelpers;

using testing::kPassphrase;

// Instances made here share everything but the port and folder, so they can differ just there; the
// folder is put under /home/o/.
InstanceIdentity instance(std::string port, std::string folder) {
  return {"com.google.Chrome", "EQHXZ8M8AV", "/home/o/" + std::move(folder), std::move(port), {"remote-debugging-port"}};
}

// The helper's answer carrying `list` as its "profiles" text.
std::string profiles_answer(const std::vector<InstanceIdentity>& list) {
  // The list is dumped to text and that text becomes a string value, so JSON is nested inside
  // JSON; written_lists parses twice to undo the same nesting. An empty list gives the text [].
  json::OrderedJson array = json::OrderedJson::array();
  for (const auto& i : list) array.push_back(i.to_json());
  return json::Json{{"ok", true}, {"profiles", array.dump()}}.dump() + "\n";
}

// The "profiles" lists the app wrote, in order.
std::vector<std::vector<InstanceIdentity>> written_lists(const std::filesystem::path& keychain) {
  std::vector<std::vector<InstanceIdentity>> out;
  for (const auto& line : FakeHelpers::requests(keychain)) {
    auto request = json::parse_strict(line);
    // Unparsable lines and other commands are passed over, so reads do not show up in the result.
    if (!request || (*request)["cmd"] != "browser_trust_write") continue;
    auto list = json::parse_strict((*request)["profiles"].get<std::string>());
    std::vector<InstanceIdentity> identities;
    for (const auto& entry : *list) identities.push_back(*InstanceIdentity::from_json(entry));
    out.push_back(std::move(identities));
  }
  return out;
}

// Gives each test a fake helper and an app with an unlocked vault. The harness sits in an optional
// because its dependencies are put together in SetUp, and it is declared after fake so that it is
// destroyed before it.
struct BrowserInstances : ::testing::Test {
  FakeHelpers fake;
  std::optional<testing::DesktopHarness> h;
  const InstanceIdentity first = instance("9222", ".config/google-chrome");
  const InstanceIdentity second = instance("9333", "work-profile");

  std::filesystem::path keychain() const { return fake.helpers().keychain_helper; }

  void SetUp() override {
    DesktopDeps deps;
    deps.load_registry = vault_list::load_file_registry;
    deps.locate_native_helpers = [helpers = fake.helpers()]() -> std::optional<native::NativeHelper> { return helpers; };
    h.emplace(std::move(deps));
    DesktopApp& app = h->app();
    ASSERT_TRUE(app.session().create_file((h->home() / "v.db").string(), kPassphrase));
    app.list_open_vault("Personal");
    ASSERT_TRUE(app.session().unlock_checked(kPassphrase, false, 0, 2));
    h->ui_frames(2);
  }

  // Frames run after the switch, so the section has been drawn when a test looks for its buttons.
  void open_tools() {
    ui::settings::open(h->app(), ui::settings::SettingsSection::Tools);
    h->ui_frames(2);
  }

  bool listed(std::string_view label) const { return h->find(label) != nullptr; }
  // The row of a trusted instance, found by its button.
  bool row_of(const InstanceIdentity& i) const { return listed("Remove " + i.description()); }
};

TEST_F(BrowserInstances, TheTrustedListIsReadOnceAndRemovingOneWritesTheRestAndReadsAgain) {
  FakeHelpers::answer_cmd(keychain(), "browser_trust_read", profiles_answer({first, second}));
  // The write answer is set to the list that should remain, since an answer with a different list
  // counts as a failed write.
  FakeHelpers::answer_cmd(keychain(), "browser_trust_write", profiles_answer({second}));
  open_tools();
  h->ui_frames(3);
  EXPECT_TRUE(row_of(first));
  EXPECT_TRUE(row_of(second));
  EXPECT_EQ(FakeHelpers::requests(keychain()).size(), 1u);  // cached across frames

  ASSERT_TRUE(h->press("Remove " + first.description()));
  // From here the helper reports just the second instance, as the store would after the removal;
  // the fresh read has to pick this up.
  FakeHelpers::answer_cmd(keychain(), "browser_trust_read", profiles_answer({second}));
  h->ui_frames(2);
  EXPECT_EQ(written_lists(keychain()), (std::vector<std::vector<InstanceIdentity>>{{second}}));
  EXPECT_FALSE(row_of(first));
  EXPECT_TRUE(row_of(second));
}

TEST_F(BrowserInstances, AFailedRemovalIsTheErrorStatusAndTheListIsReadAgain) {
  FakeHelpers::answer_cmd(keychain(), "browser_trust_read", profiles_answer({first}));
  // The helper echoes a different list: the write does not count.
  FakeHelpers::answer_cmd(keychain(), "browser_trust_write", profiles_answer({first}));
  open_tools();
  ASSERT_TRUE(h->press("Remove " + first.description()));
  h->ui_frames(2);
  EXPECT_EQ(h->app().status_tone, Tone::Error);
  EXPECT_FALSE(h->app().status_text.empty());
  std::size_t reads = 0;
  for (const auto& line : FakeHelpers::requests(keychain())) reads += line.find("browser_trust_read") != std::string::npos;
  EXPECT_EQ(reads, 3u);  // the first read, the one before writing, and the one after
  EXPECT_TRUE(row_of(first));
}

TEST_F(BrowserInstances, AnUnreadableListRefusesAgentFillsInPlaceOfTheRows) {
  FakeHelpers::answer_cmd(keychain(), "browser_trust_read",
                          R"({"ok":false,"code":"failed","message":"The browser trust setting cannot be verified."})" "\n");
  open_tools();
  // A failed read gives no value, which differs from an empty list of trusted instances; the scan
  // below shows that no removal button is offered.
  const auto& read = h->app().trusted_instances();
  EXPECT_FALSE(read);
  for (const auto& n : ui::kit::access_list()) EXPECT_FALSE(n.label.starts_with("Remove ")) << n.label;
}

TEST_F(BrowserInstances, AWaitingInstanceIsTrustedOnlyAfterItsOwnOwnerCheck) {
  FakeHelpers::answer_cmd(keychain(), "browser_trust_read", profiles_answer({}));
  // The read gives an empty list and the expected write holds the first instance alone, so this
  // echo matches and the write counts.
  FakeHelpers::answer_cmd(keychain(), "browser_trust_write", profiles_answer({first}));
  DesktopApp& app = h->app();
  app.browser.waiting_trust = first;
  open_tools();
  ASSERT_TRUE(h->press("Trust this instance\u2026"));
  h->ui_frames(2);
  // Ends the test here if no dialog opened, since the next line dereferences it.
  ASSERT_TRUE(app.owner_dialog());
  EXPECT_TRUE(app.owner_dialog()->request.describe().starts_with("Trust the browser profile Google Chrome instance"));
  EXPECT_TRUE(written_lists(keychain()).empty());  // nothing before the check

  // A browser trust asks with "Allow" in place of "Confirm".
  h->ui_frames(2);
  // The typed passphrase gets a frame of its own, so the dialog has taken it in before the button
  // is pressed.
  h->events().type(kPassphrase);
  h->ui_frame();
  ASSERT_TRUE(h->press("Allow"));
  // The check may need several frames to finish, so frames are drawn until the dialog is gone and
  // only then are the results read.
  ASSERT_TRUE(h->frames_until([&] {
    h->ui_frame();
    return app.owner_dialog() == nullptr;
  }));
  EXPECT_EQ(app.status_text, "The browser instance is trusted. Agents may fill in all its profiles.") << app.status_text;
  EXPECT_EQ(written_lists(keychain()), (std::vector<std::vector<InstanceIdentity>>{{first}}));
  // A trusted instance no longer waits, so the offer to trust it disappears with it.
  EXPECT_FALSE(app.browser.waiting_trust);
  EXPECT_FALSE(listed("Trust this instance\u2026"));
}

}  // namespace
}  // namespace tovrel::desktop
