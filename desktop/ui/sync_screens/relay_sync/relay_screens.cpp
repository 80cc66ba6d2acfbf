/*
 * Draws two screens around one join: the setup sheet of a listed vault and the open screen that
 * brings a vault to this computer. In each frame they let the host fill the fields and take the
 * next join step, and only then build the JoinView, which decides between input rows and join
 * progress. Clicks and Return are gathered in local flags while the widgets are drawn and acted on
 * afterwards, so the view stays the same for the whole frame. Typed text, the chosen mode and the
 * join outlive a frame in the host, the app or the kit's memory.
 */
#include "desktop/ui/sync_screens/relay_sync/relay_screens.hpp"

#include <imgui.h>

#include <array>
#include <span>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/sync_worker/relay_work.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/settings_rows/settings_rows.hpp"
#include "desktop/ui/sync_screens/relay_sync/job_words.hpp"
#include "desktop/ui/sync_screens/screens_host.hpp"
#include "sync/relay_http/url.hpp"

namespace tovrel::desktop::ui::sync::relay {
namespace {

namespace rows = settings::rows;
using kit::ButtonRole;
using kit::Type;

constexpr ImU32 kAmber = kit::rgb(0xA65200);

// A disabled button is still drawn, faded, but its response is dropped, so callers can treat the
// result as a click without testing `enabled` again.
bool button(std::string_view label, ButtonRole role, bool enabled = true) {
  if (!enabled) {
    kit::with_alpha_scope(0.45f, [&] { (void)kit::button_named(std::nullopt, label, std::nullopt, role, 0, kit::ButtonSize::Regular); });
    return false;
  }
  return kit::button_named(std::nullopt, label, std::nullopt, role, 0, kit::ButtonSize::Regular).clicked;
}

// Return pressed in the focused field `r`, taken before a sheet would see it as its own.
bool return_in(const kit::Response& r) {
  // Focus is tested first, so a Return meant for another field is not consumed here. Consuming it
  // keeps the same key press from also counting as the sheet's own Return later in the frame.
  return r.has_focus && (kit::consume_key(kit::Key::Enter, kit::no_mods) ||
                         kit::consume_key(kit::Key::KeypadEnter, kit::no_mods));
}

// A masked field for a pasted link, long enough for a link of the longest form.
kit::Response link_input(SecretBytes& buffer, std::string_view name) {
  kit::presize(buffer, kLinkFieldBytes);
  return kit::secure_input(buffer, name, "https://");
}

// The rows of the link and this computer's name; true when Return was pressed in the link.
bool link_fields(RelayHost& host, bool* focus_first) {
  // The row callback has to return the field's response, so the Return press leaves through this
  // captured flag instead.
  bool entered = false;
  rows::section(std::nullopt, std::nullopt, [&](rows::Group& g) {
    g.field("Link", [&] {
      kit::Response r = link_input(host.joining().link, "sync-relay-link");
      // `focus_first` may be null, and then the link field does not ask for the focus.
      if (focus_first) kit::claim_start_focus(*focus_first, r);
      entered = return_in(r);
      return r;
    });
    g.field("Name of this computer",
            [&] { return kit::text_input(host.relay_device_name(), "sync-relay-device", "Work laptop"); });
  });
  return entered;
}

// Draws nothing while the host has no notice. The caller picks the colour: red in the setup sheet,
// secondary on the open screen.
void notice(RelayHost& host, ImU32 colour, Type type) {
  if (const auto& text = host.relay_notice()) kit::described_paragraph(*text, type, colour);
}

}  // namespace

// Both values are typed straight into the app's start fields. The caller then calls
// relay_open_vault, which takes no arguments, so nothing is handed over here except the Return
// press.
bool ready_fields(AppHost& app) {
  RelayHost& host = app.relay_host();
  bool entered = false;
  rows::section(std::nullopt,
                std::string_view("Use the passphrase of the vault on the other computer. Tovrel keeps a local copy on "
                                 "this computer."),
                [&](rows::Group& g) {
                  g.field("Vault passphrase", [&] {
                    kit::Response r =
                        kit::secure_input(app.start().passphrase_input, "vault-passphrase", "Vault passphrase");
                    // The flag belongs to the join, not to the start page, so this field can take
                    // the focus when the join reaches this step, long after the page was opened.
                    kit::claim_start_focus(host.joining().focus, r);
                    entered = return_in(r);
                    return r;
                  });
                  g.field("Name on this computer",
                          [&] { return kit::text_input(app.start().vault_name_input, "vault-relay-name", "Name"); });
                });
  return entered;
}

// The meaning of `view.text` depends on the kind: the words to compare in Words, the whole warning
// in Departed and UnverifiedHistory, and the vault's name in Downloading, Ready, Opening and
// OtherPassphrase. Only the two warning kinds draw a control here; the other buttons belong to the
// calling screen.
void join_progress(const JoinView& view) {
  switch (view.kind) {
    case JoinView::Kind::Sending:
      kit::paragraph("Tovrel sends the link to the relay\u2026", Type::Caption, kBlue);
      return;
    case JoinView::Kind::Words:
      kit::paragraph("Waiting for the other computer\u2026 Both computers show:", Type::Body, kit::colour::text);
      kit::word_chips(view.text);
      kit::described_paragraph(view.text, Type::Caption, kit::colour::secondary);
      kit::paragraph("Confirm on the other computer if it shows the same words.", Type::Caption, kit::colour::secondary);
      return;
    case JoinView::Kind::Downloading:
      kit::paragraph(fmt::format("The other computer confirmed this computer. Tovrel downloads \u201c{}\u201d from the relay\u2026",
                                 view.text),
                     Type::Caption, kBlue);
      return;
    case JoinView::Kind::Ready:
      kit::described_paragraph(fmt::format("\u201c{}\u201d is on this computer, still encrypted.", view.text), Type::Caption,
                               kit::colour::text);
      return;
    case JoinView::Kind::Opening:
      kit::paragraph(fmt::format("Tovrel opens \u201c{}\u201d with the passphrase\u2026", view.text), Type::Caption, kBlue);
      return;
    case JoinView::Kind::OtherPassphrase:
      kit::described_paragraph(fmt::format("The other computer confirmed this computer. The relay copy of \u201c{}\u201d uses "
                                           "another passphrase than this vault.",
                                           view.text),
                               Type::Caption, kAmber);
      return;
    case JoinView::Kind::Departed:
    case JoinView::Kind::UnverifiedHistory: {
      kit::tone_note_icon(view.text, kit::Tone::Warn, Type::Caption);
      kit::space(6);
      // The join's next step takes the choice and asks the owner.
      if (kit::button_named(std::nullopt, view.button, std::nullopt, ButtonRole::Secondary, 0, kit::ButtonSize::Regular)
              .clicked) {
        // The choice goes through the kit's memory because this function returns nothing. Both
        // callers run relay_join_step at the start of the next frame, before they build a new
        // view.
        kit::memory_set(kit::id_of(question_choice(view.kind)), true);
      }
      return;
    }
  }
}

// The view is built after the join step, so it shows the state that the step has just reached.
// Without a view the link rows are shown; with one, the progress, plus the passphrase rows once
// the copy is Ready.
void open_screen(AppHost& app) {
  RelayHost& host = app.relay_host();
  host.relay_fill_fields();
  host.relay_join_step();
  // No vault id here: this screen follows a join that brings in a new vault, while the setup sheet
  // asks for the join of its own vault.
  const auto view = join_view(host.joining().join, std::nullopt);
  kit::paragraph(
      "On the computer that has the vault, open Settings > Vault > Sync, select \u201cAdd a device\u2026\u201d, and copy the "
      "link. Paste it here. Both computers then show the same words.",
      Type::Callout, kit::colour::secondary);
  kit::space(14);
  // Set while drawing and acted on at the end of the function, so that a click cannot change the
  // join between the rows and the buttons of one frame.
  bool connect = false, use = false, cancel = false;
  if (!view) {
    connect = link_fields(host, &app.start().focus_first_field);
    // Whether the address row is open is kept in the kit's memory, closed at first. It is written
    // back only on a click, and the local copy already decides what this frame draws.
    bool details = kit::memory_get<bool>(kit::id_of("sync-relay-details")).value_or(false);
    if (kit::disclosure(details, "Relay address").clicked) kit::memory_set(kit::id_of("sync-relay-details"), details);
    if (details) {
      rows::section(std::nullopt, std::string_view("Only for a link without an address, or another relay."),
                    [&](rows::Group& g) {
                      g.field("Relay address", [&] {
                        return kit::text_input(host.relay_address(), "sync-relay-open-url", kDefaultRelayAddress);
                      });
                    });
    }
  } else if (view->kind == JoinView::Kind::Ready) {
    join_progress(*view);
    kit::space(10);
    use = ready_fields(app);
  } else {
    join_progress(*view);
  }
  // A join given up is withdrawn from the relay in the background.
  if (!view && app.relay_busy({}, Job::EndJoin)) kit::paragraph(progress_sentence(Job::EndJoin), Type::Caption, kBlue);
  notice(host, kit::colour::secondary, Type::Callout);
  kit::space(8);
  if (!view) {
    // `|=` keeps a Return that the link field has already reported; a plain assignment would lose
    // it whenever the button itself was not clicked.
    connect |= kit::wide_button("Connect", ButtonRole::Primary, kit::available_width()).clicked;
  } else if (view->kind == JoinView::Kind::Ready) {
    use |= kit::wide_button("Use this vault", ButtonRole::Primary, kit::available_width()).clicked;
    cancel = button("Cancel", ButtonRole::Link);
  } else if (view->kind != JoinView::Kind::Opening) {
    // While the vault is being opened there is no Cancel; every other state of a join has one.
    cancel = button("Cancel", ButtonRole::Link);
  }
  // Null means that the join is not for a vault already on this computer. The setup sheet passes
  // its vault id instead, and the copy is then merged into that vault.
  if (connect) host.relay_join_request(std::nullopt);
  if (use) host.relay_open_vault();
  if (cancel) {
    host.relay_join_cancel();
    // With the join gone the link rows come back, and this flag lets the link field take the focus
    // again.
    app.start().focus_first_field = true;
  }
}

// The sheet is opened first and its fields are filled right after, so they are ready before the
// first frame that draws it. The sheet also repeats the fill in each frame.
void open_relay_setup(AppHost& app, const std::string& vault_id) {
  open_sheet(app, sheets::RelaySetup{vault_id});
  app.relay_host().relay_fill_fields();
}

namespace {

// The modes of the control; Tovrel Connect only while this computer has an account for sync.
constexpr std::array<std::pair<SetupMode, std::string_view>, 4> kModes{{
    {SetupMode::Connect, "Tovrel Connect"},
    {SetupMode::NewCopy, "New relay copy"},
    {SetupMode::Join, "Join from another computer"},
    {SetupMode::Node, "Your own node"},
}};

// The typed address names the default relay: only there may a relay make the team itself.
bool on_default_relay(std::string_view typed) {
  // An empty field counts as the default relay: "  " is trimmed to "", replaced by the default
  // address and accepted. The comparison is on exact text, so the default address with an extra
  // slash at its end counts as another relay and asks for a team code. The result is also false
  // when the default address itself does not parse.
  std::string_view address = text::trim_white_space(typed);
  if (address.empty()) address = kDefaultRelayAddress;
  return address == kDefaultRelayAddress && tovrel::sync::relay_http::RelayUrl::parse(address).has_value();
}

// What the owner asked for in one frame of the setup sheet.
struct SetupClicks {
  bool primary = false;  // "Turn on", "Send link" or "Merge", as the sheet shows it
  bool cancel = false;
};

void address_row(RelayHost& host, rows::Group& g) {
  g.field("Relay address", [&] { return kit::text_input(host.relay_address(), "sync-relay-url", kDefaultRelayAddress); });
}

void device_row(RelayHost& host, rows::Group& g) {
  g.field("Name of this computer", [&] { return kit::text_input(host.relay_device_name(), "sync-relay-device", "Work laptop"); });
}

// A team code is needed on any other relay, and on the default relay only when the switch is on.
// The switch is drawn only for the default relay, because elsewhere it changes nothing: with
// another address the code field shows whether it is on or off. turn_on tests the same two
// conditions, and both places have to agree, or the sheet would ask for a code that is not used.
void new_copy_rows(RelayHost& host) {
  const bool on_default = on_default_relay(host.relay_address());
  const bool needs_code = host.relay_code_switch() || !on_default;
  const std::string_view note =
      needs_code ? "The operator of the relay gives you a team code. It works once. Tovrel makes a key for this computer and "
                   "keeps it in the vault."
                 : "No team code needed. Tovrel makes a key for this computer, keeps it in the vault, and uploads the "
                   "encrypted copy.";
  rows::section(std::nullopt, note, [&](rows::Group& g) {
    address_row(host, g);
    if (on_default) {
      g.line_note("Relay with a team code", std::nullopt,
                  kit::text("For a team code from the operator of the relay.", Type::Caption).color(kit::colour::secondary),
                  [&] { (void)kit::toggle(host.relay_code_switch(), "Relay with a team code"); });
    }
    if (needs_code) {
      g.field("Team code", [&] {
        kit::Response r = kit::secure_input(host.relay_team_code(), "sync-relay-team-code", "tovrel_tcd_\u2026");
        kit::claim_first_field(r);
        return r;
      });
    }
    device_row(host, g);
  });
}

// The join rows; true when Return was pressed in the link.
bool join_rows(RelayHost& host, bool connect_offered) {
  // Only Return in the link field is reported, and setup_sheet treats it as a click on "Send
  // link". `connect_offered` changes the note and nothing else.
  bool entered = false;
  const std::string_view note =
      connect_offered
          ? "For a vault that is on the relay or on Tovrel Connect already. On the computer that syncs it, select \u201cAdd "
            "a device\u2026\u201d and copy the link. Tovrel merges the copy with this vault. A family or team vault "
            "that someone shares with you joins the same way: their computer shows the same words as this one, and you "
            "type the passphrase of the vault."
          : "For a vault that is on the relay already. On the computer that syncs it, select \u201cAdd a device\u2026\u201d "
            "and copy the link. Tovrel merges the relay copy with this vault.";
  rows::section(std::nullopt, note,
                [&](rows::Group& g) {
                  address_row(host, g);
                  g.field("Link", [&] {
                    kit::Response r = link_input(host.joining().link, "sync-relay-link");
                    entered = return_in(r);
                    return r;
                  });
                  device_row(host, g);
                });
  return entered;
}

// There is no address row in this mode: relay_enable_node gets the vault id, the pairing link and
// the device name, but no address.
void node_rows(RelayHost& host) {
  rows::section(std::nullopt,
                std::string_view("Your own node keeps the encrypted copy of this vault on your Linux machine, over your "
                                 "tailnet. On the node, run \u201ctovrel pair\u201d and paste the link that it prints. The "
                                 "link works once, for 10 minutes. Tovrel connects only to the node whose certificate "
                                 "matches the link, makes a key for this computer, and keeps it in the vault."),
                [&](rows::Group& g) {
                  g.field("Pairing link", [&] {
                    kit::Response r = link_input(host.relay_pairing_link(), "sync-relay-pair");
                    kit::claim_first_field(r);
                    return r;
                  });
                  device_row(host, g);
                });
}

// The passphrase step of a joining vault whose relay copy has another passphrase; true when
// Return was pressed in the field.
bool copy_passphrase_rows(RelayHost& host, const std::string& name) {
  // Drawn only while the join is in the OtherPassphrase state. The field id "sync-passphrase" has
  // to match the one that setup_sheet forgets when it takes the typed passphrase.
  bool entered = false;
  rows::section(std::nullopt,
                fmt::format("Type the passphrase of the relay copy. \u201c{}\u201d takes it, as on your other computers, and "
                            "Tovrel merges the copy into it. From then on you unlock \u201c{}\u201d with the passphrase of "
                            "the copy.",
                            name, name),
                [&](rows::Group& g) {
                  g.field("Passphrase of the copy", [&] {
                    kit::Response r = kit::secure_input(host.relay_copy_passphrase(), "sync-passphrase", "Required");
                    kit::claim_start_focus(host.joining().focus, r);
                    entered = return_in(r);
                    return r;
                  });
                });
  return entered;
}

// This mode has text but no fields, since turn_on passes nothing but the vault id for it.
void connect_rows() {
  kit::paragraph("Tovrel Connect keeps the encrypted copy of this vault for your account and passes the changes "
                 "between your devices within seconds. It never gets the passphrase. The account key of this computer "
                 "signs each change; it stays in the Secret Service. Your other devices of the account turn on the "
                 "same way, without a link code, and merge.",
                 Type::Caption, kit::colour::secondary);
  kit::space(8);
}

// Starts the turn-on of the chosen mode; the typed secret leaves its field for the call.
void turn_on(AppHost& app, RelayHost& host, const std::string& vault_id) {
  // A copy, so the name passed to the host does not refer to the host's own editable field during
  // the call.
  const std::string device(host.relay_device_name());
  std::optional<std::string> error;
  if (host.relay_setup_mode() == SetupMode::Connect) {
    error = app.sync_screens().relay_enable_connect(vault_id);
  } else if (host.relay_setup_mode() == SetupMode::Node) {
    // The secret is moved out of its buffer and the widget's state is forgotten before the call
    // starts. The id has to be the one that node_rows gives its field, or another field's state
    // would be forgotten.
    SecretText link = take_secret(host.relay_pairing_link());
    forget_secret_field("sync-relay-pair");
    error = host.relay_enable_node(vault_id, std::move(link), device);
  } else {
    const std::string address(text::trim_white_space(host.relay_address()));
    // This is the opposite of `needs_code` in new_copy_rows, so the codeless call is made exactly
    // when the sheet shows no code field. An empty field becomes the default address here: with
    // the switch off, "" goes out as kDefaultRelayAddress.
    if (!host.relay_code_switch() && on_default_relay(address)) {
      error = host.relay_enable_codeless(vault_id, address.empty() ? kDefaultRelayAddress : address, device);
    } else {
      SecretText code = take_secret(host.relay_team_code());
      forget_secret_field("sync-relay-team-code");
      error = host.relay_enable_new(vault_id, address, std::move(code), device);
    }
  }
  // Only a turn-on that could not start gives a sentence here. Later progress reaches the sheet
  // through relay_turning_on and the notice.
  if (error) app.set_err(*error);
}

}  // namespace

// Decides first whether the sheet still has a purpose, then draws it, and acts on the clicks last.
// The early return comes before kit::sheet, so a frame that closes the sheet draws none of it.
void setup_sheet(AppHost& app, const std::string& vault_id) {
  RelayHost& host = app.relay_host();
  host.relay_fill_fields();
  host.relay_join_step();
  const auto view = join_view(host.joining().join, vault_id);
  const bool busy = host.relay_turning_on(vault_id);
  // The row is copied, so the title and the passphrase rows do not depend on the app's list while
  // the sheet is drawn. It stays empty when the vault has left the list.
  std::optional<VaultRow> row;
  for (const auto& r : app.vault_rows()) {
    if (r.id == vault_id) row = r;
  }
  // Every way of closing goes through these steps, so that a join still running for the sheet ends
  // and the typed secrets are dropped before the sheet goes.
  const auto closed = [&] {
    host.relay_sheet_closed();
    host.sync_forget_secrets();
    close_sheet(app);
  };
  // Relay sync of the vault is on now (or the vault left the list): the sheet has done its part;
  // unless the account's store of the vault was deleted, which this sheet makes again.
  const auto status = app.sync_screens().sync_status_of(vault_id);
  // `account` points into `status`, so `status` has to outlive it. It is null when the vault has
  // no status or its status is not that of an account.
  const auto* account = status ? std::get_if<sync_worker::UiStatus::Account>(&status->value) : nullptr;
  const bool store_deleted = account && account->state.kind == sync_worker::AccountState::Kind::CopyDeleted;
  // With relay sync on, the sheet stays only for a reason: a turn-on still running, a join in
  // progress, or a deleted store. For example, `row->relay` true with no job, no join and no
  // deleted store closes it, while the same row with a join waiting for a passphrase keeps it
  // open.
  if (!row || (row->relay && !store_deleted && !busy && !view)) return closed();
  const bool asks_passphrase = view && view->kind == JoinView::Kind::OtherPassphrase;
  SetupMode& mode = host.relay_setup_mode();
  // Tovrel Connect is offered while this computer has an account that keeps vault copies.
  const bool connect_offered = app.sync_screens().connect_available();
  // The mode outlives the sheet in the host, so Connect may still be chosen after the account has
  // gone. Without this step the sheet would draw the rows of a mode that its control no longer
  // offers.
  if (!connect_offered && mode == SetupMode::Connect) mode = SetupMode::NewCopy;
  std::span<const std::pair<SetupMode, std::string_view>> modes(kModes);
  // Drops the first of the four entries, so SetupMode::Connect has to stay first in kModes.
  if (!connect_offered) modes = modes.subspan(1);
  SetupClicks clicked;
  const bool escaped = kit::sheet("sync-relay-setup", 520, [&] {
    // Has to be matched by the PopStyleVar at the end of this callback, so there must be no early
    // return in between.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
    if (mode == SetupMode::Connect && !view) {
      kit::sheet_title(fmt::format("Sync \u201c{}\u201d through Tovrel Connect", row->name),
                       std::string_view("Your Tovrel Connect account keeps one encrypted copy of this vault. Agents, "
                                        "their exceptions, your answers, and the activity stay on each computer."));
    } else {
      kit::sheet_title(fmt::format("Sync \u201c{}\u201d through the Tovrel relay", row->name),
                       std::string_view("The relay keeps one encrypted copy of this vault and passes the changes of "
                                        "each computer to the others within seconds. It never gets the passphrase, so it "
                                        "cannot open the vault. Agents, their exceptions, your answers, and the "
                                        "activity stay on each computer."));
    }
    if (view) {
      join_progress(*view);
      if (asks_passphrase) {
        kit::space(8);
        // This may already hold true from Return in the field. The button below only ever sets the
        // flag and never clears it, so neither input hides the other.
        clicked.primary = copy_passphrase_rows(host, row->name);
      }
    } else {
      (void)kit::segmented(kit::id_of("sync-relay-mode"), mode, modes);
      kit::space(12);
      switch (mode) {
        case SetupMode::NewCopy: new_copy_rows(host); break;
        case SetupMode::Join: clicked.primary = join_rows(host, connect_offered); break;
        case SetupMode::Node: node_rows(host); break;
        case SetupMode::Connect: connect_rows(); break;
      }
    }
    if (busy) kit::paragraph(progress_sentence(Job::Enable), Type::Caption, kBlue);
    notice(host, kRed, Type::Caption);
    kit::space(4);
    // Stays empty for a join that needs no input from this sheet, such as Sending or Downloading,
    // and then no primary button is drawn.
    std::optional<std::string_view> primary;
    if (!view) primary = mode == SetupMode::Join ? "Send link" : "Turn on";
    else if (asks_passphrase) primary = "Merge";
    kit::sheet_buttons([&] { clicked.cancel = button("Cancel", ButtonRole::Secondary); },
                       [&] {
                         if (primary && button(*primary, ButtonRole::Primary, !busy)) clicked.primary = true;
                       });
    ImGui::PopStyleVar();
  });
  // The shortcut follows the same rule as the primary button: it does nothing while a turn-on runs
  // or when there is no primary action.
  if (!busy && (!view || asks_passphrase) && save_pressed(app)) clicked.primary = true;
  // Return in a field sets the flag even while a turn-on runs, so `busy` is tested again here to
  // keep a second one from starting.
  if (clicked.primary && !busy) {
    if (asks_passphrase) {
      // The passphrase leaves the masked field before the host gets it, and the widget's state is
      // forgotten along with it.
      SecretText typed = take_secret(host.relay_copy_passphrase());
      forget_secret_field("sync-passphrase");
      host.relay_join_passphrase(std::move(typed));
    } else if (!view && mode == SetupMode::Join) {
      host.relay_join_request(vault_id);
    } else if (!view) {
      turn_on(app, host, vault_id);
    }
    // The primary action wins over Cancel or Escape in the same frame. The sheet stays open, and a
    // later frame closes it once relay sync is on.
    return;
  }
  if (clicked.cancel || escaped) closed();
}

}  // namespace tovrel::desktop::ui::sync::relay
