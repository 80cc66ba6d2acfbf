// A vault store shared between two accounts in two real windows: each Mac is the app tree's
// `tovrel` under a virtual X server with a HOME and a Secret Service of its own, both on the
// account service of the built `tovrel relay` in a process of its own on loopback. Each hand makes its own account; the
// relay's operator opens a family for the first and hands over its invite link, the second
// hand pastes it in "Join a Family or Team", and the first confirms them. The first hand turns
// Tovrel Connect sync on for its vault, clicks "Share with…" and copies the share code; the
// second pastes it in "Accept a Shared Vault…"; both compare the six words and confirm with
// the passphrase; the second joins the store and opens the shared copy with the vault's
// passphrase, and the first Mac's item is in it. The account, registry and vault files tell
// what each Mac holds. At each screen a reader in another process reads the texts from the
// window's accessibility list, as a screen reader would, compares the six words of the two
// Macs there, and finds no typed code or passphrase in it; the screens are kept as pictures
// in the test's folder. Last the second hand leaves the shared vault, and its copy stops
// syncing; or the first hand stops sharing it, then removes the second from the family, and
// both windows' lists follow while they are shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "connect/account_client/state.hpp"
#include "node/commands/hosted.hpp"
#include "relay/account_service/accounts.hpp"
#include "relay/directory/directory.hpp"
#include "relay/group/groups.hpp"
#include "relay/group/queries.hpp"
#include "relay/operator/operator_socket.hpp"
#include "relay/store_teams/store.hpp"
#include "sync/state.hpp"
#include "tests/support/accessibility_session.hpp"
#include "tests/e2e/connect_windows.hpp"
#include "tests/e2e/hosted_service.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/process.hpp"
#include "tests/support/secret_session.hpp"
#include "tests/support/screen_look.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb_window.hpp"
#include "vault/vault.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tovrel::json::Json;
using tovrel::testing::AccessibilityBus;
using tovrel::testing::XvfbWindow;
using Shot = std::vector<unsigned char>;

// Where the 1180 by 800 window lays out what the hand clicks on the pages: Settings › Vault
// and › Connect, the vault's sync picker and its entry; the Shared Vaults rows ("Share
// with…" once the page is scrolled to its end, "Accept a Shared Vault…" and the offered
// store's "Join" on a page that fits); Bob's "Join…" of the Family or Team group and Ada's
// "Confirm…" on the row of the person who asked. What a sheet shows (its fields and
// buttons, the owner check's, the open screen's) is clicked where the window's
// accessibility list places it, as a hand clicks what it sees: a sheet keeps its buttons
// where it settled, which is not the middle of the window once its content changed.
using namespace tovrel::testing::connect_spots;
using tovrel::testing::open_connect;
constexpr int kShareWithX = 1060, kShareWithY = 669;
constexpr int kAcceptX = 1030, kAcceptY = 715;
constexpr int kJoinX = 1083, kJoinY = 715;
constexpr int kJoinFamilyX = 1079, kJoinFamilyY = 445;
constexpr int kConfirmMemberX = 938, kConfirmMemberY = 356;
// Points whose colour tells a screen: the Shared Vaults box grown by the offered store's row,
// and a point of the page that a sheet dims.
constexpr int kOfferRowX = 850, kOfferRowY = 760;
constexpr int kDimX = 1150, kDimY = 150;

std::array<int, 3> colour_at(const Shot& shot, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * XvfbWindow::kWidth + static_cast<std::size_t>(x)) * 3;
  if (at + 2 >= shot.size()) return {-1, -1, -1};
  return {shot[at], shot[at + 1], shot[at + 2]};
}
bool white_at(const Shot& shot, int x, int y) { return colour_at(shot, x, y) == std::array<int, 3>{255, 255, 255}; }

// The screen once `shows` holds for it; a spinner or a countdown behind a sheet keeps many
// screens from settling.
bool shown(const XvfbWindow& w, Shot& shot, const std::function<bool(const Shot&)>& shows,
           std::chrono::milliseconds limit = 30s) {
  return tovrel::testing::eventually(
      [&] {
        shot = w.screen();
        return shows(shot);
      },
      limit);
}
// Whether the window is dimmed behind a sheet of the kit.
bool sheet_open(const Shot& shot) { return colour_at(shot, kDimX, kDimY) == std::array<int, 3>{202, 202, 202}; }

