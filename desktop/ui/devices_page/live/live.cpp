/*
 * Builds the Devices page's model for each ImGui frame from the vault, the node's status and the
 * relay state, draws it, and carries out what the user picks. Data runs from vault_facts through
 * node_state_of and view_of into frame_view; section draws that view and passes the chosen action
 * to act. The app's Memory is the shared state: the last facts and phones read, the cached view,
 * and the open sheet, which act sets and overlays shows in later frames. Vault reads only try the
 * lock, so a busy vault leaves the last values on screen instead of stalling the UI. A revocation
 * ends as a request to the owner check, built by revoke_request.
 */
#include "desktop/ui/devices_page/live/live.hpp"

#include <imgui.h>

#include <mutex>

#include <fmt/format.h>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/devices_page/approval_sheets.hpp"
#include "desktop/ui/devices_page/page.hpp"
#include "desktop/ui/devices_page/sheets.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "desktop/ui/sheet.hpp"
#include "desktop/questions_worker/view.hpp"
#include "desktop/ui/sync_screens/other_macs.hpp"
#include "desktop/ui/sync_screens/screens_host.hpp"
#include "desktop/ui/sync_screens/words.hpp"
#include "native/notify_center.hpp"
#include "companion/membership.hpp"
#include "desktop/companion_relay/questions_team.hpp"
#include "vault/device_records/companion_records.hpp"

