/*
 * Draws the Devices page's sheets for making or joining a questions team and for pairing an
 * approval device, and passes device removal on to its own sheet. overlay() picks the drawing
 * function from the sheet held in the app's devices memory, frame by frame. Clicks are noted while
 * a sheet is drawn and acted on after its body has ended. The sheets share QuestionsUi, which
 * holds the form text, the running tasks and the requests carried over the owner check. Such a
 * request must be stored there before prepare_owner is called.
 */
#include "desktop/ui/devices_page/approval_sheets.hpp"

#include <imgui.h>

#include <mutex>

#include <fmt/format.h>

#include "common/text.hpp"
#include "companion/membership.hpp"
#include "desktop/companion_relay/questions_team.hpp"
#include "desktop/sync_worker/relay_work.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/connect_screens/live.hpp"
#include "desktop/ui/devices_page/approval_moves.hpp"
#include "desktop/ui/devices_page/approval_remove.hpp"
#include "desktop/ui/devices_page/page.hpp"
#include "desktop/ui/devices_page/sheets.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/qr.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/text_colours.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/settings_rows/settings_rows.hpp"
#include "connect/client/client.hpp"
#include "questions/device_link.hpp"
#include "sync/relay_client/join.hpp"
#include "sync/relay_http/url.hpp"
#include "vault/device_records/trusted_device.hpp"