// A folder of each test's own: the tests of the suite run side by side.
tovrel::testing::ScreenLook& look() {
  static tovrel::testing::ScreenLook pictures(std::string("connect-share-") +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  return pictures;
}
void keep(const XvfbWindow& w, const Shot& shot, std::string_view name) { look().keep(w, shot, name); }

// The Mac of one person: its window and the accessibility bus of its session.
struct Mac {
  XvfbWindow& w;
  const AccessibilityBus& access;
};

// Reads the screen's texts through the accessibility list and keeps its picture; empty when
// all showed.
std::string check(const Mac& mac, std::string_view name, const std::vector<std::string>& texts) {
  return look().check(mac.w, mac.access, name, texts);
}

// The screen once the window's accessibility list holds each of `texts`, wherever the sheet
// that shows them stands.
bool shows(const Mac& mac, Shot& shot, const std::vector<std::string>& texts, std::chrono::seconds limit = 30s) {
  const bool found = tovrel::testing::wait_for_texts(mac.access, texts, limit).empty();
  shot = mac.w.screen();
  return found;
}

// Whether `typed` is in no name or value of the window's accessibility list.
std::string nowhere_in_list(const Mac& mac, std::string_view typed) {
  for (const auto& r : tovrel::testing::accessible_objects(mac.access)) {
    if (r.name.find(typed) != std::string::npos || r.value.find(typed) != std::string::npos)
      return "the list carries the typed secret in \"" + r.name + "\" (" + r.role + ")";
  }
  return {};
}

constexpr std::string_view kBothShow = "Both devices show these words.";
// The six words of the compare sheet on the screen, as the list carries them.
std::string words_of(const Mac& mac) {
  return tovrel::testing::names_after(tovrel::testing::accessible_objects(mac.access), kBothShow, 2);
}

using tovrel::testing::relay_link;
using tovrel::testing::registry_of;
using tovrel::testing::account_of;

// The vault `file` in the app's vault folder, where the app finds it at start, with the items
// `titles`.
void vault_at_start(const XvfbWindow& w, std::string_view file, const std::vector<std::string>& titles) {
  const fs::path folder = w.data() / "vaults";
  fs::create_directories(folder);
  fs::permissions(w.data(), fs::perms::owner_all);
  fs::permissions(folder, fs::perms::owner_all);
  auto v = tovrel::vault::Vault::create(folder / file, XvfbWindow::kPassphrase);
  ASSERT_TRUE(v && v->unlock(XvfbWindow::kPassphrase));
  for (const auto& title : titles) {
    tovrel::vault::ItemDraft d;
    d.title = title;
    d.fields.push_back(tovrel::vault::Field{"password", tovrel::vault::SecretValue(std::string_view("a value")), true});
    ASSERT_TRUE(v->add(std::move(d)));
  }
}

// The running service: its data directory and origin.
struct Service {
  fs::path dir;
  std::string origin;
};

// The service's directory as its files hold it, opened beside the running service.
tovrel_relay::error::RelayResult<tovrel_relay::server::directory::Directory> directory_of(const Service& service) {
  auto settings = tovrel_relay::node::hosted::HostedSettings::load(service.dir);
  if (!settings) return tovrel::fail("test", settings.error().message);
  auto config = tovrel_relay::node::hosted::relay_config(service.dir / "relay", *settings);
  if (!config) return std::unexpected(config.error());
  return tovrel_relay::server::directory::Directory::open(*config);
}

// The operator opens a family for `organizer` through the service's operator socket, and its
// invite link is made through the account service's own group endpoint, as the organizer's
// "Invite…" would: the window's invite takes only an https link, which the plain http
// service on loopback does not make. The link, or why there is none.
std::expected<std::string, std::string> family_invite(const Service& service, const std::string& organizer) {
  namespace group = tovrel_relay::server::group;
  namespace op = tovrel_relay::server::operator_commands;
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  auto family = op::send(service.dir / "relay" / "admin.sock", op::GroupCreate{organizer, "family"});
  if (!family) return std::unexpected(family.error().message);
  auto directory = directory_of(service);
  if (!directory) return std::unexpected(directory.error().message);
  auto accounts = tovrel_relay::server::account::Accounts::create(
      {directory->store(), &directory->audit(), service.origin, {}, nullptr});
  if (!accounts) return std::unexpected(accounts.error().message);
  (*accounts)->set_groups(std::make_shared<group::DirectoryGroups>());
  const std::vector<std::string_view> rest{"invites"};
  auto matched = group::route("POST", rest);
  if (!matched) return std::unexpected(matched.error().message);
  auto invite = group::dispatch(**accounts, organizer, *matched, R"({"role":"member"})", now);
  if (!invite) return std::unexpected(invite.error().message);
  const std::string url = (*invite)["url"];
  return url;
}

// The state of the account's membership as the account service keeps it; empty for none,
// or while the service writes the file. The file is only read, and only once a window has
// shown the step's outcome: the service takes no turns with another process on its file,
// and a step of a window that meets another's lock on it fails at once.
std::string member_state(const Service& service, const std::string& account) {
  auto settings = tovrel_relay::node::hosted::HostedSettings::load(service.dir);
  if (!settings) return std::string();
  auto config = tovrel_relay::node::hosted::relay_config(service.dir / "relay", *settings);
  if (!config) return std::string();
  auto store = tovrel_relay::server::store::Store::open_read_only_plain(config->data_dir / "relay.db", *config);
  if (!store) return std::string();
  auto member = (*store)->with(
      [&](tovrel::sql::Connection& conn) { return tovrel_relay::server::group::membership(conn, account); });
  return member && *member ? (*member)->state : std::string();
}
// Waits for the account's membership to be `state`, read now and then.
bool member_becomes(const Service& service, const std::string& account, std::string_view state) {
  return tovrel::testing::eventually([&] { return member_state(service, account) == state; }, 30s, 500ms);
}

// "Create a Connect Account…" named `name`, and "I Saved It" under the recovery words.
void make_account(const Mac& mac, std::string_view name, std::string_view shots) {
  XvfbWindow& w = mac.w;
  Shot none, form, words, account;
  ASSERT_NO_FATAL_FAILURE(open_connect(w, none));
  ASSERT_EQ(check(mac, std::string(shots) + "-none", {"Tovrel Connect", "Not on Connect", "Create a Connect Account\u2026"}), "");
  ASSERT_EQ(XvfbWindow::click(kCreateX, kCreateY), 0);
  ASSERT_TRUE(w.settled(form, &none));
  ASSERT_EQ(check(mac, std::string(shots) + "-create", {"Create a Connect Account", "Your Name", "Create Account"}), "");
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(mac.access, "Your name", 60s, "entry"));
  ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", std::string(name)}), 0);
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(mac.access, "Create Account"));
  ASSERT_TRUE(tovrel::testing::eventually([&] { return account_of(w).has_value(); }, 30s)) << "no account was made";
  ASSERT_TRUE(shows(mac, words, {"I Saved It"})) << "no recovery words";
  ASSERT_EQ(check(mac, std::string(shots) + "-words",
                  {"Save Your Recovery Code", "Shown once. Save it in another password manager.", "I Saved It"}),
            "");
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(mac.access, "I Saved It"));
  ASSERT_TRUE(w.settled(account, &words));
  ASSERT_EQ(check(mac, std::string(shots) + "-account", {"Tovrel Connect", "Devices", "Add a Device\u2026"}), "");
}