namespace tovrel::desktop::ui::devices::live {
namespace {

// Where "Get Tailscale…" leads.
constexpr std::string_view kTailscaleDownload = TOVREL_TAILSCALE_DOWNLOAD;

// Allowed (or provisionally) and shown as alerts or banners.
bool notifications_allowed(const notify::ChannelState& channel) {
  using native::AlertStyle;
  using native::NotifyAuthorization;
  // Only the Settings kind is judged by its status; in the other kinds notifications count as not
  // allowed, and status_line then says "Notifications off".
  if (channel.kind != notify::ChannelState::Kind::Settings) return false;
  const auto& s = channel.status;
  return (s.authorization == NotifyAuthorization::Authorized || s.authorization == NotifyAuthorization::Provisional) &&
         (s.alert_style == AlertStyle::Alert || s.alert_style == AlertStyle::Banner);
}

// The vault that the "Other Macs" row's buttons act on: the open one, when it syncs
// through a relay it was not removed from.
std::optional<std::string> relay_synced_vault(AppHost& app) { return sync::other_macs(app).second; }

// Starting and StoppedLocked count as on, because they mean that the owner has the route switched
// on even though nothing is reachable yet. The status line therefore does not flicker to "off"
// during a start or a lock.
bool route_on(const NodeState& s) {
  return std::holds_alternative<state::StoppedLocked>(s) || std::holds_alternative<state::Starting>(s) ||
         std::holds_alternative<state::On>(s);
}

DeviceEntry wifi_phone(const vault::companion::CompanionDevice& device) {
  DeviceEntry entry;
  entry.name = device.name;
  entry.roles = {"Approves runs"};
  entry.kind = Kind::Iphone;
  entry.via = Via::WiFi;
  entry.last_contact = device.last_seen_at;
  // The device id is what a later revocation names; revoke_request reads it back from this target.
  entry.target = target::WifiPhone{device.device_id};
  return entry;
}

// The paired iPhones, read only when the vault slot is free this frame.
const std::vector<DeviceEntry>& wifi_phones(AppHost& app) {
  Memory& memory = app.devices_memory();
  const auto& slot = app.session().slot();
  if (!slot) return memory.wifi_phones;
  // Another thread may hold the slot for long work. Waiting here would freeze the frame, so a
  // failed try returns the list from the last successful read.
  std::unique_lock lock(slot->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return memory.wifi_phones;
  vault::Vault* vault = slot->usable();
  // A slot with no usable vault differs from a busy one: the list is emptied, so phones of a vault
  // that is no longer usable do not stay on screen.
  if (!vault) {
    memory.wifi_phones.clear();
    return memory.wifi_phones;
  }
  // The old list is cleared only after the read succeeds; an error keeps the rows that were there.
  if (auto devices = vault->companion_devices()) {
    memory.wifi_phones.clear();
    for (const auto& device : *devices) memory.wifi_phones.push_back(wifi_phone(device));
  }
  return memory.wifi_phones;
}

// The route setting, the approvals team and the trusted devices, read only when the vault
// slot is free this frame.
const VaultFacts& vault_facts(AppHost& app) {
  Memory& memory = app.devices_memory();
  const auto& slot = app.session().slot();
  if (!slot) return memory.facts;
  std::unique_lock lock(slot->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return memory.facts;
  // Starts from empty facts and replaces the stored ones at the end. A field whose read fails is
  // thus unset, not left over from an earlier frame, while a missing slot or a busy lock returns
  // above and keeps the old facts whole.
  VaultFacts facts;
  // Set from the slot itself, before usable() is asked, so it can be true while the other fields
  // stay empty. relay_view uses it alone to decide whether there is anything to show.
  facts.open = slot->vault.has_value();
  vault::Vault* vault = slot->usable();
  if (vault && vault->connection()) {
    if (auto setting = vault->cloud_node_setting()) facts.tailnet_on = setting->tailnet_on;
    if (auto availability = relay::membership::questions_availability(*vault)) facts.availability = std::move(*availability);
    auto membership = relay::membership::questions_membership(*vault);
    auto trusted = vault->trusted_devices();
    // Both reads must succeed before the facts count as read. A successful membership read may
    // still hold no membership: then read is true, approvals stays unset, and the trusted devices
    // are listed without a team.
    if (membership && trusted) {
      facts.read = true;
      facts.trusted = std::move(*trusted);
      if (*membership) {
        const auto& m = **membership;
        Approvals approvals{m.team_id, m.relay_url, m.device_id, m.pin, std::nullopt};
        // this_uuid lets approval_devices leave out this computer's own trusted device. If the
        // lookup fails it stays unset and no row is left out.
        if (auto own = relay::membership::this_device(*vault, m); own && *own) approvals.this_uuid = (*own)->uuid;
        facts.approvals = std::move(approvals);
      }
      // A membership that is still retiring means a move has not finished; view_of turns this into
      // connect_move_pending.
      if (auto retiring = relay::membership::retiring_questions_membership(*vault); retiring && *retiring) {
        facts.connect_pending = (*retiring)->relay_url;
      }
    }
  }
  memory.facts = std::move(facts);
  return memory.facts;
}

Kind kind_of(vault::trusted_device::TrustedDeviceKind kind) {
  switch (kind) {
    case vault::trusted_device::TrustedDeviceKind::Iphone: return Kind::Iphone;
    case vault::trusted_device::TrustedDeviceKind::Watch: return Kind::Watch;
    // Leaves the switch for the shared return, which also gives a result for a value outside the
    // enum.
    case vault::trusted_device::TrustedDeviceKind::Mac: break;
  }
  return Kind::Mac;
}

// A Mac of a relay-synced vault syncs it; otherwise it asks for approvals.
std::string role_of(Kind kind, const std::optional<std::string>& synced) {
  // Only the default case uses the vault name: a Mac with synced set to "Work" reads "Syncs Work",
  // while a phone or watch keeps its fixed role.
  switch (kind) {
    case Kind::Iphone: return "Approves runs";
    case Kind::Watch: return "Sees requests";
    default: return synced ? fmt::format("Syncs {}", *synced) : std::string("Asks for approvals");
  }
}

// The open vault's name when it syncs through a relay.
std::optional<std::string> relay_synced_name(AppHost& app) {
  const auto id = app.current_vault_id();
  if (!id) return std::nullopt;
  const auto link = app.sync_screens().sync_link_of(*id);
  // Having a link is not enough: it must go through a relay and its sync must be on. Otherwise the
  // Mac rows fall back to "Asks for approvals".
  if (!link || !link->relay || !sync::sync_is_on(link->state)) return std::nullopt;
  for (const auto& row : app.vault_rows()) {
    if (row.id == *id) return row.name;
  }
  return std::nullopt;
}

Questions questions_of(const std::optional<relay::membership::QuestionsAvailability>& availability) {
  namespace m = relay::membership;
  // Availability is unset when vault_facts found no usable, connected vault or the read failed;
  // both show as Locked.
  if (!availability) return Questions::Locked;
  return std::visit(
      [](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        // The last branch takes any alternative not named here, so a new one added to the variant
        // shows as NotSetUp without a compile error.
        if constexpr (std::is_same_v<A, m::Active>) return Questions::Joined;
        else if constexpr (std::is_same_v<A, m::OnSyncTeam>) return Questions::OnOtherDevices;
        else if constexpr (std::is_same_v<A, m::Joinable>) return Questions::TeamExists;
        else if constexpr (std::is_same_v<A, m::Removed>) return a.with_sync ? Questions::RemovedForGood : Questions::Removed;
        else return Questions::NotSetUp;
      },
      *availability);
}

// The vault's trusted devices and, when this node hosts the approvals team, the devices
// only the node knows; this computer's own device is the first row, made by the caller.
std::vector<DeviceEntry> approval_devices(const VaultFacts& facts, const node::NodeStatus* status, bool hosting,
                                         const std::optional<std::string>& synced) {
  std::vector<DeviceEntry> out;
  const Approvals* team = facts.approvals ? &*facts.approvals : nullptr;
  // The route shown on each row. With no team it stays unset; a team hosted elsewhere gives Relay;
  // a team hosted here gives YourMac, or Connect when the tailnet route is down and the Connect
  // route is running.
  std::optional<Via> via;
  if (team) via = Via::Relay;
  if (team && hosting) {
    via = Via::YourMac;
    if (status && !status->tailnet.route_up && status->connect.running) via = Via::Connect;
  }
  // The last contact comes from the node's own device list, so it is unknown without a status or
  // for an id that the node does not list.
  auto seen_of = [&](std::uint64_t id) -> std::optional<std::uint64_t> {
    if (!status) return std::nullopt;
    for (const auto& d : status->tailnet.devices) {
      if (d.id == id) return d.last_seen;
    }
    return std::nullopt;
  };
  for (const auto& device : facts.trusted) {
    if (team && team->this_uuid == device.uuid) continue;
    DeviceEntry entry;
    entry.name = device.name;
    entry.kind = kind_of(device.kind);
    entry.roles = {role_of(entry.kind, synced)};
    std::optional<std::uint64_t> number;
    if (team) {
      // A device has a separate number in each team, keyed by team. A trusted device with no entry
      // for this team keeps number unset.
      if (const auto found = device.relay_devices.find(team->team); found != device.relay_devices.end()) {
        number = found->second;
      }
    }
    // The target decides how a revocation is addressed: by uuid alone without a team, through this
    // node when it hosts the team, otherwise through the relay. A NodeDevice has no optional
    // number, so 0 stands for "not known".
    if (!team) entry.target = target::RelayDevice{std::nullopt, std::string(), device.uuid};
    else if (hosting) entry.target = target::NodeDevice{team->team, device.uuid, number.value_or(0)};
    else entry.target = target::RelayDevice{number, team->team, device.uuid};
    if (number) entry.last_contact = seen_of(*number);
    entry.via = via;
    out.push_back(std::move(entry));
  }
  if (!hosting || !status || !team) return out;
  // Adds devices that the node knows and the vault does not, matched by id. If the trusted rows
  // cover id 7 and the node lists 7 and 9, only 9 is added, and without a uuid.
  for (const auto& device : status->tailnet.devices) {
    if (device.this_mac) continue;
    const bool listed = std::any_of(out.begin(), out.end(), [&](const DeviceEntry& e) {
      const auto* node_device = std::get_if<target::NodeDevice>(&e.target);
      return node_device && node_device->node_id == device.id;
    });
    if (listed) continue;
    DeviceEntry entry;
    entry.name = device.name;
    entry.last_contact = device.last_seen;
    entry.target = target::NodeDevice{team->team, std::nullopt, device.id};
    // The node may not know the kind; such a device is shown as a Mac.
    entry.kind = device.kind ? kind_of(*device.kind) : Kind::Mac;
    entry.via = via;
    out.push_back(std::move(entry));
  }
  return out;
}

// Ends the pairing along with the sheet; dropping the sheet alone would leave the pairing without
// the screen that controls it.
void close_add_sheet(AppHost& app) {
  app.end_device_pairing();
  app.devices_memory().sheet.reset();
}

// The add-an-approval-device sheet over this computer's pairing window.
void add_sheet(AppHost& app) {
  const DevicePairing pairing = app.device_pairing();
  // Asked again every few seconds so the countdown moves without input.
  app.repaint_after(std::chrono::seconds(1));
  std::optional<StepAction> step;
  const bool dismissed = kit::sheet("sync-relay-add-mac", kAddWidth, [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
    // The order of these tests picks the step. A finished pairing wins over everything, a missing
    // listener comes before a waiting candidate, and the link with its QR code is shown only when
    // none of these apply.
    if (pairing.added) {
      step = added_step(*pairing.added);
    } else if (!pairing.listening) {
      step = listen_step(pairing.port, pairing.listener_error);
    } else if (pairing.candidate) {
      step = join_step(*pairing.candidate, Kind::Iphone, Via::WiFi, pairing.asking);
    } else {
      LinkStep link;
      link.error = pairing.error;
      kit::QrModules qr;  // wiped when it goes out of scope
      // A closed window reads as an expired link: "New Link" makes another.
      link.remaining = 0;
      if (pairing.open && pairing.expires_at) {
        const std::uint64_t now = app.unix_now();
        // The times are unsigned, so the comparison must come before the subtraction: an expiry of
        // 1000 at time 1010 gives 0, where the bare difference would wrap to a huge number.
        link.remaining = *pairing.expires_at > now ? *pairing.expires_at - now : 0;
        // An expired window gets neither a QR code nor a shown link, so a link that no longer
        // works is not offered.
        if (*link.remaining > 0) {
          if (auto text = app.device_link()) {
            if (auto modules = encode_qr(text->view())) qr = std::move(*modules);
            // The part after "?" holds the link's secret: only the QR code and "Copy" carry it.
            link.shown = fmt::format("{}\u2026", text->view().substr(0, text->view().find('?')));
          }
        }
      }
      link.qr = &qr;
      step = link_step(link);
    }
    ImGui::PopStyleVar();
  });
  // The step is carried out after the sheet is drawn, so the pairing state does not change halfway
  // through the frame's drawing.
  if (step == StepAction::Copy && pairing.expires_at) {
    // This computer's window lives for less than a relay link's ten minutes: say its own time.
    const std::uint64_t now = app.unix_now();
    const std::uint64_t left = *pairing.expires_at > now ? *pairing.expires_at - now : 0;
    // Rounds up to whole minutes: 61 seconds give 120 / 60 = 2, and 60 seconds give 119 / 60 = 1.
    // The lower bound keeps the message from saying 0 minutes.
    const std::uint64_t minutes = std::max<std::uint64_t>(1, (left + 59) / 60);
    if (auto text = app.device_link(); text && app.copy_concealed(std::move(*text), left)) {
      app.set_ok(minutes == 1 ? std::string("The link is copied. It works once, for 1 minute.")
                              : fmt::format("The link is copied. It works once, for {} minutes.", minutes));
    }
  } else if (step == StepAction::NewLink || step == StepAction::Listen) {
    app.start_device_pairing();
  } else if (step == StepAction::Refuse) {
    app.refuse_device_pairing();
  } else if (step == StepAction::Confirm) {
    app.confirm_device_pairing();
  } else if (step == StepAction::Cancel || step == StepAction::Done || dismissed) {
    close_add_sheet(app);
  }
}

// The Settings place shows the Devices section this frame.
bool section_shown(AppHost& app) {
  // Both tests are needed, because the settings keep their chosen section while the app shows
  // another place.
  return std::holds_alternative<Settings>(app.place()) &&
         app.ui_state().settings.section == decltype(app.ui_state().settings.section)::Devices;
}

void open_revoke(AppHost& app, const DevicesView& view, std::size_t index) {
  // The index comes from a drawn row and is checked against the list passed in; an index past its
  // end opens nothing.
  if (index >= view.entries.size()) return;
  sheet::Revoke sheet{view.entries[index], {}, synced_vault(view.entries[index])};
  // Revoking an iPhone also offers the watches reached by the same route, ticked in advance. Each
  // keeps its name and its index, so that overlays can check that the row is still the same one
  // when the user confirms.
  if (sheet.entry.kind == Kind::Iphone) {
    for (std::size_t i = 0; i < view.entries.size(); ++i) {
      const auto& other = view.entries[i];
      if (other.kind == Kind::Watch && other.via == sheet.entry.via) sheet.watches.push_back({other.name, i, true});
    }
  }
  app.devices_memory().sheet = std::move(sheet);
}

}  // namespace

namespace {

// The node state from the vault facts of this frame.
std::tuple<NodeState, std::optional<NodeProblem>, bool> node_state_of(AppHost& app, const VaultFacts& facts) {
  // The result is the state, a problem to show beside it, and whether the app is locked. The
  // checks run from the most basic obstacle to the working route and the first match wins, so
  // their order matters.
  const DevicesNode node = app.devices_node();
  // Without an epoch the app is locked and the vault cannot be asked. The node's remembered last
  // setting decides between StoppedLocked and Off, and facts is not used.
  if (!app.session().epoch()) {
    return {node.last_tailnet_on ? NodeState(state::StoppedLocked{}) : NodeState(state::Off{}), std::nullopt, true};
  }
  if (!node.present) return {state::NotInstalled{}, std::nullopt, false};
  const node::NodeStatus* status = node.status;
  // No status has arrived from the node yet, so the vault's setting decides: on reads as Starting,
  // off or unknown as Off.
  if (!status) {
    return {facts.tailnet_on.value_or(false) ? NodeState(state::Starting{}) : NodeState(state::Off{}), std::nullopt,
            false};
  }
  const auto& tailnet = status->tailnet;
  if (std::holds_alternative<node::funnel::Missing>(status->tailscale)) return {state::NotInstalled{}, std::nullopt, false};
  // A Down report counts only while the route is down too; a route that is up overrides it.
  if (std::holds_alternative<node::funnel::Down>(status->tailscale) && !tailnet.route_up) {
    return {state::NotConnected{}, std::nullopt, false};
  }
  // Comes after the Tailscale checks, so a missing or disconnected Tailscale is reported even
  // while the route is switched off.
  if (!facts.tailnet_on.value_or(false)) return {state::Off{}, std::nullopt, false};
  // An address without a working route, or a route without an address, is not On yet and falls
  // through to Starting.
  if (tailnet.address && tailnet.route_up) {
    Address address{origin_host(*tailnet.address), *tailnet.address, tailnet.words};
    std::optional<NodeProblem> problem;
    // Paired to this node's certificate, at an address the node no longer has.
    if (facts.approvals && facts.approvals->pin && facts.approvals->pin == tailnet.pin &&
        facts.approvals->relay != *tailnet.address) {
      problem = problem::AddressChanged{};
    }
    return {state::On{std::move(address), tailnet.port}, std::move(problem), false};
  }
  std::optional<NodeProblem> problem;
  if (node.start_error) {
    // A taken port is recognised by a mark in the error text and shown at once, since the user has
    // to act on it. The port and before_pairing go along for the choice the page offers.
    if (node.start_error->find(kPortTakenMark) != std::string::npos) {
      problem = problem::PortTaken{tailnet.port, before_pairing(app)};
    } else {
      // Other start errors are held back until Starting has lasted kStartErrorAfter, so a brief
      // failure at launch does not flash up. With no start time noted the error is shown at once.
      const auto since = app.devices_memory().starting_since;
      if (!since || app.now_seconds() - *since >= kStartErrorAfter) problem = problem::Message{*node.start_error};
    }
  }
  return {state::Starting{}, std::move(problem), false};
}

DevicesView view_of(AppHost& app, const VaultFacts& facts) {
  DevicesView out;
  auto [node_state_now, problem, locked] = node_state_of(app, facts);
  out.state = std::move(node_state_now);
  out.problem = std::move(problem);
  out.locked = locked;
  out.now = app.unix_now();
  const node::NodeStatus* status = app.devices_node().status;
  // This node hosts the approvals only when its hosted team is the very team that the vault
  // belongs to; hosting some other team does not count.
  const bool hosting = !locked && facts.read && facts.approvals && status &&
                       status->tailnet.hosted_team == facts.approvals->team;
  // This computer's row is added first and unconditionally, so the list is not empty and a size of
  // 1 means no other devices. view_status_line relies on that.
  out.entries.push_back(this_mac_row(app, hosting));
  // The vault's questions team elsewhere, as the node reads it.
  const bool elsewhere = status && status->tailnet.other_relay && facts.approvals &&
                         *status->tailnet.other_relay == facts.approvals->relay && !hosting;
  const bool can_move = elsewhere && app.questions_can_move();
  // Moving here needs a working route with no open problem, because the approvals would then
  // depend on this node.
  if (can_move && !out.problem && std::holds_alternative<state::On>(out.state)) out.can_move_here = true;
  if (!locked) {
    const auto& connect = status ? status->connect : node::ConnectRouteStatus{};
    // A tunnel that is absent is not a failed one; only an explicit Failed state blocks the move
    // to Connect.
    const bool tunnel_failed = connect.tunnel && connect.tunnel->state.kind == node::tunnel::TunnelState::Kind::Failed;
    out.can_move_to_connect =
        can_move && connect.account_ready && connect.route_on && connect.running && !tunnel_failed;
    out.connect_move_pending = facts.connect_pending.has_value();
  }
  if (!locked) {
    if (facts.read) {
      auto devices = approval_devices(facts, status, hosting, relay_synced_name(app));
      // These rows are moved because the list is local. The phones below are copied, since Memory
      // keeps them for frames in which the vault is busy.
      out.entries.insert(out.entries.end(), std::make_move_iterator(devices.begin()),
                         std::make_move_iterator(devices.end()));
    }
    const auto& phones = wifi_phones(app);
    out.entries.insert(out.entries.end(), phones.begin(), phones.end());
    // A relay node of the owner's own that syncs a vault; this computer's node is not one of them.
    const std::optional<std::string> here = status ? status->tailnet.address : std::nullopt;
    for (auto& [name, node] : app.relay_nodes()) {
      if (here && node.url == *here) continue;
      DeviceEntry entry;
      entry.name = origin_host(node.url);
      entry.roles = {fmt::format("Syncs {}", name)};
      entry.kind = Kind::LinuxNode;
      entry.via = Via::Tailnet;
      // Moved last: the name, the url and the comparison above still read from node.
      entry.target = std::move(node);
      out.entries.push_back(std::move(entry));
    }
  }
  if (!locked) {
    // Marked after a move while the relay has not confirmed that the old devices left.
    const auto id = app.current_vault_id();
    out.old_relay_entry = id && app.questions_state().moved_vaults.contains(*id);
  }
  const auto& failed = app.revoke_failed();
  for (auto& entry : out.entries) entry.revoke_failed = failed.contains(entry.name);
  if (app.devices_node().without_peer_addresses) {
    out.notes.emplace_back("Tailscale Serve without peer addresses: update Tailscale", kit::Tone::Warn);
  }
  if (const auto* worker = app.questions_worker_view()) {
    if (worker->relay_problem) out.notes.emplace_back(*worker->relay_problem, kit::Tone::Bad);
    // A feed problem is left out while the feed is switched off, as the user has already chosen to
    // do without it.
    if (worker->feed_problem && !app.ui_state().feed_off) out.notes.emplace_back(*worker->feed_problem, kit::Tone::Warn);
  }
  // Must stay after the fields above are filled in: relay_view copies locked and both move flags
  // from this view.
  out.relay = relay_view(app, out);
  return out;
}

// What the section does each frame before its model is built: the finished device task and
// node status come in, and the start of the node's "Starting" state is noted.
void section_polls(AppHost& app, const VaultFacts& facts) {
  // Polling comes first, so that the state worked out below rests on the newest node status.
  app.poll_devices();
  Memory& memory = app.devices_memory();
  const auto [shown, problem, locked] = node_state_of(app, facts);
  // The first frame in Starting sets the clock and later ones leave it alone; any other state
  // clears it, so the next start gets the full grace period for its errors.
  if (!std::holds_alternative<state::Starting>(shown)) memory.starting_since.reset();
  else if (!memory.starting_since) memory.starting_since = app.now_seconds();
}

}  // namespace

std::tuple<NodeState, std::optional<NodeProblem>, bool> node_state(AppHost& app) {
  // When locked or without a node, node_state_of answers before it looks at the facts, so the
  // stored ones are passed and the vault is not read.
  if (!app.session().epoch() || !app.devices_node().present) return node_state_of(app, app.devices_memory().facts);
  return node_state_of(app, vault_facts(app));
}

// True while locked, without a team or a node status, or when this node does not host the vault's
// team. It uses the stored facts because node_state_of calls it in the middle of its work; a
// second vault read there could give a different answer.
bool before_pairing(AppHost& app) {
  if (!app.session().epoch()) return true;
  const VaultFacts& facts = app.devices_memory().facts;
  const auto* status = app.devices_node().status;
  return !facts.approvals || !status || status->tailnet.hosted_team != facts.approvals->team;
}

DeviceEntry this_mac_row(AppHost& app, bool hosting) {
  DeviceEntry entry;
  entry.name = app.this_mac_name();
  entry.roles = {hosting ? "Hosts approvals" : "Asks for approvals"};
  // This computer is in contact with itself by definition, so its row carries the current time.
  entry.last_contact = app.unix_now();
  entry.kind = Kind::Mac;
  return entry;
}

// Goes around the frame cache and reads the vault again if it is free. overlays uses it to check a
// choice against the current list.
DevicesView view(AppHost& app) { return view_of(app, vault_facts(app)); }

std::optional<RelayView> relay_view(AppHost& app, const DevicesView& page) {
  const VaultFacts& facts = app.devices_memory().facts;
  // With no vault in the slot there is no relay part at all, unlike a locked page, which still
  // gets one showing Locked.
  if (!facts.open) return std::nullopt;
  RelayView out;
  out.questions = page.locked ? Questions::Locked : questions_of(facts.availability);
  out.feed_on = !app.ui_state().feed_off;
  out.can_move_here = page.can_move_here;
  out.can_move_to_connect = page.can_move_to_connect;
  if (const auto id = app.current_vault_id()) {
    if (const auto link = app.sync_screens().sync_link_of(*id); link && sync::sync_is_on(link->state)) {
      auto [words, relay_id] = sync::other_macs(app);
      out.other_macs = std::move(words);
      // The words are filled in for any link whose sync is on, but relay_sync is true only when
      // other_macs also gives a vault id. That is the id relay_synced_vault hands to the row's
      // buttons.
      out.relay_sync = relay_id.has_value();
    }
  }
  return out;
}

std::string view_status_line(const DevicesView& view) {
  const bool on = route_on(view.state);
  // The count includes this computer: three entries with the route on read "Tailnet on · 3
  // devices", and a single entry reads "This computer only".
  if (view.entries.size() > 1) {
    const std::string count = fmt::format("{} devices", view.entries.size());
    return on ? fmt::format("Tailnet on \u00b7 {}", count) : count;
  }
  return on ? "Tailnet on \u00b7 This computer only" : "This computer only";
}

std::string status_line(AppHost& app) {
  std::string line = view_status_line(frame_view(app));
  // A missing notification centre adds no prefix; only a known channel that is not allowed does.
  if (const auto* centre = app.notification_center(); centre && !notifications_allowed(centre->view().channel)) {
    return fmt::format("Notifications off \u00b7 {}", line);
  }
  return line;
}

// Turns a row's target into what the owner check needs. Each device is a pair of number and uuid,
// where 0 or an empty string marks the half that is not known. A target of no listed kind gives no
// request.
std::optional<RevokeRequest> revoke_request(const DeviceEntry& entry, const std::vector<DeviceEntry>& extra) {
  RevokeRequest request;
  request.name = entry.name;
  if (const auto* node = std::get_if<target::NodeDevice>(&entry.target)) {
    request.team = node->team;
    request.devices.emplace_back(node->node_id, node->device_uuid.value_or(std::string()));
    request.on_node = true;
  } else if (const auto* relay = std::get_if<target::RelayDevice>(&entry.target)) {
    request.team = relay->team;
    request.devices.emplace_back(relay->number.value_or(0), relay->device_uuid);
  } else if (const auto* linux_node = std::get_if<target::LinuxNode>(&entry.target)) {
    request.team = linux_node->team;
    request.devices.emplace_back(linux_node->number, std::string());
    request.vault = linux_node->vault_id;
  } else if (const auto* phone = std::get_if<target::WifiPhone>(&entry.target)) {
    // The owner check names the one iPhone: its id stands where a team would.
    request.team = phone->device_id;
    request.devices.emplace_back(0, phone->device_id);
    request.wifi = true;
  } else {
    return std::nullopt;
  }
  // The extra devices share the team of the main entry, so they must belong to it. Only node and
  // relay targets are added; other kinds are passed over.
  for (const auto& more : extra) {
    if (const auto* node = std::get_if<target::NodeDevice>(&more.target)) {
      request.devices.emplace_back(node->node_id, node->device_uuid.value_or(std::string()));
    } else if (const auto* relay = std::get_if<target::RelayDevice>(&more.target)) {
      request.devices.emplace_back(relay->number.value_or(0), relay->device_uuid);
    }
  }
  return request;
}

// Revokes nothing itself: the request goes to the owner check, and an entry that cannot be revoked
// is ignored.
void ask_revoke(AppHost& app, const DeviceEntry& entry, const std::vector<DeviceEntry>& extra) {
  if (auto request = revoke_request(entry, extra)) app.prepare_owner(std::move(*request), true);
}

void act(AppHost& app, const Action& chosen) {
  // An action type without a branch below still compiles and does nothing, so a new action needs
  // its own branch here.
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, action::SwitchRoute>) {
          app.prepare_owner(owner_check::req::SetDeviceRoute{a.on}, true);
        } else if constexpr (std::is_same_v<A, action::GetTailscale>) {
          if (auto opened = app.open_target(kTailscaleDownload); !opened) app.set_err(opened.error());
        } else if constexpr (std::is_same_v<A, action::CheckAgain>) {
          // Restarts the grace period, so an old start error disappears while the new attempt
          // runs.
          app.devices_memory().starting_since = app.now_seconds();
          app.devices_check_again();
        } else if constexpr (std::is_same_v<A, action::UsePort>) {
          app.devices_use_port(a.port);
        } else if constexpr (std::is_same_v<A, action::CopyAddress>) {
          ImGui::SetClipboardText(a.text.c_str());
          app.set_ok("The address of this computer is copied.");
        } else if constexpr (std::is_same_v<A, action::AddDevice>) {
          // The approvals flow gets the first chance; only when it declines does this computer's
          // own pairing sheet open.
          if (approvals::add_device(app)) return;
          app.devices_memory().sheet = sheet::AddDevice{};
          // A listener the owner keeps on pairs at once; otherwise the sheet asks first.
          if (app.device_pairing().listening) app.start_device_pairing();
        } else if constexpr (std::is_same_v<A, action::RevokeDevice>) {
          // The index was chosen from this frame's cached view, so the same view must resolve it;
          // a fresh read could have shifted the rows.
          open_revoke(app, frame_view(app), a.index);
        } else if constexpr (std::is_same_v<A, action::PairAgain> || std::is_same_v<A, action::MoveHere>) {
          app.questions_move_to_node();
        } else if constexpr (std::is_same_v<A, action::MoveToConnect>) {
          app.questions_move_to_connect();
        } else if constexpr (std::is_same_v<A, action::UndoConnectMove>) {
          app.questions_undo_connect_move();
        } else if constexpr (std::is_same_v<A, action::Questions>) {
          if (a.on) app.questions_turn_on();
          else app.questions_turn_off();
        } else if constexpr (std::is_same_v<A, action::Feed>) {
          auto& ui = app.ui_state();
          // The preference is stored as "off", the reverse of the action's flag. It is saved
          // before the worker is told.
          ui.feed_off = !a.on;
          ui.save_prefs();
          app.questions_set_feed(a.on);
        } else if constexpr (std::is_same_v<A, action::OpenRelayDevices>) {
          // The vault id is looked up at the click. If sync has stopped since the button was
          // drawn, nothing opens.
          if (auto id = relay_synced_vault(app)) open_sheet(app, ui::sheets::RelayDevices{std::move(*id)});
        } else if constexpr (std::is_same_v<A, action::OpenAddMac>) {
          if (auto id = relay_synced_vault(app)) open_sheet(app, ui::sheets::RelayAddDevice{std::move(*id)});
        } else if constexpr (std::is_same_v<A, action::ShowDetails>) {
          const DevicesView& now = frame_view(app);
          if (a.index >= now.entries.size()) return;
          // The sheet takes its own copy of the entry, because the cached view is replaced in the
          // next frame.
          app.devices_memory().sheet = sheet::Linux{now.entries[a.index], synced_vault(now.entries[a.index]).value_or("")};
        }
      },
      chosen);
}

