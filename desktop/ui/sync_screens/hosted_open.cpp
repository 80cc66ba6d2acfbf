/*
 * Draws the page on which this computer, as a device of a hosted account, picks one of the
 * account's vaults and opens it. Each frame steps the relay join and then draws one of two things:
 * the progress of a join that exists, or the account part, whose content hosted_account derives
 * from the account screen's saved state, running task and session. The drawing code does not act
 * on its buttons; it records them in one Clicks value. act runs last and turns that value into at
 * most one action on the relay host or the account screens.
 */
#include "desktop/ui/sync_screens/hosted_open.hpp"

#include <imgui.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/connect_screens/live.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sections.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/sync_screens/relay_sync/relay_host.hpp"
#include "desktop/ui/sync_screens/relay_sync/relay_screens.hpp"
#include "desktop/sync_worker/relay_work.hpp"

namespace tovrel::desktop::ui::sync {
namespace {

namespace cn = ::tovrel::desktop::ui::connect;
using cn::cx::session::SessionState;
using kit::ButtonRole;
using kit::Type;
using relay::JoinView;
using tovrel::sync::relay::connect::StoreView;

constexpr std::string_view kSignedOut = "Tovrel Connect is signed out on this computer. Unlock Tovrel and try again.";

// The page's sentences say where the account stands, so the accessibility list reads them.
void grey_described(std::string_view text) { kit::described_paragraph(text, Type::Callout, kit::colour::secondary); }
void red(std::string_view text) { kit::described_paragraph(text, Type::Callout, kit::colour::error); }

void busy_line(std::string_view text) {
  (void)kit::spinner(12);
  ImGui::SameLine();
  kit::label(kit::text(text, Type::Callout).color(kit::colour::secondary));
}

bool plain_button(std::string_view label, ButtonRole role) {
  return kit::button_named(std::nullopt, label, std::nullopt, role, 0, kit::ButtonSize::Regular).clicked;
}

// What the owner asked for in one frame.
struct Clicks {
  // A copy of the row's store, so act does not depend on the list it was drawn from.
  std::optional<StoreView> picked;
  // Comes from the ready fields or from the "Use this vault" button; either one is enough.
  bool use = false;
  bool cancel = false;
  bool add_mac = false;
  bool sign_in = false;
  bool list_again = false;  // "Try Again" or "Check Again"
};

// Drawn instead of the rest of the account part, so its only click is add_mac. The message comes
// last and takes no space when there is none.
void no_account(const HostedAccount::NoAccount& shown, Clicks& clicks) {
  grey_described("This computer is not in a Tovrel Connect account yet. On a device of the account, choose Add a "
       "Device\u2026, then add this computer with the code that it shows.");
  kit::space(14);
  clicks.add_mac = kit::wide_button("Add This Computer to an Account\u2026", ButtonRole::Secondary, kit::available_width())
                       .clicked;
  kit::space(8);
  grey_described("No other device of the account? Make a vault on this computer first, then recover the account in Settings \u203a "
       "Connect.");
  if (shown.message) {
    kit::space(4);
    red(*shown.message);
  }
}

// Reads the stores in layers, and the order of the checks matters: no value means the answer is
// still awaited, a value holding an error means the listing failed, and only then can the list
// itself be tested for being empty. The failed and empty cases both record list_again, which act
// answers by dropping the stores.
void store_list(relay::RelayHost& host, Clicks& clicks) {
  const auto& stores = host.relay_connect_stores();
  if (!stores) {
    busy_line("Tovrel asks Tovrel Connect for your vaults\u2026");
    return;
  }
  if (!*stores) {
    red(relay::sentence(stores->error()));
    kit::space(8);
    clicks.list_again = plain_button("Try Again", ButtonRole::Secondary);
    return;
  }
  if ((*stores)->empty()) {
    grey_described("No vault of your account waits for this computer. On the other computer, open Settings \u203a Vault \u203a Sync and "
         "select Tovrel Connect.");
    kit::space(8);
    clicks.list_again = plain_button("Check Again", ButtonRole::Secondary);
    return;
  }
  kit::section("Vaults in Tovrel Connect", std::nullopt, [&](kit::Section& s) {
    int index = 0;
    for (const auto& store : **stores) {
      s.separator();
      s.row([&] {
        // Every row has a button with the same label, so the row index gives each one its own
        // ImGui id scope.
        ImGui::PushID(index++);
        // In screen points: a SameLine offset inside the card's group counts the group's
        // indent twice and puts the button past the card.
        const ImVec2 at = ImGui::GetCursorScreenPos();
        // Taken before the group starts, while the cursor is still at the row's left edge. With
        // the cursor at x 100 and 400 available, the right edge is 500.
        const float right = at.x + kit::available_width();
        ImGui::BeginGroup();
        kit::label(kit::text(store.name, Type::Body).color(kit::colour::text));
        kit::space(1);
        kit::label(kit::text(store.shared ? "Shared vault" : "Your vault", Type::Callout).color(kit::colour::secondary));
        ImGui::EndGroup();
        const char* label = "Use This Vault\u2026";
        const float width = kit::button_width(label, ButtonRole::Secondary);
        // The item rectangle read here is that of the name group, because EndGroup made it the
        // last item; another item drawn in between would break the placement. With the right edge
        // at 500 and a button 120 wide, the button starts at 380, but a name ending at 390 pushes
        // it to 398 rather than being covered. Vertically, a group 40 high and a frame 20 high put
        // it 10 below the row's top, and a lower group never lifts it above the top.
        ImGui::SetCursorScreenPos(ImVec2(std::max(ImGui::GetItemRectMax().x + 8, right - width),
                                         at.y + std::max(0.0f, (ImGui::GetItemRectSize().y - ImGui::GetFrameHeight()) / 2)));
        if (plain_button(label, ButtonRole::Secondary)) clicks.picked = store;
        ImGui::PopID();
      });
    }
  });
}

// Works on one snapshot of the account state for the whole frame. NoAccount returns before the
// relay host is touched; the other states share the introduction.
void account_part(AppHost& app, Clicks& clicks) {
  const HostedAccount shown = hosted_account(app);
  if (const auto* none = std::get_if<HostedAccount::NoAccount>(&shown.value)) return no_account(*none, clicks);
  grey_described("The vaults that your other computers keep in Tovrel Connect. No link is needed: this computer is a device of your "
       "account. Use the passphrase of the vault.");
  kit::space(14);
  relay::RelayHost& host = app.relay_host();
  // A list belongs to one sign-in: signed out, the next sign-in lists the stores afresh.
  if (!std::holds_alternative<HostedAccount::Open>(shown.value)) host.relay_connect_drop_stores();
  // NoAccount was handled above, so it has no branch here. The chain has no final else: an
  // alternative added to the variant compiles without a branch and draws nothing below the
  // introduction.
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, HostedAccount::OldFile>) {
          grey_described("This computer must join its Tovrel Connect account again: its account file is from an earlier version of "
               "Tovrel. Open a vault, forget the account in Settings \u203a Connect, then join it from another device "
               "of the account.");
        } else if constexpr (std::is_same_v<S, HostedAccount::SigningIn>) {
          busy_line("Tovrel signs in to Tovrel Connect\u2026");
        } else if constexpr (std::is_same_v<S, HostedAccount::SignedOut>) {
          grey_described("Sign in to Tovrel Connect with the key of this computer. Then the vaults of your account show here.");
          if (s.message) red(*s.message);
          kit::space(8);
          clicks.sign_in = plain_button("Sign In\u2026", ButtonRole::Secondary);
        } else if constexpr (std::is_same_v<S, HostedAccount::Removed>) {
          grey_described(s.note);
        } else if constexpr (std::is_same_v<S, HostedAccount::Open>) {
          store_list(host, clicks);
        }
      },
      shown.value);
}