// Waits until the window's accessibility list names each of `present` (or a name that holds
// it) and none of `absent`, no sheet is open and nothing is busy: a button that a running
// step greys is listed without "enabled". Empty once it does, else the names it last saw.
std::string list_becomes(const Mac& mac, const std::vector<std::string>& present, const std::vector<std::string>& absent,
                         std::string_view enabled, std::chrono::milliseconds limit = 90s) {
  std::vector<tovrel::testing::AccessibleRecord> list;
  const auto holds = [&](std::string_view text) {
    return std::any_of(list.begin(), list.end(), [&](const auto& r) { return r.name.find(text) != std::string::npos; });
  };
  const bool became = tovrel::testing::eventually(
      [&] {
        list = tovrel::testing::accessible_objects(mac.access);
        Shot shot = mac.w.screen();
        return !sheet_open(shot) && std::all_of(present.begin(), present.end(), holds) &&
               std::none_of(absent.begin(), absent.end(), holds) &&
               std::any_of(list.begin(), list.end(),
                           [&](const auto& r) { return r.name.starts_with(enabled) && r.has("enabled"); });
      },
      limit, 500ms);
  if (became) return {};
  std::string seen;
  for (const auto& r : list) seen += "\n  \"" + r.name + "\"" + (r.has("enabled") ? "" : " (not enabled)");
  return "the window's list is not yet as expected; it names:" + seen;
}

using tovrel::testing::lock_and_unlock;