// Needs a current ImGui context. The returned reference points into Memory and its contents are
// replaced when a later frame rebuilds the view, so callers must copy what they keep longer.
const DevicesView& frame_view(AppHost& app) {
  Memory& memory = app.devices_memory();
  const void* context = ImGui::GetCurrentContext();
  const int frame = ImGui::GetFrameCount();
  // Each ImGui context counts its own frames, so the number alone could match a view made for
  // another context; both must agree.
  if (memory.frame_view && memory.frame_view->context == context && memory.frame_view->frame == frame) {
    return memory.frame_view->view;
  }
  // One read of the vault serves the section's polls and the model.
  const VaultFacts& facts = vault_facts(app);
  // The polls must run before view_of: they bring in the node status and the start time that the
  // model reads.
  if (section_shown(app)) section_polls(app, facts);
  memory.frame_view = FrameView{context, frame, view_of(app, facts)};
  return memory.frame_view->view;
}

void section(AppHost& app, const std::function<void(settings::rows::Group&)>& more_this_mac) {
  const DevicesView& page = frame_view(app);
  // Pairing over this computer's listener needs only an unlocked vault.
  const bool can_add = !page.locked;
  // The action runs after draw has returned, so the page does not change while it is being drawn.
  if (auto chosen = draw(page, can_add, more_this_mac)) act(app, *chosen);
}

