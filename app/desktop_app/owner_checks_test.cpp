// The window's owner check end to end on the real app: a screen hands a request over, the
// overlay takes the passphrase, and the request happens only after the check passed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "desktop/ui/agent_onboarding/agent_onboarding.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/owner_check_driver.hpp"
#include "tests/support/screen_steps.hpp"

namespace tovrel::desktop {
namespace {

using testing::kPassphrase;

// The password of the "Bank" item that the fixture stores. The copy and AutoFill tests compare
// what comes out after the check with this text.
constexpr std::string_view kSecret = "s3cret-hunter2-value";
namespace req = owner_check::req;

// Nothing typed or shown is left in the toolkit's edit state.
bool edit_state_holds(std::string_view needle) {
  // The ImGui context keeps one InputTextState for its text fields, and it outlives the field that
  // was edited, so text can stay here after a dialog has gone.
  const ImGuiInputTextState& s = ImGui::GetCurrentContext()->InputTextState;
  auto holds = [&](const char* data, int size) {
    // The explicit size makes the search run past NUL bytes, where a search of a C string would
    // stop.
    return data && size > 0 && std::string_view(data, static_cast<std::size_t>(size)).find(needle) != std::string_view::npos;
  };
  // Capacity is searched rather than Size: a shortened or emptied buffer has a small Size while
  // the old characters may still lie in the allocation behind it.
  return holds(s.TextA.Data, s.TextA.Capacity) || holds(s.InitialTextA.Data, s.InitialTextA.Capacity);
}

// Each test starts with an unlocked vault that holds one login, "Bank", and with a fake helper
// whose clipboard the test can read. Requests go in through the app and are answered through the
// drawn dialog, so the tests look at the app's state, the screen and the helper in turn.
class OwnerCheckWindow : public ::testing::Test {
 protected:
  OwnerCheckWindow() : h(deps()) {
    auto& session = h.app().session();
    // gtest's ASSERT macros return from the function, which a constructor does not allow, so the
    // setup uses EXPECT and goes on after a failure. That is why the result of the add is tested
    // again before it is read.
    EXPECT_TRUE(session.create_file((h.home() / "v.db").string(), kPassphrase));
    EXPECT_TRUE(session.unlock_checked(kPassphrase, false, 0, 2));
    owner::model::ItemDraft draft;
    draft.name = "Bank";
    draft.category = vault::CredentialKind::Login;
    draft.username = "me";
    draft.website = "https://bank.example/login";
    owner::owner_store::SecretForm form;
    form.password = SecretText(kSecret);
    auto added = session.add_in_folder(draft, form, std::nullopt);
    EXPECT_TRUE(added) << (added ? "" : added.error().message);
    if (added) {
      // Requests name the item by this id, and a copy also carries the revision it was asked for.
      // Both stay 0 if the add failed.
      item = added->id;
      revision = added->revision;
    }
    h.ui_frames(2);
  }

  // Runs while h is being initialised, and fills helper on the way. The lambda captures the
  // fixture and hands out the same FakeHelper at each call, so the clipboard the app writes is the
  // one the test reads.
  DesktopDeps deps() {
    helper = std::make_shared<testing::FakeHelper>();
    DesktopDeps d;
    d.locate_helper = [this] { return helper; };
    return d;
  }

  // Asks the owner session for the value instead of looking at the screen, so it tells whether the
  // reveal happened even when no frame has been drawn since.
  bool revealed() { return h.app().owner.session.revealed_value(item, "password") != nullptr; }