// The owner check that the last click opens, answered with the passphrase typed into its
// field, which is clicked first as a hand would. The typed passphrase is not in the list.
void pass_owner_check(const Mac& mac, std::string_view name) {
  XvfbWindow& w = mac.w;
  Shot dialog;
  ASSERT_TRUE(shows(mac, dialog, {"Confirm that it is you"})) << "no owner check opened";
  keep(w, dialog, name);
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(mac.access, "Required", 60s, "password text"));
  ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", std::string(XvfbWindow::kPassphrase)}), 0);
  EXPECT_EQ(nowhere_in_list(mac, "horse battery"), "");
  ASSERT_EQ(XvfbWindow::xdotool({"key", "--delay", "150", "Return"}), 0);
}

// Ada and Bob, each with a Mac of their own, on one hosted service: the road that every test
// of the suite takes before its own steps, up to Bob's opened copy of Ada's shared vault.
class ConnectShareWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbWindow::available() || ::access("/usr/bin/xclip", X_OK) != 0)
      GTEST_SKIP() << "xvfb-run, xdotool or xclip is not installed";
    if (!tovrel::testing::SecretSession::available() || !tovrel::testing::SecretSession::shared())
      GTEST_SKIP() << "no D-Bus session with a Secret Service can start here";
    if (!AccessibilityBus::available()) GTEST_SKIP() << "at-spi2-core or python3-pyatspi is not installed";
  }

  void share_with_bob();

  // In the order they start: Bob's keychain and bus are made once Ada's window has started.
  std::optional<AccessibilityBus> ada_access;  // on Ada's session
  tovrel::testing::TempDir relay_dir;
  std::optional<tovrel::testing::HostedService> relay;
  Service hosted;
  std::optional<tovrel::testing::ScopedEnv> service;
  // A window sets HOME and the like for what starts after it: each is made in its turn.
  std::optional<XvfbWindow> ada_window;
  std::optional<tovrel::testing::SecretSession> bob_keychain;
  std::optional<AccessibilityBus> bob_access;  // on Bob's session
  std::optional<XvfbWindow> bob_window;
  std::string ada_id, bob_id;
  Json store;  // Ada's vault's link to its store
  Json copy;   // Bob's copy's link to the same store
};