// Handles the first recorded click in this order and ignores the rest. It must run after the
// drawing, since these calls change the join and the stores that the page reads.
void act(AppHost& app, const Clicks& clicks) {
  relay::RelayHost& host = app.relay_host();
  if (clicks.picked) return host.relay_connect_use(*clicks.picked);
  if (clicks.use) return host.relay_open_vault();
  // Cancel ends the join and also drops the list, so the account part does not come back with the
  // stores from before the join.
  if (clicks.cancel) {
    host.relay_join_cancel();
    return host.relay_connect_drop_stores();
  }
  if (clicks.add_mac) return cn::act(app, cn::AccountAction{cn::AccountAction::Kind::StartJoinCode});
  if (clicks.sign_in) return cn::live::start_sign_in(app);
  if (clicks.list_again) host.relay_connect_drop_stores();
}

}  // namespace

// The account screen must exist, as it is dereferenced unchecked; connect_open_screen tests it
// first. The checks go from the outside in: without a saved account the session state is not
// asked, and a running task hides whatever state the session is in.
HostedAccount hosted_account(AppHost& app) {
  cn::Screen& screen = *app.account_screen();
  cn::live::Live& l = screen.live;
  const auto& saved = l.state();
  if (!saved) {
    if (l.session->has_old_account_file()) return {HostedAccount::OldFile{}};
    std::optional<std::string> message;
    // While an account sheet is open, no message is passed on. Otherwise the screens' own message
    // line goes before the one about an unreadable file.
    if (!screen.sheet) message = l.message_line ? l.message_line : l.unreadable_file();
    return {HostedAccount::NoAccount{std::move(message)}};
  }
  // A running task counts as signing in even when the session still reports Closed or Failed.
  if (l.task) return {HostedAccount::SigningIn{}};
  const SessionState state = l.session->state();
  switch (state.kind) {
    case SessionState::Kind::Closed: return {HostedAccount::SignedOut{}};
    case SessionState::Kind::Opening: return {HostedAccount::SigningIn{}};
    case SessionState::Kind::Open: return {HostedAccount::Open{}};
    case SessionState::Kind::Failed: {
      std::optional<std::string> message;
      // A failure of kind SignedOut gives no message, because the SignedOut page already asks for
      // the sign-in. Other errors are shown above the button.
      if (state.error && state.error->kind() != cn::cx::ConnectErrorKind::SignedOut) {
        message = relay::sentence(cn::live::message(*state.error));
      }
      return {HostedAccount::SignedOut{std::move(message)}};
    }
    case SessionState::Kind::Lost:
      return {HostedAccount::Removed{state.error ? cn::live::removed_note(*state.error) : std::string(kSignedOut)}};
  }
  // Each case above returns, so this is reached only for a value outside the named kinds.
  return {HostedAccount::SignedOut{}};
}