void overlays(AppHost& app) {
  Memory& memory = app.devices_memory();
  if (!memory.sheet) {
    auto& ui = app.ui_state();
    const auto epoch = app.session().epoch();
    // The Wi-Fi notice waits until no other sheet is open and the app is unlocked, and is dropped
    // once it has been seen or this epoch has already been checked.
    if (ui.wifi_notice_seen || ui.sheet || !epoch || memory.wifi_notice_epoch == *epoch) return;
    const auto& slot = app.session().slot();
    if (!slot) return;
    std::unique_lock lock(slot->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;  // asked again next frame
    // Noted once the lock is held and before the phones are read, so an epoch without paired
    // phones costs one vault read rather than one in each frame.
    memory.wifi_notice_epoch = *epoch;
    vault::Vault* vault = slot->usable();
    bool paired = false;
    if (vault) {
      if (auto phones = vault->companion_devices()) paired = !phones->empty();
    }
    // The slot is needed only for the read above; it is released before the rest so that other
    // users of the vault are not held up.
    lock.unlock();
    if (!paired) return;
    const auto* status = app.devices_node().status;
    memory.sheet = sheet::WifiNotice{status && status->route_on};
    return;
  }
  if (approvals::overlay(app)) return;
  if (std::holds_alternative<sheet::AddDevice>(*memory.sheet)) return add_sheet(app);
  if (auto* revoke = std::get_if<sheet::Revoke>(&*memory.sheet)) {
    std::optional<int> choice;
    const bool dismissed = kit::sheet("devices-revoke", kRevokeWidth, [&] { choice = revoke_sheet(*revoke); });
    if (choice == 1) {
      // revoke points into memory.sheet, so its contents are moved out before the reset destroys
      // them.
      sheet::Revoke chosen = std::move(*revoke);
      memory.sheet.reset();
      // The sheet may have been open for many frames, so the ticked watches are checked against a
      // new view instead of the one that opened it.
      const DevicesView now = view(app);
      std::vector<DeviceEntry> extra;
      for (const auto& watch : chosen.watches) {
        // A list that changed under the sheet must not revoke another device at that place.
        if (watch.ticked && watch.index < now.entries.size() && now.entries[watch.index].name == watch.name) {
          extra.push_back(now.entries[watch.index]);
        }
      }
      ask_revoke(app, chosen.entry, extra);
    } else if (choice == 0 || dismissed) {
      memory.sheet.reset();
    }
    return;
  }
  if (auto* linux_node = std::get_if<sheet::Linux>(&*memory.sheet)) {
    std::optional<int> choice;
    const bool dismissed = kit::sheet("devices-linux", kLinuxWidth, [&] { choice = linux_sheet(*linux_node); });
    if (choice == 1) {
      // Moved out first for the same reason as in the revoke sheet: the reset destroys what
      // linux_node points to.
      const DeviceEntry entry = std::move(linux_node->entry);
      memory.sheet.reset();
      ask_revoke(app, entry, {});
    } else if (choice == 0 || dismissed) {
      memory.sheet.reset();
    }
    return;
  }
  if (auto* notice = std::get_if<sheet::WifiNotice>(&*memory.sheet)) {
    std::optional<int> choice;
    const bool dismissed = kit::sheet("devices-wifi-notice", kWifiWidth, [&] { choice = wifi_notice(*notice); });
    if (!choice && !dismissed) return;
    memory.sheet.reset();
    auto& ui = app.ui_state();
    // Any way of closing the notice counts as seen, and the saved preference keeps it from coming
    // back after a restart.
    ui.wifi_notice_seen = true;
    ui.save_prefs();
    // Choice 2 also leads to the Devices section; the other answers only close the notice.
    if (choice == 2) {
      ui.settings.section = decltype(ui.settings.section)::Devices;
      app.place() = Settings{};
    }
  }
}

}  // namespace tovrel::desktop::ui::devices::live