void ConnectShareWindow::share_with_bob() {
  ada_access.emplace();
  ASSERT_TRUE(ada_access->ready()) << "the accessibility bus did not start";
  const std::uint16_t port = tovrel::testing::free_port();
  tovrel::testing::HostedService::write_settings(relay_dir.path(), port);
  relay.emplace(relay_dir.path());
  ASSERT_TRUE(relay->started()) << (relay->signal_and_wait(SIGKILL), relay->errors());
  hosted = Service{relay_dir.path(), "http://127.0.0.1:" + std::to_string(port)};
  service.emplace("TOVREL_CONNECT_URL", hosted.origin);

  // Two Macs of two people, each with a vault and a keychain of its own.
  XvfbWindow& ada = ada_window.emplace();
  ASSERT_NO_FATAL_FAILURE(vault_at_start(ada, "family.db", {"Family router"}));
  ASSERT_NO_FATAL_FAILURE(ada.start(TOVREL_EXE));
  ASSERT_NO_FATAL_FAILURE(ada.unlock());
  bob_keychain.emplace();
  bob_access.emplace();
  ASSERT_TRUE(bob_access->ready()) << "Bob's accessibility bus did not start";
  XvfbWindow& bob = bob_window.emplace();
  ASSERT_NO_FATAL_FAILURE(vault_at_start(bob, "home.db", {}));
  ASSERT_NO_FATAL_FAILURE(bob.start(TOVREL_EXE));
  ASSERT_NO_FATAL_FAILURE(bob.unlock());
  const Mac ada_mac{ada, *ada_access}, bob_mac{bob, *bob_access};

  // Each makes an account; the operator opens Ada's family and hands her its invite link.
  ada.use();
  ASSERT_NO_FATAL_FAILURE(make_account(ada_mac, "Ada", "ada"));
  bob.use();
  Shot bob_account;
  ASSERT_NO_FATAL_FAILURE(make_account(bob_mac, "Bob", "bob"));
  ada_id = account_of(ada)->account_id;
  bob_id = account_of(bob)->account_id;
  ASSERT_NE(ada_id, bob_id) << "two accounts";
  const auto link = family_invite(hosted, ada_id);
  ASSERT_TRUE(link) << link.error();

  // Bob pastes the link in Settings › Connect › Join a Family or Team and asks to join.
  Shot join_sheet, sent;
  ASSERT_TRUE(bob.settled(bob_account));
  ASSERT_EQ(XvfbWindow::click(kJoinFamilyX, kJoinFamilyY), 0);
  ASSERT_TRUE(shown(bob, join_sheet, sheet_open)) << "no sheet for the invite link";
  ASSERT_EQ(check(bob_mac, "bob-join-sheet", {"Join a Family or Team", "Paste the invite link that the organizer sent you."}), "");
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(*bob_access, hosted.origin + "/connect/join", 60s, "entry"));
  ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "8", *link}), 0);
  // "Join" is enabled by the frame that has read the whole link: a click queued behind the
  // last characters could reach it while it still greys.
  Shot typed;
  ASSERT_TRUE(bob.settled(typed));
  keep(bob, typed, "bob-join");
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(*bob_access, "Join", 60s, "push button"));
  // The request is signed and sent by a background task of a sanitizer build: give it what
  // the account steps get on a loaded machine.
  const bool answered = shows(bob_mac, sent, {"Request Sent to"}, 90s);
  keep(bob, sent, "bob-join-asked");
  ASSERT_TRUE(answered) << "no request sent; the screen is in " << look().picture("bob-join-asked");
  ASSERT_TRUE(member_becomes(hosted, bob_id, "pending")) << "Bob's request did not reach the account service";
  ASSERT_EQ(check(bob_mac, "bob-request-sent", {"Request Sent to", "confirms you on their computer."}), "");
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(*bob_access, "Done", 60s, "push button"));
  Shot pending;
  ASSERT_TRUE(shown(bob, pending, [](const Shot& s) { return !sheet_open(s); })) << "the sheet did not close";
  ASSERT_EQ(check(bob_mac, "bob-pending", {"Waiting for", "to confirm you."}), "");

  // Ada's open page shows Bob's request within seconds, with no lock or restart between; she
  // confirms Bob on her owner check.
  ada.use();
  Shot ada_family;
  ASSERT_NO_FATAL_FAILURE(open_connect(ada, ada_family));
  ASSERT_EQ(check(ada_mac, "ada-family", {"Family", "Waits for your confirmation", "Confirm\u2026"}), "");
  ASSERT_EQ(XvfbWindow::click(kConfirmMemberX, kConfirmMemberY), 0);
  ASSERT_NO_FATAL_FAILURE(pass_owner_check(ada_mac, "ada-member-check"));
  // The family as the window reads it again once the confirmation is done.
  ASSERT_TRUE(tovrel::testing::eventually(
      [&] {
        const auto list = tovrel::testing::accessible_objects(*ada_access);
        const auto has = [&](std::string_view text) {
          return std::any_of(list.begin(), list.end(), [&](const auto& r) { return r.name.find(text) != std::string::npos; });
        };
        return has("Family") && !has("Waits for your confirmation");
      },
      90s))
      << "Ada's window still waits for her confirmation";
  ASSERT_TRUE(member_becomes(hosted, bob_id, "active")) << "Ada did not confirm Bob";

  // Ada's vault syncs through a store of her account.
  ada.use();
  Shot vault, picker, synced;
  ASSERT_EQ(XvfbWindow::click(kVaultRowX, kVaultRowY), 0);
  ASSERT_TRUE(ada.settled(vault));
  ASSERT_EQ(XvfbWindow::click(kPickerX, kPickerY), 0);
  ASSERT_TRUE(ada.settled(picker, &vault));
  keep(ada, picker, "ada-picker");
  ASSERT_EQ(XvfbWindow::click(kConnectEntryX, kConnectEntryY), 0);
  ASSERT_TRUE(tovrel::testing::eventually(
      [&] {
        store = relay_link(ada, "family");
        if (!store.is_object() || !store.value("connect", false)) return false;
        auto state = tovrel::sync::state::read(ada.data() / "sync" / (store.value("state", "") + ".json"));
        return state && *state && (*state)->last_remote_version > 0 && (*state)->store_account == ada_id;
      },
      30s))
      << "the vault's copy did not reach a store of the account: " << store.dump();
  ASSERT_TRUE(ada.settled(synced, &picker));
  keep(ada, synced, "ada-synced");

  // Both read the family again; Ada shares the store, scrolled into view, with Bob.
  ASSERT_NO_FATAL_FAILURE(lock_and_unlock(ada));
  bob.use();
  ASSERT_NO_FATAL_FAILURE(lock_and_unlock(bob));
  ada.use();
  Shot ada_connect, choose, code_sheet;
  ASSERT_NO_FATAL_FAILURE(open_connect(ada, ada_connect));
  ASSERT_EQ(XvfbWindow::xdotool({"mousemove", "850", "500", "click", "--repeat", "5", "5"}), 0);
  Shot scrolled;
  ASSERT_TRUE(ada.settled(scrolled, &ada_connect)) << "the page did not scroll";
  ASSERT_EQ(check(ada_mac, "ada-connect",
                  {"Shared Vaults", "Share a vault with a person of your family or team. Each of you compares six words once.",
                   "Share with\u2026", "Accept a Shared Vault\u2026"}),
            "");
  ASSERT_EQ(XvfbWindow::click(kShareWithX, kShareWithY), 0);
  ASSERT_TRUE(shows(ada_mac, choose, {"Share a Vault", "Continue"})) << "no person chooser";
  ASSERT_EQ(check(ada_mac, "ada-choose",
                  {"Share a Vault", "Choose the person. They need the passphrase of the vault to open it.", "Continue"}),
            "");
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(*ada_access, "Continue", 60s, "push button"));
  std::string code;
  const bool copied = tovrel::testing::eventually(
      [&] {
        code_sheet = ada.screen();
        (void)tovrel::testing::click_named(*ada_access, "Copy", 5s, "push button");
        code = tovrel::testing::run_process("/usr/bin/timeout", {"5", "/usr/bin/xclip", "-o", "-selection", "clipboard"})
                   .out;
        return code.starts_with("tovrel_shr_");
      },
      30s);
  if (!copied) keep(ada, code_sheet, "ada-no-code");
  ASSERT_TRUE(copied) << "no share code reached the clipboard: " << code << "; the screen is in "
                      << look().picture("ada-no-code");
  ASSERT_EQ(check(ada_mac, "ada-code", {"Share Code", "Send this to", "Expires In", "Waiting for the other person\u2026"}), "");

  // Bob pastes the code and sees the words.
  bob.use();
  Shot bob_connect, paste, compare;
  ASSERT_NO_FATAL_FAILURE(open_connect(bob, bob_connect));
  ASSERT_EQ(check(bob_mac, "bob-connect", {"Shared Vaults", "Accept a Shared Vault\u2026"}), "");
  ASSERT_EQ(XvfbWindow::click(kAcceptX, kAcceptY), 0);
  ASSERT_TRUE(shown(bob, paste, sheet_open)) << "no sheet for the code";
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(*bob_access, "tovrel_shr_", 60s, "password text"));
  ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "8", code}), 0);
  ASSERT_EQ(check(bob_mac, "bob-paste", {"Accept a Shared Vault", "Paste the code that the other person sent you.", "Continue"}),
            "");
  EXPECT_EQ(nowhere_in_list(bob_mac, code.substr(0, 24)), "");
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(*bob_access, "Continue", 60s, "push button"));
  ASSERT_TRUE(shows(bob_mac, compare, {"The Words Differ"}))
      << "no words to compare";
  ASSERT_EQ(check(bob_mac, "bob-compare",
                  {"Compare the Words", "shares vaults with you.", std::string(kBothShow),
                   "Go on only if the other device shows the same words.", "The Words Differ"}),
            "");
  const std::string bob_words = words_of(bob_mac);

  // Ada's window asks within a poll; she compares the words and confirms.
  ada.use();
  Shot request, shared;
  ASSERT_TRUE(shows(ada_mac, request, {"asks to share vaults with you.", "Refuse"}))
      << "Bob's request did not reach Ada";
  ASSERT_EQ(check(ada_mac, "ada-request",
                  {"Compare the Words", "asks to share vaults with you.", std::string(kBothShow),
                   "Confirm only if the other device shows the same words.", "Refuse"}),
            "");
  const std::string ada_words = words_of(ada_mac);
  EXPECT_EQ(std::count(ada_words.begin(), ada_words.end(), ' '), 5) << "six words: " << ada_words;
  ASSERT_EQ(ada_words, bob_words) << "the two Macs show other words";
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(*ada_access, "Confirm\u2026", 60s, "push button"));
  ASSERT_NO_FATAL_FAILURE(pass_owner_check(ada_mac, "ada-check"));
  ASSERT_TRUE(shows(ada_mac, shared, {"Done"})) << "the share was not confirmed";
  keep(ada, shared, "ada-shared");
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(*ada_access, "Done", 60s, "push button"));

  // Bob's words match too; he accepts, joins the store and opens its copy.
  bob.use();
  Shot accepted, offered, open, opened;
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(*bob_access, "The Words Match\u2026", 60s, "push button"));
  ASSERT_NO_FATAL_FAILURE(pass_owner_check(bob_mac, "bob-accept-check"));
  ASSERT_TRUE(shows(bob_mac, accepted, {"Done"})) << "the share was not accepted";
  keep(bob, accepted, "bob-accepted");
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(*bob_access, "Done", 60s, "push button"));
  ASSERT_TRUE(shown(bob, offered, [](const Shot& s) { return white_at(s, kOfferRowX, kOfferRowY); }))
      << "no store offered";
  ASSERT_EQ(check(bob_mac, "bob-offered", {"Shared Vaults", "Join"}), "");
  ASSERT_EQ(XvfbWindow::click(kJoinX, kJoinY), 0);
  ASSERT_NO_FATAL_FAILURE(pass_owner_check(bob_mac, "bob-join-check"));
  ASSERT_TRUE(shows(bob_mac, open, {"Use this vault"})) << "the shared copy did not come";
  keep(bob, open, "bob-open");
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(*bob_access, "Vault passphrase", 60s, "password text"));
  ASSERT_EQ(XvfbWindow::xdotool({"type", "--delay", "40", std::string(XvfbWindow::kPassphrase)}), 0);
  ASSERT_NO_FATAL_FAILURE(tovrel::testing::tap_named(*bob_access, "Use this vault"));
  ASSERT_TRUE(tovrel::testing::eventually(
      [&] {
        copy = relay_link(bob, "family");
        return copy.is_object() && bob.status() == "Tovrel is running. The vault is unlocked.";
      },
      90s))  // the copy's key derivation and first sync, in a sanitizer build on a loaded machine
      << "Bob's Mac lists no synced copy: " << registry_of(bob).dump();
  EXPECT_EQ(copy.value("team_id", ""), store.value("team_id", "")) << "the copy syncs through Ada's store";
  EXPECT_TRUE(copy.value("connect", false));
  ASSERT_TRUE(bob.settled(opened, &open));
  keep(bob, opened, "bob-opened");
}