namespace tovrel::desktop::ui::devices::approvals {
namespace {

namespace membership = relay::membership;
using kit::Type;
using settings::rows::Group;

// True only for the frame in which kit reports the click, so callers have to act on it or store it
// at once.
bool pressed(std::string_view label, kit::ButtonRole role) {
  return kit::button_named(std::nullopt, label, label, role, 0, kit::ButtonSize::Regular).clicked;
}

// What the owner pressed in a sheet's last row.
struct RowPress {
  bool cancel = false;
  bool action = false;
};

// A sheet's last row: "Cancel", and the sheet's action, which waits while the sheet is busy.
RowPress cancel_and_action(std::string_view action, bool busy) {
  // Filled in by the button callback below, which captures it by reference. This works because the
  // struct is read only after kit::sheet_buttons has returned.
  RowPress out;
  kit::space(4);
  kit::sheet_buttons([] {}, [&] {
    if (pressed("Cancel", kit::ButtonRole::Secondary)) out.cancel = true;
    ImGui::SameLine();
    // Only the action is disabled. Cancel is drawn before this, so the owner can still leave a
    // sheet whose task is running.
    ImGui::BeginDisabled(busy);
    // pressed() stands first because it also draws the button; with the test for busy in front,
    // the button would vanish while the sheet is busy.
    if (pressed(action, kit::ButtonRole::Primary) && !busy) out.action = true;
    ImGui::EndDisabled();
  });
  return out;
}

// What the vault says about its questions route, read when the vault slot is free.
struct RouteRead {
  // Empty when the vault could not answer, which differs from read_route returning nothing: there,
  // the vault was not read at all.
  std::optional<membership::QuestionsAvailability> availability;
  std::optional<vault::trusted_device::RelayMembership> team;
  std::vector<vault::trusted_device::TrustedDevice> devices;
};

// Takes one snapshot under the vault lock, so callers work on copies after the lock is gone. It
// returns nothing when there is no slot, the slot is busy or the vault is not usable. A single
// failed read leaves just its own field empty.
std::optional<RouteRead> read_route(AppHost& app) {
  const auto& slot = app.session().slot();
  if (!slot) return std::nullopt;
  // The GUI thread must not wait here: a background task may hold the vault for long, and the
  // window would freeze. Callers treat a busy slot as "not known this frame".
  std::unique_lock lock(slot->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  vault::Vault* vault = slot->usable();
  if (!vault) return std::nullopt;
  RouteRead out;
  if (auto a = membership::questions_availability(*vault)) out.availability = std::move(*a);
  // Two tests are needed: m says the read succeeded, *m says the vault has a membership. A vault
  // without a team passes the first and fails the second.
  if (auto m = membership::questions_membership(*vault); m && *m) {
    out.team = std::move(**m);
    out.team->key_pkcs8.clear();  // the page needs the team, never the key
  }
  if (auto d = vault->trusted_devices()) out.devices = std::move(*d);
  return out;
}

// ---- the team sheet ----

void team_sheet(AppHost& app) {
  // The fields write straight into QuestionsUi, so typed text survives from frame to frame. A
  // press is checked below, kept as new_team and handed to the owner check; the team itself is not
  // made here.
  QuestionsUi& q = app.questions_state();
  const auto id = app.current_vault_id();
  const bool busy = q.creating.has_value();
  bool connect = false, cancel = false;
  const bool dismissed = kit::sheet("questions-relay-team", kTeamSheetWidth, [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
    kit::sheet_title("Get approvals on your iPhone",
                     std::string_view("Connect your iPhone to approve requests from this vault on any network. No "
                                      "account or subscription is needed. Your vault keeps syncing as it does now."));
    settings::rows::section(
        std::nullopt,
        std::string_view("Tovrel saves a connection key in this encrypted vault before connecting. Then scan the "
                         "pairing code on your iPhone and compare the safety words. Connecting needs the passphrase."),
        [&](Group& g) {
          (void)g.field("Relay address", [&] {
            return kit::text_input(q.relay_text, "questions-relay-url", ui::sync::relay::kDefaultRelayAddress);
          });
          (void)g.field("Name of this computer",
                        [&] { return kit::text_input(q.device_text, "questions-relay-device", "Work laptop"); });
        });
    if (busy) kit::paragraph("Connecting\u2026", Type::Caption, kBusy);
    if (q.sheet_error) kit::paragraph(*q.sheet_error, Type::Caption, kit::colour::error);
    const RowPress row = cancel_and_action("Connect\u2026", busy);
    cancel = row.cancel;
    connect = row.action;
    ImGui::PopStyleVar();
  });
  // The save shortcut connects too, unless an owner check is already asked for.
  if (!busy && !app.owner_check_running() && save_pressed(app)) connect = true;
  // Leaving wins over connecting when both happen in one frame. It drops the stored form but does
  // not touch q.creating, so a team already being made is not stopped here.
  if (cancel || dismissed) {
    q.new_team.reset();
    app.devices_memory().sheet.reset();
    return;
  }
  if (!connect || !id) return;
  const std::string typed(::tovrel::text::trim_white_space(q.relay_text));
  std::string relay = typed.empty() ? std::string(ui::sync::relay::kDefaultRelayAddress) : typed;
  // Only typed text is parsed; the default address is used as it is. Three spaces, for example,
  // trim to an empty string, so the default is taken and no error can arise.
  if (!typed.empty()) {
    if (auto parsed = tovrel::sync::relay_http::RelayUrl::parse(typed); !parsed) {
      q.sheet_error = fmt::format("{}.", parsed.error().text());
      // The message goes to two places: the sheet keeps it as its caption until a later attempt
      // clears it, and the app gets it as its current error.
      app.set_err(*q.sheet_error);
      return;
    }
  }
  const std::string name_typed(::tovrel::text::trim_white_space(q.device_text));
  const std::string device = name_typed.empty() ? connect::given_computer_name(app) : name_typed;
  std::string vault_name;
  // The name stays empty when no row has the open vault's id.
  for (const auto& row : app.vault_rows()) {
    if (row.id == *id) vault_name = row.name;
  }
  // Cleared only once the input has passed, so an earlier error does not stand beside a running
  // owner check.
  q.sheet_error.reset();
  q.new_team = NewTeam{*id, vault_name, relay, device, {}};  // this sheet takes no team code
  // No team id is passed, since the team does not exist yet; the join sheet passes the one it
  // joins.
  app.prepare_owner(owner_check::req::SendQuestions{relay, std::nullopt}, true);
}

// The six words in a box, large.
void big_words(std::string_view words) {
  // The box has to lie behind the words, but its size is known only after they are laid out. So
  // the words are drawn first on channel 1, then the box on channel 0, and the merge puts channel
  // 0 underneath.
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->ChannelsSplit(2);
  painter->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(start.x + 14, start.y + 6));
  ImGui::BeginGroup();
  kit::label_wrapped(kit::text(words, Type::Title).weighted(600).color(kDark));
  ImGui::EndGroup();
  // Adds the same 14 by 6 margin at the far corner that the text start has at the near one.
  const ImVec2 end(ImGui::GetItemRectMax().x + 14, ImGui::GetItemRectMax().y + 6);
  painter->ChannelsSetCurrent(0);
  // The box is at least 200 wide. Words 100 wide end at 14 + 100 + 14 = 128, so 200 is used; words
  // 250 wide give 278, which is kept.
  painter->AddRectFilled(start, ImVec2(std::max(end.x, start.x + 200), end.y), kit::rgb(0xFAFAFB), 8);
  painter->AddRect(start, ImVec2(std::max(end.x, start.x + 200), end.y), kit::rgb(0xD2D2D8), 8, 0, 0.5f);
  painter->ChannelsMerge();
  // Moves the cursor below the box, and the empty item makes ImGui count that position in the
  // layout. Without it the bottom margin would not be part of the sheet's content.
  ImGui::SetCursorScreenPos(ImVec2(start.x, end.y));
  ImGui::Dummy(ImVec2(0, 0));
}

// ---- the join sheet ----

void join_sheet(AppHost& app, const std::string& team_id) {
  // Runs in two stages. The form takes a link and hands a JoinRequest to the owner check; once
  // q.joining is set for this vault, the same sheet shows the progress and the words instead.
  QuestionsUi& q = app.questions_state();
  const auto id = app.current_vault_id();
  kit::presize(q.link_text, ui::sync::relay::kLinkFieldBytes);
  // A join pending for another vault does not count, so this vault's sheet still shows its form.
  const bool busy = q.joining && id && q.joining->vault_path == *id;
  std::string vault_name;
  for (const auto& row : app.vault_rows()) {
    if (id && row.id == *id) vault_name = row.name;
  }
  bool join = false, cancel = false;
  const bool dismissed = kit::sheet("questions-relay-join", kTeamSheetWidth, [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
    kit::sheet_title(fmt::format("Join the questions of \u201c{}\u201d", vault_name),
                     std::string_view("This vault already sends its questions through a team on the relay, so this computer "
                                      "joins that team. On a computer that has \u201cSend questions through the relay\u201d "
                                      "on, open Settings > Devices, select \u201cAdd an iPhone or a Computer\u2026\u201d, "
                                      "and paste its link here. Joining needs your passphrase here, and a "
                                      "confirmation on the other computer."));
    // Three states follow: the form, then the wait until the relay has given the words, then the
    // words themselves. Empty safety_words is what tells the second from the third.
    if (!busy) {
      settings::rows::section(std::nullopt, std::nullopt, [&](Group& g) {
        (void)g.field("Link", [&] { return kit::secure_input(q.link_text, "questions-relay-link", "Paste the link"); });
        (void)g.field("Name of this computer",
                      [&] { return kit::text_input(q.device_text, "questions-relay-device", "Work laptop"); });
      });
    } else if (q.safety_words.empty()) {
      kit::paragraph("Tovrel sends the link to the relay\u2026", Type::Caption, kBusy);
    } else {
      kit::paragraph("Waiting for the other computer\u2026 Both computers show:", Type::Caption, kBusy);
      big_words(q.safety_words);
      kit::paragraph("Confirm on the other computer only if it shows the same words.", Type::Caption,
                     kit::colour::secondary);
    }
    if (q.sheet_error) kit::paragraph(*q.sheet_error, Type::Caption, kit::colour::error);
    const RowPress row = cancel_and_action("Join\u2026", busy);
    cancel = row.cancel;
    join = row.action;
    ImGui::PopStyleVar();
  });
  if (cancel || dismissed) {
    q.join_request.reset();
    q.safety_words.clear();
    // The exchange empties q.joining before the join is handed over, so the window holds no share
    // of the pending request any more. cancel_join withdraws the request only when its own share
    // is the last one.
    if (auto joining = std::exchange(q.joining, std::nullopt)) cancel_join(std::move(*joining));
    ui::wipe_secret(q.link_text);
    kit::forget_secret_field("questions-relay-link");
    app.devices_memory().sheet.reset();
    return;
  }
  if (!join || busy || !id) return;
  // The link leaves its field at once, whatever follows; its copies are wiped types.
  const SecretText taken(::tovrel::text::trim_white_space(kit::secret_field_text(q.link_text)));
  kit::forget_secret_field("questions-relay-link");  // the field's edit state held the text too
  // Wiped before any check below, so a refused link does not stay in the field and has to be
  // pasted again.
  ui::wipe_secret(q.link_text);
  kit::presize(q.link_text, ui::sync::relay::kLinkFieldBytes);
  const std::string name_typed(::tovrel::text::trim_white_space(q.device_text));
  const std::string device = name_typed.empty() ? connect::given_computer_name(app) : name_typed;
  // Returns nothing, which lets the checks below report and leave in one statement.
  const auto refuse = [&](std::string_view message) {
    q.sheet_error = std::string(message);
    app.set_err(message);
  };
  if (taken.view().empty()) return refuse("Paste the link from a computer that has the questions on.");
  auto target = tovrel::sync::relay::parse_link(taken.view(), ui::sync::relay::kDefaultRelayAddress,
                                                tovrel::connect::client::configured_origin());
  if (!target) return refuse("This is not a device link of the Tovrel relay.");
  // The link must lead to the team this vault already uses. Otherwise this computer would join a
  // team that the vault's questions do not go through.
  if (target->team_id != team_id) {
    return refuse("This link is of another team. Make the link on a computer that has the questions of this vault on.");
  }
  q.sheet_error.reset();
  // The relay comes from the link, not from a field, so the join goes to the address the link
  // names. The link is cloned because the local copy ends with this function.
  q.join_request = JoinRequest{*id, team_id, target->url.origin, taken.clone(), device};
  app.prepare_owner(owner_check::req::SendQuestions{target->url.origin, team_id}, true);
}

// ---- the add-an-approval-device sheet ----

void status_block(const PhonePairing& p) {
  // The lines are independent tests, so a link request and a device task that run together show
  // one line each.
  if (p.link_task) kit::paragraph("Tovrel asks the relay for a link\u2026", Type::Caption, kBusy);
  if (p.confirm_task || p.send_task) kit::paragraph("Tovrel adds the device\u2026", Type::Caption, kBusy);
  if (p.refuse_task) kit::paragraph("Tovrel refuses the device\u2026", Type::Caption, kBusy);
}

// What was clicked in the add sheet during one frame. The fields stay empty or false without a
// click, and add_sheet acts on them after drawing.
struct Clicked {
  std::optional<StepAction> step;
  bool check_again = false;
  std::optional<OlderAnswer> older;
};

// Shows one waiting device and reports Refuse or Confirm; add_sheet carries the answer out. The
// kind is read from the device name: no key in it means a computer, a key with the watch mark a
// watch, and a key alone an iPhone.
Clicked join_body(const PhonePairing& p, const tovrel::sync::relay::devices::PendingLink& candidate) {
  Clicked out;
  const auto split = questions::device_link::split_linked_device_name(candidate.device_name);
  const Kind kind = split.key ? (split.watch ? Kind::Watch : Kind::Iphone) : Kind::Mac;
  kit::sheet_title(fmt::format("{} Wants to Join", split.name),
                   std::string_view(kind == Kind::Mac ? "Confirm only if the computer shows these words."
                                                      : "Confirm only if the iPhone shows these words."));
  kit::space(6);
  // The words the phone shows come from the sealed channel, not from the relay.
  auto words = p.channel ? p.channel->mac_safety(p.team_id, candidate.public_key, candidate.device_name) : std::nullopt;
  big_words(words.value_or(""));
  kit::space(10);
  settings::rows::group_box([&](Group& g) {
    g.labeled("Kind", kit::text(kind_word(kind), Type::Body).color(kit::colour::secondary));
    g.line("Route", std::nullopt, [&] { route_line(p.node_route ? Via::YourMac : Via::Relay); });
  });
  if (kind == Kind::Watch) {
    kit::space(6);
    kit::paragraph("This watch can allow an access request once while it is unlocked on a wrist. It cannot approve "
                   "runs or change access.",
                   Type::Caption, kit::colour::secondary);
  }
  status_block(p);
  kit::space(8);
  // Refuse and Confirm are both locked while a confirm, refuse or send task runs, so a second
  // answer cannot overtake the first.
  const bool busy = p.busy();
  ImGui::BeginDisabled(busy);
  kit::sheet_buttons([&] {
    if (pressed("Refuse", kit::ButtonRole::SecondaryDanger) && !busy) out.step = StepAction::Refuse;
  }, [&] {
    if (pressed("Confirm\u2026", kit::ButtonRole::Primary) && !busy) out.step = StepAction::Confirm;
  });
  ImGui::EndDisabled();
  return out;
}

// The phone that pairs again: the vault's first trusted iPhone, else "your iPhone".
std::string move_phone_name(AppHost& app) {
  // A busy vault also gives the general wording, so the name may change once the slot is free
  // again.
  auto route = read_route(app);
  if (route) {
    for (const auto& d : route->devices) {
      if (d.kind == vault::trusted_device::TrustedDeviceKind::Iphone) return d.name;
    }
  }
  return "your iPhone";
}

// Tells the app that the pairing is over and then clears the sheet, so overlay() stops drawing it.
// The ways out of add_sheet go through here.
void close_add(AppHost& app) {
  app.phone_pairing_closed();
  app.devices_memory().sheet.reset();
}

// Each frame runs in a fixed order: make sure a pairing exists for the open vault, poll if due,
// choose the waiting device, draw one body, then act on the click.
void add_sheet(AppHost& app) {
  const auto id = app.current_vault_id();
  QuestionsUi& q = app.questions_state();
  // Switching vaults starts a new pairing, because a link made for one vault's team must not be
  // shown for another. The next line covers a start that left no pairing.
  if (id && (!q.phone || q.phone->vault != *id)) app.relay_add_iphone_start(*id);
  if (!q.phone) return;
  PhonePairing& p = *q.phone;
  // Wall-clock time serves the link's expiry. The polling pace uses the steady clock, so setting
  // the computer's clock does not disturb it.
  const std::uint64_t now = app.unix_now();
  // Looks for requests only while a link is open and nothing has ended or failed. An error stops
  // the polling until "Check Again" clears it, and a running owner check holds it back.
  if (p.link && !p.error && !p.added && !p.handoff && std::chrono::steady_clock::now() >= p.next_poll &&
      !app.owner_check_running()) {
    app.phone_pairing_poll();
  } else if (p.handoff && !p.send_task) {
    app.phone_pairing_poll();  // the hand-over goes again until the relay has it
  }
  // Without input ImGui may not be drawn again, so this keeps both the countdown and the polling
  // going.
  app.repaint_after(std::chrono::seconds(1));

  // Points into p.requests, so it is chosen after the polls above; a change to that vector would
  // leave it dangling. It stays fixed for this frame, so Confirm acts on the device whose words
  // were drawn.
  const tovrel::sync::relay::devices::PendingLink* candidate = nullptr;
  if (!p.added) {
    for (const auto& r : p.requests) {
      // Requests without safety words are passed over, since the owner would have nothing to
      // compare.
      if (r.safety) {
        candidate = &r;
        break;
      }
    }
  }
  Clicked clicked;
  // A move onto this computer's node shows its own steps, and its result once it finished.
  const Moved* moved = q.moved && q.moved->vault_path == p.vault ? &*q.moved : nullptr;
  const NodeMove* move = q.node_move && q.node_move->vault_path == p.vault ? &*q.node_move : nullptr;
  // True once the phone is past the owner's answer: being confirmed, being handed over, or in.
  const bool moving = move && (move->joined || p.handoff || p.added || p.confirm_task || p.send_task);
  // Lets the join question interrupt a move. With a device waiting and nothing confirmed, moving
  // is false and candidate is set, so the words are shown; after Confirm the task makes moving
  // true and the move's steps return.
  const bool move_form = moved || (move && (moving || !candidate));
  const bool dismissed = kit::sheet("sync-relay-add-mac", kAddSheetWidth, [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
    if (move_form) {
      LinkStep link;
      kit::QrModules qr;  // wiped when it goes out of scope
      if (!moved && p.link && p.channel) {
        // The test comes before the subtraction because the time is unsigned. Expiry 1000 at 940
        // leaves 60; at 1005 it gives 0, where 1000 - 1005 would wrap to a huge number.
        link.remaining = p.link->expires_at > now ? p.link->expires_at - now : 0;
        if (*link.remaining > 0) {
          if (auto modules = encode_qr(p.channel->link(p.link->link).view())) qr = std::move(*modules);
        }
      }
      // Only a pointer is passed, so the step has to be drawn inside this block while qr still
      // exists. An expired link leaves qr empty.
      link.qr = &qr;
      link.error = p.error;
      const MoveReportFlags& flags = q.move_report_flags;
      // An old entry still on the relay is asked about before the success report, which would
      // otherwise hide it.
      if (moved && flags.old_entry_left) clicked.step = old_entry_step(false);
      else if (moved) clicked.step = moved_step(moved->names, flags.removed_from_relay, moved->watches);
      else clicked.step = move_step(move_phone_name(app), moving, link);
    } else if (p.added_device) {
      AddedStep step;
      step.name = p.added_device->first;
      step.watch = p.added_device->second;
      step.node_route = p.node_route;
      // Asks about the first older device only. The answer removes it from the list, so the next
      // frame brings up the one after it.
      if (!p.older.empty()) {
        const auto& older = p.older.front().first;
        step.older = OlderPrompt{older.name, older.kind == vault::trusted_device::TrustedDeviceKind::Watch};
      }
      clicked.step = added_step(step, clicked.older);
    } else if (p.added) {
      kit::space(6);
      kit::label_wrapped(kit::text(*p.added, Type::Callout).color(kDark));
      kit::space(4);
      kit::sheet_buttons([] {}, [&] {
        if (pressed("Done", kit::ButtonRole::Primary)) clicked.step = StepAction::Done;
      });
    } else if (candidate) {
      clicked = join_body(p, *candidate);
    } else {
      LinkStep link;
      kit::QrModules qr;  // wiped when it goes out of scope
      if (p.link && p.channel) {
        link.remaining = p.link->expires_at > now ? p.link->expires_at - now : 0;
        if (*link.remaining > 0) {
          if (auto modules = encode_qr(p.channel->link(p.link->link).view())) qr = std::move(*modules);
        }
      }
      link.qr = &qr;
      link.error = p.error;
      // Only a link to this computer's node is shown as text, up to its secret part.
      link.via = p.node_route ? Via::YourMac : Via::Relay;
      // remaining is read without its own test because p.link and p.channel, checked first, are
      // the same conditions under which it was set above.
      if (p.node_route && p.link && p.channel && *link.remaining > 0) {
        link.shown = shown_link(p.channel->link(p.link->link).view());
      }
      clicked.step = link_step(link);
      if (p.error) {
        if (pressed("Check Again", kit::ButtonRole::Secondary)) clicked.check_again = true;
      }
      status_block(p);
    }
    ImGui::PopStyleVar();
  });
  if (clicked.older && !p.older.empty()) {
    // Each older device is asked about once; removing one waits for the owner check.
    auto [device, team] = std::move(p.older.front());
    p.older.erase(p.older.begin());
    if (*clicked.older == OlderAnswer::Remove) {
      app.prepare_owner(owner_check::req::RemoveOlderDevice{std::move(device), std::move(team)}, true);
    }
    return;
  }
  if (clicked.check_again) {
    // The error has to go first, as it is what keeps the regular polling stopped; the poll then
    // runs at once instead of at the next due time.
    p.error.reset();
    app.phone_pairing_poll();
    return;
  }
  if (clicked.step == StepAction::Copy && p.node_route && p.link && p.channel) {
    // The link carries the code: the concealed clipboard takes it back once it expires.
    const std::uint64_t left = p.link->expires_at > now ? p.link->expires_at - now : 0;
    if (left > 0) (void)app.copy_concealed(p.channel->link(p.link->link), left);
    return;
  }
  // No click is mapped to Copy, which does nothing here because a real copy on the node's route
  // has already returned. The NewLink, Refuse, Confirm and closing cases return too, so they win
  // over a dismissal in the same frame.
  switch (clicked.step.value_or(StepAction::Copy)) {
    case StepAction::NewLink:
      if (id) app.relay_add_iphone_start(*id);
      return;
    case StepAction::Refuse:
      if (candidate) app.phone_refuse(candidate->id);
      return;
    case StepAction::Confirm:
      if (candidate) app.phone_ask_confirm(candidate->id);
      return;
    case StepAction::Later:
      // The old entry stays marked on the Devices page, to be asked about again.
      app.questions_move_seen(true);
      return close_add(app);
    case StepAction::Cancel:
    case StepAction::Done:
    case StepAction::TryAgain: return close_add(app);
    case StepAction::Copy: break;  // nothing was clicked
    case StepAction::Listen: break;  // the relay's sheet has no listener step
  }
  if (dismissed) close_add(app);
}

}  // namespace

// Returns false both for a vault without a team and for one that cannot be read right now. Nothing
// is started in either case.
bool add_device(AppHost& app) {
  auto route = read_route(app);
  if (!route || !route->team) return false;
  app.questions_add_iphone();
  return true;
}

bool overlay(AppHost& app) {
  auto& sheet = app.devices_memory().sheet;
  if (!sheet) return false;
  if (std::holds_alternative<sheet::QuestionsTeam>(*sheet)) {
    // A vault whose questions already have a team joins it; otherwise a new team is made.
    QuestionsUi& q = app.questions_state();
    // join_team changes only after a successful read. While the slot is busy the last answer
    // stands, so the sheet does not flip between joining and making a team.
    if (auto route = read_route(app); route && route->availability) {
      const auto* joinable = std::get_if<membership::Joinable>(&*route->availability);
      q.join_team = joinable ? std::optional(joinable->team_id) : std::nullopt;
    }
    if (q.join_team) join_sheet(app, *q.join_team);
    else team_sheet(app);
    return true;
  }
  if (std::holds_alternative<sheet::AddApprovalDevice>(*sheet)) {
    add_sheet(app);
    return true;
  }
  if (const auto* remove = std::get_if<sheet::RemoveDevice>(&*sheet)) {
    const sheet::RemoveDevice shown = *remove;  // the sheet may close itself
    remove_sheet(app, shown);
    return true;
  }
  // Another kind of sheet is open; it is left untouched for the caller to draw.
  return false;
}

}  // namespace tovrel::desktop::ui::devices::approvals
