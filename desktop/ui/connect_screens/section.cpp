// The Tovrel Connect entry of Settings: the state boxes, the signed-in account with its
// family or team and its devices, and the entry for a Mac without an account. Controls
// write one action per frame, carried out after drawing.
#include <imgui.h>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/connect_screens/colours.hpp"
#include "desktop/ui/connect_screens/list_rows.hpp"
#include "desktop/ui/connect_screens/live.hpp"
#include "desktop/ui/connect_screens/sharing_ui.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/settings_rows/settings_rows.hpp"

namespace tovrel::desktop::ui::connect {
namespace {

using kit::Type;
using K = AccountAction::Kind;
namespace rows = settings::rows;

// Running work or a pending join brings no input of its own, so the window asks for a frame four
// times a second to pick up the result.
constexpr auto kBusyRepaint = std::chrono::milliseconds(250);
constexpr auto kCountdownRepaint = std::chrono::seconds(1);

bool small(std::string_view label, kit::ButtonRole role = kit::ButtonRole::Secondary) {
  return kit::button_named(std::nullopt, label, std::nullopt, role, 0, kit::ButtonSize::Small).clicked;
}

// A separator, then the title and its grey note on the left and the button on the right.
void status_row(rows::Group& g, std::string_view title, std::string_view note, std::string_view button, bool enabled,
                std::optional<AccountAction>& slot, AccountAction action) {
  g.separator();
  g.line_note(title, std::nullopt, kit::text(note, Type::Callout).color(colours::grey), [&] {
    if (!enabled) ImGui::BeginDisabled();
    // The enabled test repeats what BeginDisabled does for the mouse, so a disabled row cannot
    // write an action even if the button reports a click.
    if (small(button) && enabled) slot = action;
    if (!enabled) ImGui::EndDisabled();
  });
}

void name_rows(rows::Group& g, const std::optional<std::string>& account_name, std::string_view device) {
  if (account_name) g.labeled("Name", kit::text(*account_name, Type::Body).color(colours::grey));
  g.labeled("This computer", kit::text(device, Type::Body).color(colours::grey));
}

// The three ways into an account, create, join and recover, write the slot and start nothing here.
// section carries the choice out once the frame is drawn.
void not_on_connect(std::optional<AccountAction>& slot) {
  rows::group_label("Tovrel Connect");
  rows::group_box([&](rows::Group& g) {
    g.row([] {
      kit::label(kit::text("Not on Connect", Type::Body).color(colours::dark));
      kit::paragraph("Tovrel Connect is the hosted service of the Tovrel project: it reaches your devices without "
                     "Tailscale and keeps the encrypted copy of your vaults always online.",
                     Type::Callout, colours::dark);
    });
    g.tone_icon_row("Everything Connect does also runs on your own hardware, free.", kit::Tone::Info);
    g.row([&] {
      if (small("Create a Connect Account\u2026", kit::ButtonRole::Primary)) slot = AccountAction{K::StartCreate};
      ImGui::SameLine();
      if (small("Add This Computer to an Account\u2026")) slot = AccountAction{K::StartJoinCode};
    });
  });
  rows::footnote("No password and no email: the key of this computer, in the Secret Service, signs in.");
  rows::group(std::nullopt, [&](rows::Group& g) {
    g.row([&] {
      const auto picked = rows::text_buttons(
          kit::text("Lost every device of your account? Recover it with its account ID and recovery code.",
                    Type::Callout)
              .color(colours::grey),
          {{"Recover an Account\u2026", kit::ButtonRole::Link}});
      if (picked) slot = AccountAction{K::StartRecover};
    });
  });
}

// The action slot is shared by the rows here and by group_section, devices_group and
// add_device_line. A later write in the same frame replaces an earlier one, so a frame yields at
// most one action. The rows for the recovery code and for deletion are held back while v.locked is
// set.
void account_section(const ConnectView& v, const Account& a, std::optional<AccountAction>& slot) {
  rows::group("Tovrel Connect", [&](rows::Group& g) {
    if (a.recovery_notice) {
      g.row([&] {
        const auto picked = rows::text_buttons(kit::text(recovered_line(*a.recovery_notice), Type::Callout).color(colours::dark),
                                               {{"OK", kit::ButtonRole::Link}});
        if (picked) slot = AccountAction{K::DismissRecoveryNotice};
      });
    }
    g.labeled("Name", kit::text(a.name, Type::Body).color(colours::grey));
    if (a.email) g.labeled("Email", kit::text(*a.email, Type::Body).color(colours::grey));
    g.line("Account ID", kit::text(a.account_id, Type::Plain).color(colours::grey), [&] {
      if (kit::button_named(std::nullopt, "Copy", std::string_view("Copy the account ID"), kit::ButtonRole::Link, 0,
                            kit::ButtonSize::Small)
              .clicked)
        slot = AccountAction{K::CopyAccountId};
    });
    if (a.group && a.group->state == "pending")
      g.tone_icon_row(fmt::format("Waiting for {} to confirm you.", a.group->organizer), kit::Tone::Neutral);
  });
  if (v.locked) rows::footnote(std::string(kUnlockFirst));
  if (a.group) group_section(*a.group, a.account_id, v.busy, slot);
  counted_label("Devices", fmt::format("{}", a.devices.size()));
  if (a.list_nearly_full)
    rows::footnote("The device list of this account is nearly full. A few more devices can be added; removing a device "
                   "always works. When the list is full, a recovery of the account starts a new one.");
  devices_group(a.devices, v.now, v.busy, slot);
  // An unverified list also turns off the New Recovery Code button below, while the devices are
  // still drawn above.
  if (!a.list_verified) {
    kit::space(6);
    kit::tone_note_icon("Tovrel could not verify the device list from Connect. Nothing was changed.", kit::Tone::Warn,
                        Type::Callout);
  }
  kit::space(12);
  add_device_line(v.busy, slot);
  // a.group is set for a pending member too, so someone who waits for confirmation is not offered
  // a second join.
  if (!a.group) {
    rows::group("Family or Team", [&](rows::Group& g) {
      status_row(g, "Join a Family or Team", "Paste the invite link that the organizer sent you.", "Join\u2026", true,
                 slot, AccountAction{K::StartJoinGroup});
    });
  }
  rows::group("Recovery Code", [&](rows::Group& g) {
    if (a.recovery_unseen)
      g.tone_icon_row("This account has no recovery code that you have seen. Make a new one now.", kit::Tone::Warn);
    // The change notice carries its text in first. Its OK button needs an unlocked vault, and so
    // stays grey until then.
    if (a.recovery_change) {
      g.tone_icon_row(a.recovery_change->first, kit::Tone::Warn);
      status_row(g, "Changed on another device", "", "OK", !v.locked, slot, AccountAction{K::SeenRecoveryChange});
    }
    // Two conditions must hold: the vault is unlocked and the device list was verified. With
    // either missing the row stays visible but its button writes nothing.
    status_row(g, "Recovery Code", "Make a new code if you cannot find the one you saved. The old code stops working.",
               "New Recovery Code\u2026", !v.locked && a.list_verified, slot, AccountAction{K::NewRecoveryCode});
  });
  kit::space(6);
  rows::group(std::nullopt, [&](rows::Group& g) {
    // Locked, the label is drawn pale as a plain row without a click area, so AskDelete cannot
    // come from it.
    if (!v.locked) {
      if (g.clickable_row("Delete Account\u2026",
                          [] { kit::label(kit::text("Delete Account\u2026", Type::Body).color(colours::red)); })
              .clicked)
        slot = AccountAction{K::AskDelete};
    } else {
      g.separator();
      g.row([] { kit::label(kit::text("Delete Account\u2026", Type::Body).color(colours::pale)); });
    }
  });
}

// std::visit picks the drawing by the type of the state. The last branch takes what the others do
// not name and hands it to account_section, which needs an Account, so a new state type needs a
// branch of its own before it.
void draw_shown(const ConnectView& v, std::optional<AccountAction>& slot) {
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Shown::NotOnConnect>) {
          not_on_connect(slot);
        } else if constexpr (std::is_same_v<S, Shown::SignedOut>) {
          rows::group("Tovrel Connect", [&](rows::Group& g) {
            name_rows(g, s.account_name, s.device_name);
            status_row(g, "Signed out", "Tovrel reads the Connect key of this computer from the Secret Service.",
                       "Sign In\u2026", true, slot, AccountAction{K::Retry});
          });
        } else if constexpr (std::is_same_v<S, Shown::Asking>) {
          rows::group("Tovrel Connect", [](rows::Group& g) {
            g.row([] {
              kit::spinner(12);
              ImGui::SameLine();
              kit::label(kit::text("Asking Tovrel Connect\u2026", Type::Body).color(colours::grey));
            });
          });
        } else if constexpr (std::is_same_v<S, Shown::Unreachable>) {
          rows::group("Tovrel Connect", [&](rows::Group& g) {
            name_rows(g, s.account_name, s.device_name);
            status_row(g, "Connect unreachable", s.note, "Try Again", true, slot, AccountAction{K::Retry});
          });
        } else if constexpr (std::is_same_v<S, Shown::Removed>) {
          rows::group("Tovrel Connect", [&](rows::Group& g) {
            name_rows(g, s.account_name, s.device_name);
            status_row(g, "Removed from the account", s.note, "Forget This Computer\u2026", !v.locked, slot,
                       AccountAction{K::AskForget});
          });
        } else if constexpr (std::is_same_v<S, Shown::Rejoin>) {
          rows::group("Tovrel Connect", [&](rows::Group& g) {
            status_row(g, "Join the account again",
                       "This computer must join its Tovrel Connect account again: its account file is from an earlier "
                       "version of Tovrel. Forget the account here, then join it from another device of the account.",
                       "Forget the Account on This Computer\u2026", !v.locked, slot, AccountAction{K::ForgetOldFile});
          });
        } else {
          account_section(v, s, slot);
        }
      },
      v.shown.value);
}

}  // namespace