  // Must stay declared above h: members are built in declaration order, and deps() assigns helper
  // while h is being built. Below h, the assignment would hit an object whose lifetime has not
  // begun.
  std::shared_ptr<testing::FakeHelper> helper;
  testing::DesktopHarness h;
  std::uint64_t item = 0, revision = 0;
};

TEST_F(OwnerCheckWindow, ThePassphraseConfirmsAndOnlyThenTheValuesAreShown) {
  h.app().prepare_owner(req::RevealItem{item}, true);
  h.ui_frames(2);
  ASSERT_NE(h.app().owner_dialog(), nullptr);
  // The dialog is up and drawn at this point, so a reveal that ran on opening, before the check,
  // would show here.
  EXPECT_FALSE(revealed());  // nothing before the owner confirms
  ASSERT_NE(h.find("Confirm"), nullptr);
  EXPECT_NE(h.find("Show the secret values of this item for 30 seconds."), nullptr);
  EXPECT_EQ(h.find("Use Touch ID"), nullptr);  // no Touch ID helper on Linux

  ASSERT_TRUE(testing::confirm_owner_check(h, kPassphrase)) << h.app().status_text;
  EXPECT_TRUE(revealed());
  EXPECT_EQ(h.app().status_text,
            "The value is visible in this window for 30 seconds, or until you hide it or lock the vault.");
  // The edit state is read after two further frames, so the toolkit has drawn on since the dialog
  // took the passphrase.
  h.ui_frames(2);
  EXPECT_FALSE(edit_state_holds("horse"));
}

TEST_F(OwnerCheckWindow, CancelChangesNothingAndSaysSo) {
  h.app().prepare_owner(req::CopyField{item, "password", revision}, true);
  h.ui_frames(1);
  // Typed with no click first: after a single frame the field must already have the focus. The
  // passphrase is in the field when the cancel comes, which gives the edit state something to
  // lose.
  h.events().type(kPassphrase);
  h.ui_frame();
  ASSERT_TRUE(testing::cancel_owner_check(h));
  EXPECT_EQ(h.app().status_text, "The owner check is cancelled.");
  // The fake helper's clipboard is what a finished copy would have filled, so an empty one shows
  // the request did not run.
  EXPECT_TRUE(helper->clipboard.empty());
  EXPECT_FALSE(edit_state_holds("horse"));
}

TEST_F(OwnerCheckWindow, EscapeCancelsWhileNoStepRuns) {
  h.app().prepare_owner(req::RevealItem{item}, true);
  h.ui_frames(2);
  // No passphrase was submitted, so no check is under way and Escape acts as a cancel, with the
  // same message as the button.
  h.events().tap(ui::kit::Key::Escape);
  h.ui_frames(2);
  EXPECT_EQ(h.app().owner_dialog(), nullptr);
  EXPECT_EQ(h.app().status_text, "The owner check is cancelled.");
  EXPECT_FALSE(revealed());
}

TEST_F(OwnerCheckWindow, AWrongPassphraseShowsTheErrorKeepsTheDialogAndEmptiesTheField) {
  h.app().prepare_owner(req::RevealItem{item}, true);
  // The driver returns false for a refused passphrase. The dialog stays open here because a reveal
  // has its owner at the window; an AutoFill call, tested further down, closes it instead.
  EXPECT_FALSE(testing::confirm_owner_check(h, "not the passphrase"));
  const auto* dialog = h.app().owner_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->error, "The passphrase is incorrect. Tovrel did nothing.");
  // The error is already in the dialog's state, but the screen shows it only once another frame is
  // drawn.
  h.ui_frame();
  EXPECT_NE(h.find("The passphrase is incorrect. Tovrel did nothing."), nullptr);
  EXPECT_TRUE(ui::kit::secret_field_text(dialog->passphrase).empty());
  // The field is emptied in place: its text has length 0, yet the buffer keeps its
  // kDialogPassphraseBytes, so the next try has the same room.
  EXPECT_EQ(dialog->passphrase.size(), owner_check::kDialogPassphraseBytes);
  EXPECT_FALSE(revealed());
  // Another try in the same dialog works.
  ASSERT_TRUE(testing::confirm_owner_check(h, kPassphrase));
  EXPECT_TRUE(revealed());
}

// Typed from the keyboard alone, one key a frame as a hand types: after the refusal the
// keyboard stays in the field, so the retyped passphrase lands there and its spaces press
// no button.
TEST_F(OwnerCheckWindow, AfterAWrongPassphraseTheRetypedOneGoesToTheFieldAndPressesNoButton) {
  using ui::kit::Key;
  // Sends one byte per event, which suits ASCII text; a multi-byte UTF-8 character would be split.
  // Two frames per key let a key that lands on a button take effect before the next one arrives.
  const auto type_slowly = [&](std::string_view text) {
    for (const char c : text) {
      h.events().type(std::string_view(&c, 1));
      h.ui_frames(2);
    }
  };
  // Draws frames until the dialog is gone or its step is None again. 600 rounds with a 5 ms sleep
  // bound the wait to about 3 seconds plus drawing time, so a stuck check ends in a failed
  // assertion and not in a hanging test. The dialog is looked up anew in each condition because it
  // can close between rounds.
  const auto wait_step = [&] {
    for (int i = 0; i < 600 && h.app().owner_dialog() && h.app().owner_dialog()->step != owner_check::CheckStep::None;
         ++i) {
      h.ui_frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    h.ui_frames(3);
  };
  h.app().prepare_owner(req::RevealItem{item}, true);
  h.ui_frames(2);
  type_slowly("not the passphrase");
  h.events().tap(Key::Enter);
  // The step has to start before wait_step looks: if it were still None, the wait would end at
  // once and the assertions would read the state from before the check.
  h.ui_frames(2);
  wait_step();
  const auto* dialog = h.app().owner_dialog();
  ASSERT_NE(dialog, nullptr);
  ASSERT_EQ(dialog->error, "The passphrase is incorrect. Tovrel did nothing.");
  EXPECT_TRUE(ui::kit::has_focus(ui::kit::secret_field_id(owner_check::kPassphraseField)));

  type_slowly(kPassphrase);
  // A space that reached a focused Cancel button would have closed the dialog, so this is tested
  // before the pointer is used.
  ASSERT_NE(h.app().owner_dialog(), nullptr) << "a key typed into the field pressed Cancel";
  // Equality covers both halves: the refused text is gone from the field, and each retyped
  // character, spaces included, arrived in it.
  EXPECT_EQ(ui::kit::secret_field_text(h.app().owner_dialog()->passphrase), kPassphrase);
  h.events().tap(Key::Enter);
  h.ui_frames(2);
  wait_step();
  EXPECT_EQ(h.app().owner_dialog(), nullptr);
  EXPECT_TRUE(revealed());
}

// However the dialog opens, from a click or the keyboard, and whatever had the focus
// behind it, its field has the focus in the first frame it shows: the owner who types at
// once loses nothing.
TEST_F(OwnerCheckWindow, TheFieldHasTheFocusInTheFirstFrameWhateverHadItBehind) {
  using ui::kit::InputEvent;
  using ui::kit::Key;
  // The id comes from the field's fixed name and not from a dialog, so one value serves all the
  // cases below.
  const auto field = ui::kit::secret_field_id(owner_check::kPassphraseField);
  // An ASSERT inside a lambda leaves the lambda alone, not the test. The callers therefore wrap
  // this one in ASSERT_NO_FATAL_FAILURE, and the loop does the same with open().
  const auto focus_on = [&](std::string_view label) {
    const auto* node = h.find(label);
    ASSERT_NE(node, nullptr) << label;
    ui::kit::request_focus(node->id);
    h.ui_frame();
    ASSERT_TRUE(ui::kit::has_focus(node->id)) << label;
  };
  // Each open() ends one frame after the input that opens the dialog. The focus check in the loop
  // then looks at the dialog's first frame; another frame in here would hide a late focus.
  const struct {
    std::string_view how;
    std::function<void()> open;
  } cases[] = {
      {"a click on the button, which takes the focus as it goes down",
       [&] {
         const ImVec2 at = h.find("Show the secret values")->rect.GetCenter();
         h.events().push(InputEvent::pointer_move(at.x, at.y));
         // Press and release are sent apart: the button takes the focus on the press, which is
         // checked, and the dialog opens after the release. It must then take the focus away from
         // the button just clicked.
         h.events().push(InputEvent::pointer_button(0, true, at.x, at.y));
         h.ui_frames(2);
         ASSERT_TRUE(ui::kit::has_focus(h.find("Show the secret values")->id));
         h.events().push(InputEvent::pointer_button(0, false, at.x, at.y));
         h.ui_frame();
       }},
      {"Return on the focused button",
       [&] {
         ASSERT_NO_FATAL_FAILURE(focus_on("Show the secret values"));
         h.events().tap(Key::Enter);
         h.ui_frame();
       }},
      {"the shortcut while the list's row has the focus",
       [&] {
         ASSERT_NO_FATAL_FAILURE(focus_on("Bank, me"));
         h.events().tap(Key::H, ui::kit::Mods{true, true, false, false});
         h.ui_frame();
       }},
  };
  // Selecting the item brings up its "Show the secret values" button, which two of the cases look
  // for.
  ASSERT_TRUE(h.press("Bank, me"));
  h.ui_frames(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ASSERT_NO_FATAL_FAILURE(c.open());
    const auto* dialog = h.app().owner_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(ui::kit::has_focus(field)) << "focused: " << ui::kit::focused();
    h.ui_frame();  // the window draws on after input, before a hand can type
    h.events().type(kPassphrase);
    h.ui_frame();
    EXPECT_EQ(ui::kit::secret_field_text(dialog->passphrase), kPassphrase);
    EXPECT_TRUE(ui::kit::has_focus(field));
    // Cancelling leaves the values hidden, so the next case finds the same button and no open
    // dialog.
    ASSERT_TRUE(testing::cancel_owner_check(h));
    h.ui_frames(2);
  }
}

TEST_F(OwnerCheckWindow, ACopiedSecretNamesItsSiteAndReachesTheClipboard) {
  h.app().prepare_owner(req::CopyField{item, "password", revision}, true);
  h.ui_frames(2);
  // The address comes from the item's website, so the owner sees where the secret belongs before
  // confirming the copy.
  EXPECT_NE(h.find("https://bank.example/login"), nullptr);
  ASSERT_TRUE(testing::confirm_owner_check(h, kPassphrase)) << h.app().status_text;
  EXPECT_EQ(helper->clipboard, kSecret);
  EXPECT_EQ(h.app().status_text, "Copied. Clears in 30 seconds if the clipboard still holds Tovrel's copy.");
}

TEST_F(OwnerCheckWindow, AStaleRevisionCopiesNothing) {
  // One above the stored revision stands for an item that changed since the copy was asked for:
  // with revision 1 stored, the request names 2.
  h.app().prepare_owner(req::CopyField{item, "password", revision + 1}, true);
  // True means the check itself passed. The revision is refused after that, so a passed check does
  // not yet mean that the request did something.
  ASSERT_TRUE(testing::confirm_owner_check(h, kPassphrase));
  EXPECT_TRUE(helper->clipboard.empty());
  EXPECT_EQ(h.app().status_text, "The item changed or is gone. Review it and copy again. Nothing was copied.");
}

TEST_F(OwnerCheckWindow, ANewDialogReplacesTheOpenOneAndLockingClosesIt) {
  h.app().prepare_owner(req::RevealItem{item}, false);
  // The id is copied because the next prepare_owner replaces the dialog, and a pointer to the
  // first one could not be relied on afterwards.
  const auto first = h.app().owner_dialog()->id;
  h.app().prepare_owner(req::ConfirmReview{item}, false);
  ASSERT_NE(h.app().owner_dialog(), nullptr);
  EXPECT_GT(h.app().owner_dialog()->id, first);
  EXPECT_TRUE(h.app().owner_dialog()->request.is<req::ConfirmReview>());
  h.app().lock_vault();
  h.ui_frames(1);
  EXPECT_EQ(h.app().owner_dialog(), nullptr);
  // With the vault locked no dialog opens at all; the request ends in the status text instead of
  // waiting for an unlock.
  h.app().prepare_owner(req::RevealItem{item}, true);
  EXPECT_EQ(h.app().owner_dialog(), nullptr);
  EXPECT_EQ(h.app().status_text, "The vault is locked.");
}

TEST_F(OwnerCheckWindow, ConnectingAnAgentLeavesItsNewTokenInTheFreshTokenSlot) {
  // Registering already gives the agent a token. The check below therefore issues a second one,
  // and the first is kept here for comparison.
  auto agent = h.app().session().register_agent("claude");
  ASSERT_TRUE(agent);
  h.app().prepare_owner(req::ConnectAgent{"claude", static_cast<std::uint64_t>(agent->agent.id), false}, true);
  ASSERT_TRUE(testing::confirm_owner_check(h, kPassphrase)) << h.app().status_text;
  ASSERT_TRUE(h.app().fresh_token_);
  // replaced is true because the agent had a token before. The comparison after it makes sure the
  // token in the slot is not the registered one handed back.
  EXPECT_TRUE(h.app().fresh_token_->replaced);
  EXPECT_FALSE(h.app().fresh_token_->token.view() == agent->token.view());
  EXPECT_EQ(h.app().status_text,
            "claude has a new token. Connect your host to save it. The old token does not work.");
}

TEST_F(OwnerCheckWindow, APasskeySignInWaitsForAnAccountThenMarksTheChosenOne) {
  req::PasskeySignIn sign_in;
  sign_in.site = "example.com";
  sign_in.accounts = {owner_check::PasskeyAccount{"Example", "ada", "Ada", std::nullopt},
                      owner_check::PasskeyAccount{"Example work", "ada.work", "Ada", std::nullopt}};
  sign_in.actions = {broker::approvals::owner_auth::act::ShowSecret{1}, broker::approvals::owner_auth::act::ShowSecret{2}};
  h.app().prepare_owner(std::move(sign_in), false);
  h.ui_frames(2);
  EXPECT_NE(h.find("Choose an account to continue."), nullptr);
  const auto* confirm = h.find("Confirm");
  ASSERT_NE(confirm, nullptr);
  // The button is drawn but disabled, so the check cannot start while no account is chosen.
  EXPECT_FALSE(confirm->enabled);
  const auto first = h.app().owner_dialog()->id;
  ASSERT_TRUE(h.press("Use the account Ada (ada.work) of the login Example work "));
  h.ui_frames(2);
  // The choice opens a dialog with a higher id in place of the first, so the pointer is fetched
  // again. chosen counts from 0: the second account, "Example work", gives 1.
  const auto* dialog = h.app().owner_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->request.get<req::PasskeySignIn>()->chosen, 1u);
  EXPECT_GT(dialog->id, first);
  EXPECT_EQ(h.find("Choose an account to continue."), nullptr);
  EXPECT_TRUE(h.find("Confirm")->enabled);
}

TEST_F(OwnerCheckWindow, ABrowserDebuggingAskSaysAllowAndDismiss) {
  h.app().prepare_owner(req::BrowserDebugging{{}, "Chromium"}, false);
  h.ui_frames(2);
  EXPECT_NE(h.find("Allow"), nullptr);
  ASSERT_NE(h.find("Dismiss"), nullptr);
  EXPECT_EQ(h.find("Confirm"), nullptr);
  ASSERT_TRUE(h.press("Allow"));  // an empty field asks for a recent check, which there is none of
  h.ui_frames(2);
  // Allow without a passphrase or a recent check neither grants the request nor closes the dialog,
  // so Dismiss is still there to press.
  EXPECT_NE(h.app().owner_dialog(), nullptr);
  ASSERT_TRUE(h.press("Dismiss"));
  h.ui_frame();
  EXPECT_EQ(h.app().owner_dialog(), nullptr);
  EXPECT_EQ(h.app().status_text, "The owner check is cancelled.");
}

TEST_F(OwnerCheckWindow, ConnectingAHostRegistersOnceAndTheCheckIssuesTheToken) {
  using ui::agent_onboarding::ConnectHost;
  ui::agent_onboarding::open(h.app());
  h.ui_frames(2);
  EXPECT_EQ(h.app().onboarding_.name, "Claude Code");
  // The name was still the default "Claude Code", so picking another host changes it to "Codex".
  // The same press registers the agent and opens the check.
  ASSERT_TRUE(h.press("Codex, MCP server and prompt hook"));  // a default name follows the host
  h.ui_frames(2);
  ASSERT_NE(h.app().owner_dialog(), nullptr);
  const auto* connect = h.app().owner_dialog()->request.get<req::ConnectAgent>();
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(connect->agent_name, "Codex");
  EXPECT_TRUE(connect->see_all);  // a new agent that sees nothing yet
  // Position of the host in the list, counted from 0; Codex is the second.
  EXPECT_EQ(h.app().onboarding_.setup_host, 1);
  ASSERT_TRUE(testing::confirm_owner_check(h, kPassphrase)) << h.app().status_text;
  ASSERT_TRUE(h.app().fresh_token_);
  EXPECT_EQ(h.app().fresh_token_->agent_name, "Codex");
  h.ui_frames(2);
  EXPECT_FALSE(h.app().ui_state().sheet);  // the sheet closed after the check succeeded

  // The same name again reuses the agent, without the see-all grant.
  ui::agent_onboarding::connect(h.app(), ConnectHost::Codex, "  Codex ");
  ASSERT_NE(h.app().owner_dialog(), nullptr);
  EXPECT_FALSE(h.app().owner_dialog()->request.get<req::ConnectAgent>()->see_all);
  EXPECT_EQ(h.app().owner_dialog()->request.get<req::ConnectAgent>()->agent, *h.app().onboarding_.connect_target);
  // Closed without a passphrase: the count below is about registration, which happens before the
  // check.
  h.app().close_owner_check();
  EXPECT_EQ(h.app().session().agents()->size(), 1u);
}

TEST_F(OwnerCheckWindow, RepairNeedsAnUnambiguousRecordedAgent) {
  ::setenv("HOME", h.home().c_str(), 1);
  // HOME now points into the harness's directory, so this is the record the repair reads.
  const auto record = h.home() / ".config" / "tovrel" / "connection-claude.json";
  std::filesystem::create_directories(record.parent_path());
  auto first = h.app().session().register_agent("Claude Code");
  ASSERT_TRUE(first);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before repair_host reads it. Doubled braces are fmt's escape: id 1 gives
  // {"agent_id":"1","version":"1"}.
  std::ofstream(record) << fmt::format(R"({{"agent_id":"{}","version":"1"}})", first->agent.id);
  ui::agent_onboarding::repair_host(h.app(), false);
  ASSERT_NE(h.app().owner_dialog(), nullptr);
  EXPECT_EQ(h.app().owner_dialog()->request.get<req::ConnectAgent>()->agent, first->agent.id);
  h.app().close_owner_check();

  // Opening the file again truncates it, so this replaces the first record. "+" is not a number
  // and names no agent. "Claude Code" is still registered, yet the repair does not fall back to it
  // and opens no dialog.
  std::ofstream(record) << R"({"agent_id":"+","version":"1"})";
  ui::agent_onboarding::repair_host(h.app(), false);
  EXPECT_EQ(h.app().owner_dialog(), nullptr);
  EXPECT_EQ(h.app().status_text, ui::agent_onboarding::kNoVerifiedAgent);
}

// ---- AutoFill calls waiting in the check ----

class AutoFillOwnerCheck : public OwnerCheckWindow {
 protected:
  // Every call in these tests uses this one request id, so answers are told apart by their order
  // and not by their id.
  static constexpr std::string_view kRid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // Hands the app one AutoFill call as the bridge poll does.
  void call(std::string_view op, json::Json payload) {
    // The ticket carries the sending end of channel_, and whatever the app answers through it is
    // read back by answer().
    h.app().handle_platform(std::string(op), payload,
                            passkey_socket::PlatformTicket(std::string(kRid), channel_.first,
                                                           std::make_shared<std::atomic<bool>>(false), nullptr));
  }
  // The "result" member of the next answer line, or null when none was written.
  json::Json answer() {
    // Does not wait: it takes one line if there is one. Each call uses a line up, so a test that
    // needs two members of the same answer must keep the returned value.
    auto line = channel_.second.try_receive();
    if (!line) return nullptr;
    return json::Json::parse(std::get<passkey_socket::OutLine>(*line).bytes.view()).at("result");
  }
  std::pair<Sender<passkey_socket::Out>, Receiver<passkey_socket::Out>> channel_ = channel<passkey_socket::Out>();
};

TEST_F(AutoFillOwnerCheck, AnApprovedFillAnswersWithTheLoginAndNotesIt) {
  call("autofill_credential", json::Json{{"id", item}});
  h.ui_frames(2);
  const auto* dialog = h.app().owner_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->behind, owner_check::Behind::Platform);
  EXPECT_NE(h.find("Fill \"Bank\" with macOS AutoFill."), nullptr);
  // Nothing has been written yet, so this probe takes no line away from the answer read after the
  // check.
  EXPECT_TRUE(answer().is_null());  // nothing before the owner confirms

