/*
 * Draws the page that joins a vault through the relay and the sheet that turns relay sync on for a
 * vault already here. Each frame starts with relay_fill_fields and relay_join_step on the host,
 * then draws from the host's state. Typed text lives in the host or the start page, so it outlasts
 * the frame. Clicks and Return presses are gathered in local flags while drawing and handed to the
 * host after the last widget, so a page is not changed halfway through its own drawing.
 */
#include "desktop/ui/sync/relay/relay_screens.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/sync_worker/relay_work.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/settings_rows/settings_rows.hpp"

namespace tovrel::desktop::ui::sync::relay {
namespace {

namespace rows = settings::rows;
using kit::ButtonRole;
using kit::Type;

constexpr ImU32 kBlue = kit::rgb(0x0066D6);
constexpr ImU32 kRed = kit::rgb(0xC81E1E);

// A disabled button is drawn at 45% opacity and its click is thrown away, so the result is false
// and callers need no check of their own on the enabled state.
bool button(std::string_view label, ButtonRole role, bool enabled = true) {
  if (!enabled) {
    kit::with_alpha_scope(0.45f, [&] { (void)kit::button_named(std::nullopt, label, std::nullopt, role, 0, kit::ButtonSize::Regular); });
    return false;
  }
  return kit::button_named(std::nullopt, label, std::nullopt, role, 0, kit::ButtonSize::Regular).clicked;
}

// Return pressed in the focused field `r`, on the start page (not a sheet's Return).
bool return_in(const kit::Response& r) {
  // Focus is tested first, so a Return press meant for something else is not consumed here. The
  // keypad key is tried only when the main one was not pressed.
  return r.has_focus && (kit::consume_key(kit::Key::Enter, kit::no_mods) ||
                         kit::consume_key(kit::Key::KeypadEnter, kit::no_mods));
}

// The rows of the link and this Mac's name; true when Return was pressed in the link.
bool link_fields(RelayHost& host, bool* focus_first) {
  bool entered = false;
  rows::section(std::nullopt, std::nullopt, [&](rows::Group& g) {
    g.field("Link", [&] {
      kit::Response r = kit::secure_input(host.joining().link, "sync-relay-link", "https://");
      // A null focus_first leaves the keyboard focus alone; otherwise the link field claims it
      // through the caller's flag.
      if (focus_first) kit::claim_start_focus(*focus_first, r);
      entered = return_in(r);
      return r;
    });
    g.field("Name of this Mac",
            [&] { return kit::text_input(host.relay_device_name(), "sync-relay-device", "MacBook Pro"); });
  });
  return entered;
}

// Draws nothing while the host holds no notice. The caller picks the look: the join page uses the
// secondary colour, the setup sheet red.
void notice(RelayHost& host, ImU32 colour, Type type) {
  if (const auto& text = host.relay_notice()) kit::described_paragraph(*text, type, colour);
}

}  // namespace

// What view.text holds depends on the kind: the words to compare for Words, and the vault's name
// for Downloading, Ready and Opening. Sending does not read it.
void join_progress(const JoinView& view) {
  switch (view.kind) {
    case JoinView::Kind::Sending:
      kit::paragraph("Tovrel sends the link to the relay\u2026", Type::Caption, kBlue);
      return;
    case JoinView::Kind::Words:
      kit::paragraph("Waiting for the other Mac\u2026 Both Macs show:", Type::Body, kit::colour::text);
      kit::word_chips(view.text);
      kit::described_paragraph(view.text, Type::Caption, kit::colour::secondary);
      kit::paragraph("Confirm on the other Mac if it shows the same words.", Type::Caption, kit::colour::secondary);
      return;
    case JoinView::Kind::Downloading:
      kit::paragraph(fmt::format("The other Mac confirmed this Mac. Tovrel downloads \u201c{}\u201d from the relay\u2026",
                                 view.text),
                     Type::Caption, kBlue);
      return;
    case JoinView::Kind::Ready:
      kit::described_paragraph(fmt::format("\u201c{}\u201d is on this Mac, still encrypted.", view.text), Type::Caption,
                               kit::colour::text);
      return;
    case JoinView::Kind::Opening:
      kit::paragraph(fmt::format("Tovrel opens \u201c{}\u201d with the passphrase\u2026", view.text), Type::Caption, kBlue);
      return;
  }
}

void open_screen(AppHost& app) {
  RelayHost& host = app.relay_host();
  host.relay_fill_fields();
  host.relay_join_step();
  // The view is taken once, after the join step, and decides both the fields and the buttons
  // below. Reading it again in between could pair the fields of one state with the buttons of
  // another.
  const auto view = join_view(host.joining().join, std::nullopt);
  kit::paragraph(
      "On the Mac that has the vault, open Settings > Vault > Sync, select \u201cAdd a device\u2026\u201d, and copy the "
      "link. Paste it here. Both Macs then show the same words.",
      Type::Callout, kit::colour::secondary);
  kit::space(14);
  bool connect = false, use = false, cancel = false;
  if (!view) {
    connect = link_fields(host, &app.start().focus_first_field);
    // This function keeps nothing between frames, so the open state of the disclosure lives in the
    // kit's memory under its id. It starts closed, and a click stores the new value, which the
    // test below already uses in this frame.
    bool details = kit::memory_get<bool>(kit::id_of("sync-relay-details")).value_or(false);
    if (kit::disclosure(details, "Relay address").clicked) kit::memory_set(kit::id_of("sync-relay-details"), details);
    if (details) {
      rows::section(std::nullopt, std::string_view("Only for a link without an address, or another relay."),
                    [&](rows::Group& g) {
                      g.field("Relay address", [&] {
                        // The setup sheet edits the same relay_address under another widget id, so
                        // an address typed in one place is also the one the other shows.
                        return kit::text_input(host.relay_address(), "sync-relay-open-url", kDefaultRelayAddress);
                      });
                    });
    }
  } else if (view->kind == JoinView::Kind::Ready) {
    join_progress(*view);
    kit::space(10);
    rows::section(std::nullopt,
                  std::string_view("Use the passphrase of the vault on the other Mac. Tovrel keeps a local copy on "
                                   "this Mac."),
                  [&](rows::Group& g) {
                    g.field("Vault passphrase", [&] {
                      // The passphrase and the name go into the start page's own fields.
                      // relay_open_vault takes no arguments, so both have to be in the app's state
                      // before it is called.
                      kit::Response r =
                          kit::secure_input(app.start().passphrase_input, "vault-passphrase", "Vault passphrase");
                      kit::claim_start_focus(host.joining().focus, r);
                      use = return_in(r);
                      return r;
                    });
                    g.field("Name on this Mac",
                            [&] { return kit::text_input(app.start().vault_name_input, "vault-relay-name", "Name"); });
                  });
  } else {
    join_progress(*view);
  }
  notice(host, kit::colour::secondary, Type::Callout);
  kit::space(8);
  if (!view) {
    // The |= keeps a Return press already recorded by the link field; a plain assignment would
    // overwrite it with false whenever the button was not clicked.
    connect |= kit::wide_button("Connect", ButtonRole::Primary, kit::available_width()).clicked;
  } else if (view->kind == JoinView::Kind::Ready) {
    use |= kit::wide_button("Use this vault", ButtonRole::Primary, kit::available_width()).clicked;
    cancel = button("Cancel", ButtonRole::Link);
  } else if (view->kind != JoinView::Kind::Opening) {
    // Sending, Words and Downloading can be cancelled here, while Opening shows no button at all.
    cancel = button("Cancel", ButtonRole::Link);
  }
  if (connect) host.relay_join_request(std::nullopt);
  if (use) host.relay_open_vault();
  if (cancel) {
    host.relay_join_cancel();
    // Cancelling ends the join, so the link fields come back; raising the flag lets the link field
    // claim the focus again.
    app.start().focus_first_field = true;
  }
}

void open_relay_setup(AppHost& app, const std::string& vault_id) {
  open_sheet(app, sheets::RelaySetup{vault_id});
  // setup_sheet repeats this call on every frame, so it must leave text the user has already typed
  // as it is.
  app.relay_host().relay_fill_fields();
}

void setup_sheet(AppHost& app, const std::string& vault_id) {
  RelayHost& host = app.relay_host();
  host.relay_fill_fields();
  host.relay_join_step();
  const bool busy = host.relay_turning_on(vault_id);
  // The id stands in for the name when the vault is not among the rows: a row with id "a1" and
  // name "Home" gives "Home", and without that row the title shows "a1".
  std::string name = vault_id;
  for (const auto& row : app.vault_rows()) {
    if (row.id == vault_id) name = row.name;
  }
  bool turn_on = false, cancel = false;
  const bool escaped = kit::sheet("sync-relay-setup", 520, [&] {
    kit::sheet_title(fmt::format("Sync \u201c{}\u201d through the Tovrel relay", name),
                     std::string_view("The relay keeps one encrypted copy of this vault and passes the changes of "
                                      "each Mac to the others within seconds. It never gets the passphrase, so it "
                                      "cannot open the vault. Agents, their exceptions, your answers, and the "
                                      "activity stay on each Mac."));
    rows::section(std::nullopt,
                  std::string_view("The operator of the relay gives you a team code. It works once. Tovrel makes a "
                                   "key for this Mac and keeps it in the vault."),
                  [&](rows::Group& g) {
                    g.field("Relay address", [&] {
                      return kit::text_input(host.relay_address(), "sync-relay-url", kDefaultRelayAddress);
                    });
                    g.field("Team code", [&] {
                      kit::Response r = kit::secure_input(host.relay_team_code(), "sync-relay-team-code",
                                                          "tovrel_tcd_\u2026");
                      kit::claim_first_field(r);
                      return r;
                    });
                    g.field("Name of this Mac",
                            [&] { return kit::text_input(host.relay_device_name(), "sync-relay-device", "MacBook Pro"); });
                  });
    if (busy) kit::paragraph("Tovrel turns relay sync on and uploads the vault\u2026", Type::Caption, kBlue);
    notice(host, kRed, Type::Caption);
    kit::space(4);
    kit::sheet_buttons([&] { cancel = button("Cancel", ButtonRole::Secondary); },
                       [&] { turn_on = button("Turn on", ButtonRole::Primary, !busy); });
  });
  // While the vault is being turned on, neither the button nor the save key starts a second
  // request. Cancel stays enabled.
  if (!busy && save_pressed(app)) turn_on = true;
  if (turn_on && !busy) {
    // The code is taken out of the host and the widget's text is forgotten before the request
    // starts. The id must match the one given to secure_input above. After an error the code has
    // to be typed again.
    SecretText code = take_secret(host.relay_team_code());
    forget_secret_field("sync-relay-team-code");
    const std::string address(text::trim_white_space(host.relay_address()));
    auto error = host.relay_enable_new(vault_id, address, std::move(code), host.relay_device_name());
    if (error) app.set_err(*error);
    // The sheet stays open after an error and after a good start alike; in the second case
    // relay_turning_on drives the progress line in later frames.
    return;
  }
  // Cancel and the kit's dismissal share one path: the host is told and drops its secrets before
  // the sheet goes away.
  if (cancel || escaped) {
    host.relay_sheet_closed();
    host.sync_forget_secrets();
    close_sheet(app);
  }
}

}  // namespace tovrel::desktop::ui::sync::relay