// Draws nothing when there is no account screen. Otherwise the join decides the page: a ready one
// shows the passphrase fields, another one only its progress, and without a join the account part
// is shown.
void connect_open_screen(AppHost& app) {
  if (!app.account_screen()) return;
  app.account_screen()->live.start_shown = true;  // start mode signs in while this page shows
  relay::RelayHost& host = app.relay_host();
  // Stepped before the view is taken, so the page shows the join as it stands in this frame.
  host.relay_join_step();
  const auto view = relay::join_view(host.joining().join, std::nullopt);
  Clicks clicks;
  if (view && view->kind == JoinView::Kind::Ready) {
    relay::join_progress(*view);
    kit::space(10);
    clicks.use = relay::ready_fields(app);
  } else if (view) {
    relay::join_progress(*view);
  } else {
    account_part(app, clicks);
  }
  if (const auto& notice = host.relay_notice()) grey_described(*notice);
  kit::space(8);
  if (view && view->kind == JoinView::Kind::Ready) {
    // Uses |= so that a request already made in the ready fields is not lost when the button is
    // not clicked.
    clicks.use |= kit::wide_button("Use this vault", ButtonRole::Primary, kit::available_width()).clicked;
    clicks.cancel = plain_button("Cancel", ButtonRole::Link);
  } else if (view && view->kind != JoinView::Kind::Opening) {
    // An opening join has no Cancel button, and neither has the account part, where no join
    // exists.
    clicks.cancel = plain_button("Cancel", ButtonRole::Link);
  }
  cn::sheets(app, [](std::string_view) {});  // the joining side's sheets show no QR code
  act(app, clicks);
}

}  // namespace tovrel::desktop::ui::sync
