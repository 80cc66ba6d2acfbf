/*
 * Draws the dialog in which the owner confirms a request, and turns the clicks of one frame into
 * calls on the app. draw fetches the open dialog, works out an account choice for the two passkey
 * sign-ins, and has sheet_content draw the sheet and report what was pressed. Only after the sheet
 * is done does draw act, on one outcome at most, with cancelling first and an account pick second.
 * browser_question asks about browser debugging outside the sheet, without a passphrase field, and
 * uses the same dialog.
 */
#include "desktop/ui/owner_check_view/owner_check_view.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "browser/page_text.hpp"
#include "vault/agent_records/agents.hpp"

namespace tovrel::desktop::ui::owner_check_view {
namespace {

using kit::ButtonRole;
using kit::ButtonSize;
using kit::Type;
using owner_check::CheckStep;
using owner_check::page_text;
using ReuseSource = broker::approvals::owner_auth::ReuseSource;
namespace req = owner_check::req;

inline constexpr float kSheetWidth = 440;
inline constexpr float kLabelColumn = 148;
inline constexpr float kAccountsHeight = 220;
inline constexpr float kVariablesHeight = 200;
inline constexpr ImU32 kBlue = kit::rgb(0x0066D6);
inline constexpr std::string_view kCancelled = "The owner check is cancelled.";

using owner_check::counted;

bool button(std::string_view label, ButtonRole role) {
  return kit::button_named(std::nullopt, label, std::nullopt, role, 0, ButtonSize::Regular).clicked;
}

// A wrapped line the accessibility list reads too.
void shown(const kit::Styled& styled) { kit::describe(kit::label_wrapped(styled), kit::Role::Label, styled.str); }
void small_note(std::string_view text, ImU32 colour) { shown(kit::text(text, Type::Caption).color(colour)); }

// The site the item's details name, for a copied secret; none when they cannot be read.
std::optional<std::string> copied_site(AppHost& app, const owner_check::CheckDialog& dialog) {
  const auto item = dialog.request.copied_item();
  if (!item) return std::nullopt;
  auto details = app.session().details(static_cast<std::int64_t>(*item));
  if (!details || details->website.empty()) return std::nullopt;
  std::string shown = page_text(details->website);
  // Text that page_text leaves empty counts as no site, so the sheet never shows a blank heading.
  if (shown.empty()) return std::nullopt;
  return shown;
}

// The passphrase field takes the focus in the first frame the dialog shows, whatever had it
// behind: the owner types at once, and keys that reach a widget behind the dialog are lost.
// Asked before the field is drawn, so that it edits in this very frame. A Return of this
// frame pressed the button that opened the dialog; the field would take it as its own.
void take_focus_first(bool enabled, std::uint64_t dialog) {
  ImGuiStorage* store = ImGui::GetStateStorage();
  const std::string key = fmt::format("owner-check-passphrase-shown-{}", dialog);
  const ImGuiID shown = ImGui::GetID(key.c_str());
  if (store->GetBool(shown, false)) return;
  // Marked before enabled is tested, so the first frame uses up this chance even when no account
  // is chosen yet; later focus is left to keep_focus.
  store->SetBool(shown, true);
  if (!enabled) return;
  kit::consume_key(kit::Key::Enter, kit::no_mods);
  kit::consume_key(kit::Key::KeypadEnter, kit::no_mods);
  kit::request_focus(kit::secret_field_id(owner_check::kPassphraseField));
}

// The passphrase field keeps the focus while no step runs, unless the owner moved it.
// Kept per dialog: where the focus was in an earlier, closed dialog says nothing about
// this one, whose field would otherwise start without the focus.
void keep_focus(const kit::Response& field, bool running, std::uint64_t dialog) {
  ImGuiStorage* store = ImGui::GetStateStorage();
  const std::string key = fmt::format("owner-check-passphrase-had-focus-{}", dialog);
  const ImGuiID seen = ImGui::GetID(key.c_str());
  const bool had = store->GetBool(seen, false);
  const bool has = kit::has_focus(field.id);
  // Stored before the early return, so that the next frame compares against this one even while a
  // step runs.
  store->SetBool(seen, has);
  // In the frame the field loses the focus, had is still true and nothing happens, which leaves
  // another widget time to take it. From the next frame on, the field asks for the focus again
  // only if no widget holds it.
  if (running || has || (had && !has) || kit::focused() != 0) return;
  kit::request_focus(field.id);
}

// What the owner pressed in one frame. account is an index into the accounts of the choice that
// was drawn.
struct Clicks {
  bool submit = false, use_touch_id = false, cancel = false;
  std::optional<std::size_t> account;
};

void header() {
  ImGui::BeginGroup();
  kit::icon_tile_sized(kit::Icon::Lock, kit::colour::accent, 32);
  ImGui::SameLine(0, 10);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 4);
  kit::label(kit::text("Confirm that it is you", Type::Title));
  ImGui::EndGroup();
}

void step_line(CheckStep step) {
  const auto text = owner_check::step_text(step);
  if (!text) return;
  small_note(*text, step == CheckStep::CheckingPassphrase ? kBlue : kit::colour::warning);
}

// Draws the whole sheet but starts and closes nothing: what was pressed goes back to draw. The
// dialog is not const because the passphrase field edits its text in place.
Clicks sheet_content(AppHost& app, owner_check::CheckDialog& dialog, const std::optional<AccountChoice>& choice) {
  Clicks clicks;
  // ready is false while an account still has to be chosen, and running is true during any step.
  // Submitting and Touch ID need both settled; the passphrase field needs only ready.
  const bool ready = dialog.ready();
  const bool running = dialog.step != CheckStep::None;
  const bool enabled = ready && !running;
  // Changes only the wording of the two buttons, not what they do.
  const bool browser = dialog.request.browser_debugging() || dialog.request.allow_once();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
  header();
  kit::space(8);
  if (auto site = copied_site(app, dialog)) {
    shown(kit::text(*site, Type::Heading));
    kit::space(4);
  }
  shown(kit::text(dialog.request.describe(), Type::Body).color(kit::colour::text));
  if (const auto pairs = dialog.request.variables(); !pairs.empty()) {
    kit::space(4);
    variable_list(pairs);
  }
  if (dialog.behind == owner_check::Behind::CommandLine) {
    kit::space(4);
    small_note("The command line asked for this (tovrel). If you did not run a tovrel command just now, click Cancel.",
               kit::colour::warning);
  }
  if (dialog.behind == owner_check::Behind::Browser) {
    kit::space(4);
    small_note(
        "Your browser asked for this (the Tovrel extension). If you did not ask for it in your browser just now, "
        "click Cancel.",
        kit::colour::warning);
  }
  if (choice) {
    kit::space(4);
    clicks.account = account_list(*choice);
  }
  kit::space(10);
  step_line(dialog.step);
  if (dialog.error) small_note(*dialog.error, kit::colour::error);
  if (!ready) small_note("Choose an account to continue.", kBlue);

  const auto note = app.touch_id_note();
  // The field stays enabled while a step runs, as the unlock page's does: a disabled field
  // would hand the keyboard to Cancel, where the owner's retyped passphrase, and its first
  // space, would land. What a running step does not take, the field keeps.
  ImGui::BeginDisabled(!ready);
  kit::section(std::nullopt, note ? std::optional<std::string_view>(*note) : std::nullopt, [&](kit::Section& s) {
    s.row([&] {
      const ImVec2 start = ImGui::GetCursorScreenPos();
      ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + 6));
      kit::label(kit::text("Passphrase", Type::Body));
      // The label was drawn 6 lower to sit level with the text in the field; the cursor goes back
      // to the row's top for the field itself.
      ImGui::SetCursorScreenPos(ImVec2(start.x + kLabelColumn, start.y));
      kit::with_width(kit::available_width(), [&] {
        take_focus_first(enabled, dialog.id);
        // Read before the field is drawn, so that a Return typed in it still counts if drawing the
        // field gives up the focus.
        const bool before = kit::has_focus(kit::secret_field_id(owner_check::kPassphraseField));
        const kit::Response field = kit::secure_input(dialog.passphrase, owner_check::kPassphraseField, "Required");
        keep_focus(field, running, dialog.id);
        // Return is consumed even while a step runs, but then it submits nothing, because enabled
        // is false.
        if (before && kit::consume_key(kit::Key::Enter, kit::no_mods)) clicks.submit = enabled;
      });
    });
  });
  ImGui::EndDisabled();
  kit::space(4);
  kit::sheet_buttons(
      [&] {
        if (!app.has_touch_id_helper()) return;
        ImGui::BeginDisabled(!enabled);
        clicks.use_touch_id = button("Use Touch ID", ButtonRole::Link);
        ImGui::EndDisabled();
      },
      [&] {
        ImGui::BeginDisabled(!enabled);
        // Uses |= because a Return in the field may already have set submit; a plain assignment
        // would lose it.
        clicks.submit |= button(browser ? "Allow" : "Confirm", ButtonRole::Primary);
        ImGui::EndDisabled();
        // Outside the disabled block, so the owner can cancel while a step runs.
        clicks.cancel = button(browser ? "Dismiss" : "Cancel", ButtonRole::Secondary);
      });
  ImGui::PopStyleVar();
  // The order of the test matters: when the sheet is not enabled, take_sheet_enter is not called
  // at all.
  if (enabled && kit::take_sheet_enter()) clicks.submit = true;
  return clicks;
}