TEST_F(ConnectShareWindow, AStoreSharedWithAnotherAccountAfterBothCompareTheWordsComesDownOnItsMacWithTheItem) {
  ASSERT_NO_FATAL_FAILURE(share_with_bob());
  XvfbWindow &ada = *ada_window, &bob = *bob_window;
  const Mac bob_mac{bob, *bob_access};
  // Bob leaves the shared vault from Settings › Connect: his copy stays, its sync stops.
  Shot bob_shares, bob_scrolled;
  ASSERT_NO_FATAL_FAILURE(open_connect(bob, bob_shares));
  ASSERT_EQ(XvfbWindow::xdotool({"mousemove", "850", "500", "click", "--repeat", "5", "5"}), 0);
  ASSERT_TRUE(bob.settled(bob_scrolled, &bob_shares)) << "the page did not scroll";
  keep(bob, bob_scrolled, "bob-shares");
  ASSERT_TRUE(tovrel::testing::click_named(*bob_access, "Leave This Shared Vault\u2026"))
      << "no way to leave; the screen is in " << look().picture("bob-shares");
  ASSERT_EQ(check(bob_mac, "bob-leave",
                  {"Leave This Shared Vault?", "This device stops syncing the shared copy."}),
            "");
  ASSERT_TRUE(tovrel::testing::click_named(*bob_access, "Leave\u2026"));
  ASSERT_NO_FATAL_FAILURE(pass_owner_check(bob_mac, "bob-leave-check"));
  ASSERT_TRUE(tovrel::testing::eventually(
      [&] { return relay_link(bob, "", copy.value("team_id", "")).is_null(); }, 90s))
      << "the left copy still syncs: " << registry_of(bob).dump();
  EXPECT_TRUE(fs::exists(copy.value("path", ""))) << "the left copy stays on Bob's Mac";
  EXPECT_EQ(check(bob_mac, "bob-left", {"You left this shared vault. It stays on this device and does not sync the shared copy."}),
            "");

  // Ada's item is in the vault file on Bob's Mac, under the vault's passphrase.
  bob.close_window();
  ada.use();
  ada.close_window();
  EXPECT_EQ(tovrel::testing::items_found(copy.value("path", ""), "Family router"), 1u)
      << "Ada's item came down with the copy";
}