  ASSERT_TRUE(testing::confirm_owner_check(h, kPassphrase)) << h.app().status_text;
  const auto result = answer();
  // Two levels share a name: answer() has already stepped into the line's "result", which holds ok
  // and, one level down, another "result" with the login.
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["result"]["username"], "me");
  EXPECT_EQ(result["result"]["password"], kSecret);
  EXPECT_EQ(h.app().status_text, "The login is filled with macOS AutoFill.");
  // After the answer has gone out the app keeps no platform result, so the login does not linger
  // there.
  EXPECT_FALSE(h.app().platform.platform_result);
}

TEST_F(AutoFillOwnerCheck, AFailedCheckAnswersOwnerCheckFailedAndACancelCancelled) {
  call("autofill_credential", json::Json{{"id", item}});
  // The check fails and the dialog closes: nobody is left to answer.
  (void)testing::confirm_owner_check(h, "not the passphrase");
  // The return value of the driver is dropped above because the outcome is in this line: the
  // caller gets an error code and the dialog is gone, with no second try.
  const auto failed = answer();
  EXPECT_EQ(failed["error"]["code"], "owner_check_failed") << failed.dump();
  EXPECT_EQ(h.app().owner_dialog(), nullptr);

  call("autofill_credential", json::Json{{"id", item}});
  ASSERT_TRUE(testing::cancel_owner_check(h));
  EXPECT_EQ(answer()["error"]["code"], "cancelled");

  // A second call while one waits is busy; the first stays.
  call("autofill_credential", json::Json{{"id", item}});
  call("autofill_credential", json::Json{{"id", item}});
  // The first call is still waiting and has written nothing, so the line read here belongs to the
  // second.
  EXPECT_EQ(answer()["error"]["code"], "busy");
  EXPECT_NE(h.app().owner_dialog(), nullptr);
}