// Draws the whole entry in one pass: first the running work moves on, then a view is taken, then
// the controls are drawn from it and may fill the slot, and the chosen action is carried out. The
// sharing part and the sheets follow, and see what that action changed.
void section(AppHost& app, const QrPainter& painter) {
  if (!app.account_screen()) return;
  // Both calls come before view, so what they finish shows in this frame and not in the next.
  live::step(app);
  live::resume_join(app);
  const ConnectView v = view(app);
  if (v.message) rows::footnote_colored(*v.message, colours::red);
  std::optional<AccountAction> slot;
  // BeginDisabled and EndDisabled must pair up, so both test the same v.busy; the view is a
  // constant that cannot change between them.
  if (v.busy) ImGui::BeginDisabled();
  draw_shown(v, slot);
  if (v.busy) ImGui::EndDisabled();
  // Acting after drawing keeps the state unchanged while its rows are on the way to the screen.
  // The busy test stops a second action from starting over running work.
  if (slot && !v.busy) act(app, *slot);
  if (std::holds_alternative<Account>(v.shown.value)) share::section(app, painter);
  sheets(app, painter);
}

// Draws the open sheet, carries out its answer, and then tidies and schedules by what is open
// afterwards. The answer may close or replace the sheet, which is why s.sheet is read again below
// instead of being remembered.
void sheets(AppHost& app, const QrPainter& painter) {
  Screen& s = live::screen(app);
  live::Live& l = s.live;
  const std::optional<std::string> message = l.message_line;
  if (s.sheet) {
    if (auto choice = sheet(*s.sheet, !l.idle(), message, app.unix_now(), painter)) choose(app, std::move(*choice));
  }
  // The field's edit state may hold what was typed; it goes with its sheet.
  if (!s.sheet || !s.sheet->is<Sheet::JoinCode>()) kit::forget_secret_field("connect-join-code");
  // The same holds for the typed recovery code. Both tests come after choose, so a field is
  // forgotten in the frame that closes its sheet.
  if (!s.sheet || !s.sheet->is<Sheet::Recover>()) kit::forget_secret_field("connect-recover-code");
  // Running work and pending joins take the shorter pause, even with a countdown sheet open. With
  // neither, nothing is asked for here, and the next frame waits for input or another cause.
  if (!l.idle() || !l.pending_joins.empty()) app.repaint_after(kBusyRepaint);
  else if (s.sheet && (s.sheet->is<Sheet::AddDevice>() || s.sheet->is<Sheet::JoinWaiting>()))
    app.repaint_after(kCountdownRepaint);
}

}  // namespace tovrel::desktop::ui::connect