// Ada stops sharing her vault with Bob, then removes Bob from her family. Each window's lists
// follow without a lock or restart and no step stays busy: Ada's shows that sharing ended and
// her family without Bob; Bob's shows that Ada stopped sharing and that his copy is removed
// from her store, and his page offers to join a family again and no more sharing.
TEST_F(ConnectShareWindow, StopSharingAndRemovingTheMemberShowOnBothMacsWithoutARestart) {
  ASSERT_NO_FATAL_FAILURE(share_with_bob());
  XvfbWindow &ada = *ada_window, &bob = *bob_window;
  const Mac ada_mac{ada, *ada_access}, bob_mac{bob, *bob_access};
  // Bob's page is shown, as a member reads it while the owner acts.
  Shot bob_shares;
  ASSERT_NO_FATAL_FAILURE(open_connect(bob, bob_shares));

  // Ada presses Stop Sharing on Bob's line of her vault and confirms it on her owner check.
  ada.use();
  Shot ada_shares, ada_scrolled;
  ASSERT_NO_FATAL_FAILURE(open_connect(ada, ada_shares));
  ASSERT_EQ(XvfbWindow::xdotool({"mousemove", "850", "500", "click", "--repeat", "5", "5"}), 0);
  ASSERT_TRUE(ada.settled(ada_scrolled, &ada_shares)) << "the page did not scroll";
  ASSERT_EQ(list_becomes(ada_mac, {"(Bob): syncs this vault"}, {}, "Stop Sharing with "), "");
  keep(ada, ada_scrolled, "ada-sharing");
  ASSERT_TRUE(tovrel::testing::click_named(*ada_access, "Stop Sharing with "));
  ASSERT_EQ(check(ada_mac, "ada-stop", {"Stop Sharing with", "Their devices leave the shared copy now."}), "");
  ASSERT_TRUE(tovrel::testing::click_named(*ada_access, "Stop Sharing\u2026"));
  ASSERT_NO_FATAL_FAILURE(pass_owner_check(ada_mac, "ada-stop-check"));
  EXPECT_EQ(list_becomes(ada_mac, {"(Bob) ended."}, {"(Bob): syncs this vault"}, "Share with \u201C"), "");
  keep(ada, ada.screen(), "ada-stopped");

  // Bob's open page says so within its refresh, and his copy no longer syncs Ada's store.
  bob.use();
  EXPECT_EQ(list_becomes(bob_mac, {"stopped sharing this vault."}, {"Download the Shared Copy"},
                         "Accept a Shared Vault"),
            "");
  keep(bob, bob.screen(), "bob-stopped");
  // His copy stays, and its sync learns from the store that this computer is no longer in it.
  EXPECT_EQ(list_becomes(bob_mac, {"Removed from the store"}, {}, "Accept a Shared Vault"), "");
  EXPECT_TRUE(fs::exists(copy.value("path", ""))) << "the copy stays on Bob's Mac";

  // Ada removes Bob from her family on his row and confirms it on her owner check.
  ada.use();
  ASSERT_EQ(XvfbWindow::xdotool({"mousemove", "850", "400", "click", "--repeat", "5", "4"}), 0);
  ASSERT_TRUE(tovrel::testing::click_named(*ada_access, "Remove\u2026"));
  ASSERT_EQ(check(ada_mac, "ada-remove", {"Remove Bob?", "Bob leaves your family and its shared vaults."}), "");
  ASSERT_TRUE(tovrel::testing::click_named(*ada_access, "Remove\u2026"));
  ASSERT_NO_FATAL_FAILURE(pass_owner_check(ada_mac, "ada-remove-check"));
  ASSERT_TRUE(tovrel::testing::eventually([&] { return member_state(hosted, bob_id).empty(); }, 90s))
      << "the service still lists Bob in Ada's family";
  EXPECT_EQ(list_becomes(ada_mac, {"Family", "Ada"}, {"Remove\u2026", "Waits for your confirmation"}, "Invite"), "");
  keep(ada, ada.screen(), "ada-removed");

  // Bob's open page shows him out of the family: it offers to join one again, and names
  // neither Ada's family nor a vault that he could still share in it.
  bob.use();
  EXPECT_EQ(list_becomes(bob_mac, {"Join a Family or Team"},
                         {"Ada's family", "manages the members.", "Accept a Shared Vault", "Share with\u2026"},
                         "Join\u2026"),
            "");
  keep(bob, bob.screen(), "bob-removed");
  bob.close_window();
  ada.use();
  ada.close_window();
}

}  // namespace