TEST_F(OwnerCheckWindow, TheBrowsersQuestionsShowTheirOwnChoices) {
  // "Allow once…": the owner allows or dismisses.
  browser::request::BrowserBypass once;
  once.identity = {"com.google.Chrome", "EQHXZ8M8AV", "/home/o/.config/google-chrome", "9222", {"remote-debugging-port"}};
  once.description = "Fill one-time code at https://a.test";
  // Opens the check directly with the browser as the side that waits, without going through
  // prepare_owner.
  h.app().open_owner_check(owner_check::OwnerRequest::of(once), owner_check::Behind::Browser, {});
  h.ui_frames(2);
  EXPECT_NE(h.find("Allow"), nullptr);
  EXPECT_NE(h.find("Dismiss"), nullptr);
  ASSERT_TRUE(h.press("Dismiss"));
  h.ui_frame();
  EXPECT_EQ(h.app().owner_dialog(), nullptr);
  // Dismissing leaves no bypass in the browser host.
  EXPECT_FALSE(h.app().browser.host.bypass);

  // A sign-in with two accounts waits for the owner's choice before the check can start.
  browser::request::BrowserPasskeyGet sign_in;
  sign_in.rp_id = "example.com";
  sign_in.origin = "https://login.example.com";
  sign_in.accounts = {{5, {1}, "Example", "ada", "Ada", std::nullopt}, {6, {2}, "Example", "bob", "Bob", std::nullopt}};
  h.app().open_owner_check(owner_check::OwnerRequest::of(sign_in), owner_check::Behind::Browser, {});
  h.ui_frames(2);
  ASSERT_NE(h.app().owner_dialog(), nullptr);
  // ready() is false while no account is chosen, and becomes true once the press below has set
  // chosen to 1, the index of "bob".
  EXPECT_FALSE(h.app().owner_dialog()->ready());
  ASSERT_TRUE(h.press("Use the account Bob (bob) of the login Example "));
  h.ui_frame();
  ASSERT_NE(h.app().owner_dialog(), nullptr);
  EXPECT_TRUE(h.app().owner_dialog()->ready());
  EXPECT_EQ(h.app().owner_dialog()->request.get<req::BrowserPasskeyGet>()->chosen, 1u);
}

}  // namespace
}  // namespace tovrel::desktop