void start_after_choice(AppHost& app) {
  // Fetched again instead of passed in, because choosing the account may have changed or closed
  // the dialog.
  const auto* dialog = app.owner_dialog();
  if (!dialog) return;
  if (dialog->behind == owner_check::Behind::Browser) {
    app.start_local_owner(ReuseSource::Browser, dialog->browser_allows_window());
    return;
  }
  // platform_live is asked only for a request from the platform; one from the command line goes on
  // with live false.
  const bool live = dialog->behind == owner_check::Behind::Platform && dialog->platform_live();
  app.start_local_owner(ReuseSource::Platform, live);
}

// The rows of the account choice; the display name reads as the person, the user name as
// the account under it.
template <class Account>
std::vector<AccountEntry> account_entries(const std::vector<Account>& accounts);

}  // namespace

// Compares the names after page_text, as they will be shown. "Work" and "work-1" give "Work
// (work-1)"; equal names appear once, an empty one is left out, and two empty ones give empty
// text.
std::string account_text(std::string_view first_raw, std::string_view second_raw) {
  const std::string first = page_text(first_raw), second = page_text(second_raw);
  if (second.empty() || second == first) return first;
  if (first.empty()) return second;
  return fmt::format("{} ({})", first, second);
}

namespace {
template <class Account>
std::vector<AccountEntry> account_entries(const std::vector<Account>& accounts) {
  std::vector<AccountEntry> out;
  for (const auto& account : accounts) {
    std::string added;
    // Without a date the text stays empty, and account_list then leaves that line out.
    if (account.added_at) added = fmt::format("Added {}", vault::agents::format_utc(static_cast<std::uint64_t>(*account.added_at)));
    out.push_back({page_text(account.title), account_text(account.display_name, account.user_name), std::move(added)});
  }
  return out;
}

// Both sign-in requests offer their accounts the same way; only where the site and the
// asker are named differs.
template <class SignIn>
std::optional<AccountChoice> choice_of(const SignIn& sign_in, const std::string& site,
                                      std::optional<std::string> asked_by) {
  // With one account or none there is nothing to choose, so no list is drawn.
  if (sign_in.accounts.size() < 2) return std::nullopt;
  AccountChoice choice;
  // An index outside the list is dropped: with 2 accounts, 0 and 1 are kept and 2 leaves nothing
  // selected.
  if (sign_in.chosen && *sign_in.chosen < sign_in.accounts.size()) choice.chosen = sign_in.chosen;
  choice.site = site;
  choice.asked_by = std::move(asked_by);
  choice.accounts = account_entries(sign_in.accounts);
  return choice;
}
}  // namespace

std::optional<AccountChoice> AccountChoice::of(const req::PasskeySignIn& sign_in) {
  return choice_of(sign_in, sign_in.site, sign_in.asked_by);
}

std::optional<AccountChoice> AccountChoice::of(const req::BrowserPasskeyGet& sign_in) {
  return choice_of(sign_in, sign_in.rp_id, sign_in.origin);
}

// Returns the row clicked in this frame and leaves choice.chosen as it is; draw passes the index
// on to the app.
std::optional<std::size_t> account_list(const AccountChoice& choice) {
  std::optional<std::size_t> clicked;
  kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
    s.labeled("Site", kit::text(page_text(choice.site), Type::Body).monospace());
    s.labeled("Asked by", kit::text(choice.asked_by ? page_text(*choice.asked_by) : "the macOS passkey sheet", Type::Body));
  });
  kit::label(kit::text(counted(choice.accounts.size(), "account", "accounts"), Type::Heading));
  // Allows 56 for each account up to the limit: 3 accounts take 168, while 4 would need 224 and
  // get 220, so the rest is reached by scrolling.
  const float height = std::min(kAccountsHeight, 56.0f * static_cast<float>(choice.accounts.size()));
  ImGui::BeginChild("owner-check-accounts", ImVec2(0, height), false);
  kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
    for (std::size_t i = 0; i < choice.accounts.size(); ++i) {
      const auto& entry = choice.accounts[i];
      if (i > 0) s.separator();
      const std::string access = fmt::format("Use the account {} of the login {} {}", entry.account, entry.title, entry.added);
      const auto row = s.clickable_row(access, [&] {
        kit::label(kit::text(entry.title, Type::Body));
        if (!entry.account.empty()) kit::label(kit::text(entry.account, Type::Caption).color(kit::colour::secondary));
        if (!entry.added.empty()) kit::label(kit::text(entry.added, Type::Caption).color(kit::colour::secondary));
        // An empty chosen compares unequal to every index, so no row is tagged then.
        if (choice.chosen == i) kit::tag("Selected", kit::Tone::Info);
      });
      if (row.clicked) clicked = i;
    }
  });
  // ImGui requires EndChild after BeginChild whatever that returned, so its result is not tested.
  ImGui::EndChild();
  return clicked;
}

void variable_list(const std::vector<owner_check::VariableBinding>& pairs) {
  kit::label(kit::text(counted(pairs.size(), "variable", "variables"), Type::Heading));
  // 5 variables take 180; 6 would need 216 and are held to 200, with the list scrolling.
  const float height = std::min(kVariablesHeight, 36.0f * static_cast<float>(pairs.size()));
  ImGui::BeginChild("owner-check-variables", ImVec2(0, height), false);
  kit::section(std::nullopt, std::nullopt, [&](kit::Section& s) {
    for (const auto& pair : pairs) s.labeled(page_text(pair.name), kit::text(page_text(pair.value), Type::Body).monospace());
  });
  ImGui::EndChild();
}

void draw(AppHost& app) {
  auto* dialog = app.owner_dialog();
  if (!dialog) return;
  std::optional<AccountChoice> choice;
  if (const auto* sign_in = dialog->request.get<req::PasskeySignIn>()) choice = AccountChoice::of(*sign_in);
  if (const auto* sign_in = dialog->request.get<req::BrowserPasskeyGet>()) choice = AccountChoice::of(*sign_in);
  Clicks clicks;
  const bool escaped = kit::sheet("owner-check", kSheetWidth, [&] { clicks = sheet_content(app, *dialog, choice); });
  // Acting after drawing: the dialog may go away here.
  const bool running = dialog->step != CheckStep::None;
  const bool ready = dialog->ready();
  // Escape is ignored while a step runs, but the Cancel button works at any time.
  if (clicks.cancel || (escaped && !running)) {
    app.close_owner_check();
    app.set_note(kCancelled);
    return;
  }
  // An account pick wins over a submit of the same frame, which is dropped.
  if (clicks.account) {
    app.choose_passkey(*clicks.account);
    start_after_choice(app);
    return;
  }
  if (dialog->request.browser_debugging()) {
    if (!clicks.submit || !ready) return;
    // A typed passphrase is checked as such; with an empty field, the same button starts the local
    // owner check instead.
    if (!kit::secret_field_text(dialog->passphrase).empty()) {
      app.start_passphrase_check();
    } else {
      app.start_local_owner(ReuseSource::BrowserTrust, true);
    }
    return;
  }
  if (clicks.use_touch_id && ready) {
    app.start_owner_check(broker::approvals::owner_auth::OwnerCheck::touch_id());
  } else if (clicks.submit && ready) {
    app.start_passphrase_check();
  }
}

// Draws nothing unless the open dialog is about browser debugging. Allow starts the same local
// check that the sheet starts for an empty passphrase, and it is disabled while the dialog is
// busy.
void browser_question(AppHost& app) {
  const auto* dialog = app.owner_dialog();
  if (!dialog || !dialog->request.is<req::BrowserDebugging>()) return;
  const bool busy = dialog->busy();
  kit::label(kit::text("Browser debugging permission", Type::Emphasis));
  kit::paragraph(dialog->request.describe(), Type::Body, kit::colour::text);
  // Both clicks are only noted here and acted on at the end, because closing may remove the dialog
  // while its error is still to be drawn.
  bool allow = false, dismiss = false;
  ImGui::BeginDisabled(busy);
  allow = button("Allow", ButtonRole::Primary);
  ImGui::EndDisabled();
  ImGui::SameLine();
  dismiss = button("Dismiss", ButtonRole::Secondary);
  if (busy) small_note("Complete the owner check in Tovrel.", kit::colour::secondary);
  if (dialog->error) small_note(*dialog->error, kit::colour::error);
  if (dismiss) {
    app.close_owner_check();
  } else if (allow) {
    app.start_local_owner(ReuseSource::BrowserTrust, true);
  }
}

}  // namespace tovrel::desktop::ui::owner_check_view
