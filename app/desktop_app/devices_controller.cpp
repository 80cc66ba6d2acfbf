// The controller behind the Devices page: keeps the node status fresh on background tasks
// while the page is drawn, carries out a revoke (on this computer's node for the devices it
// hosts) or a switch of the tailnet route once the owner check passed (checking the proof
// again first), moves the route to another port, and drives this computer's pairing window for
// the add-an-approval-device sheet.
#include "app/desktop_app/app.hpp"

#include <fmt/format.h>

#include "app/desktop_app/relay_parts.hpp"
#include "companion/pairing.hpp"

namespace tovrel::desktop {
namespace {

namespace act = broker::approvals::owner_auth::act;

// While the page is drawn the node status is read this often.
constexpr std::chrono::seconds kNodeStatusEvery{10};

constexpr std::string_view kRevokeMismatch = "The owner check did not match. Nothing was revoked.";
constexpr std::string_view kRouteMismatch = "The owner check did not match. Nothing changed.";
constexpr std::string_view kNoNodeRevoke = "This build has no node. Nothing was revoked.";
constexpr std::string_view kNoNodeRoute = "This build has no node. Nothing changed.";
constexpr std::string_view kNodeNoAnswer = "The node did not answer. Nothing changed.";

// A vault syncs when its sync state has a name of 1 to 64 letters, digits, "-" and "_".
bool syncs_by_state(std::string_view state) {
  constexpr std::size_t kMaxStateName = 64;
  return !state.empty() && state.size() <= kMaxStateName && std::all_of(state.begin(), state.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

ui::DevicesNode DesktopApp::devices_node() const {
  ui::DevicesNode out;
  out.present = node_host != nullptr;
  out.status = node_cache.status ? &*node_cache.status : nullptr;
  if (node_host) out.start_error = node_host->last_failure();
  out.last_tailnet_on = node_cache.last_tailnet_on;
  out.without_peer_addresses = node_host && node_host->node()->without_peer_addresses();
  return out;
}

void DesktopApp::poll_devices() {
  if (node_cache.action_task) {
    auto polled = node_cache.action_task->poll();
    if (!std::holds_alternative<owner_check::Waiting>(polled)) {
      node_cache.action_task.reset();
      node_cache.refresh = true;
      if (auto* result = std::get_if<NodeCache::ActionResult>(&polled)) {
        if (node_host) node_host->reset_route();
        if (const auto* success = std::get_if<std::string>(result)) {
          set_ok(*success);
        } else {
          const auto& [name, sentence] = std::get<std::pair<std::string, std::string>>(*result);
          if (!name.empty()) revoke_failed_.insert(name);
          set_err(sentence);
        }
      } else {
        set_err(kNodeNoAnswer);
      }
    }
  }
  if (!node_host) return;
  if (node_cache.status_task) {
    auto polled = node_cache.status_task->poll();
    if (std::holds_alternative<owner_check::Waiting>(polled)) return;  // one read at a time
    if (auto* status = std::get_if<node::NodeStatus>(&polled)) {
      // A locked vault reads as "route off"; the page keeps telling the route it last saw.
      if (status->tailnet.tailnet_on || owner.session.epoch()) node_cache.last_tailnet_on = status->tailnet.tailnet_on;
      node_cache.status = std::move(*status);
    }
    node_cache.status_task.reset();
    node_cache.status_at = deps_.clocks->mono();
  }
  const MonoTime now = deps_.clocks->mono();
  if (!node_cache.refresh && node_cache.status_at && now - *node_cache.status_at < kNodeStatusEvery) {
    repaint_after(std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(0),
                                                     *node_cache.status_at + kNodeStatusEvery - now));
    return;
  }
  node_cache.refresh = false;
  auto node = node_host->node();
  auto slot = owner.session.slot();
  node_cache.status_task = owner_check::spawn<node::NodeStatus>(
      [node, slot] { return node->status(slot); }, any_thread_waker());
}

void DesktopApp::devices_check_again() {
  node_cache.refresh = true;
  if (node_host) node_host->reset_route();
  repaint();
}

void DesktopApp::devices_revoke(const owner_check::req::RevokeDevices& request,
                                const broker::approvals::owner_auth::OwnerProof& proof) {
  if (!owner.session.epoch()) return set_err(kUnlockFirst);
  {
    // The guard is dropped before anything below takes the vault again.
    auto checked = owner.session.unlocked_for(proof, owner_check::revoke_devices_action(request));
    if (!checked) return set_err(kRevokeMismatch);
  }
  revoke_failed_.erase(request.name);
  if (request.vault) {
    if (auto refused = relay_turn_off(*request.vault, false, std::nullopt)) {
      revoke_failed_.insert(request.name);
      return set_err(*refused);
    }
    return set_ok(fmt::format("{} revoked", request.name));
  }
  if (request.on_node) {
    if (!node_host) {
      revoke_failed_.insert(request.name);
      return set_err(kNoNodeRevoke);
    }
    auto node = node_host->node();
    auto slot = owner.session.slot();
    node_cache.action_task = owner_check::spawn<NodeCache::ActionResult>(
        [node, slot, request]() -> NodeCache::ActionResult {
          for (const auto& [id, uuid] : request.devices) {
            if (auto revoked = node->revoke_device(slot, id, uuid); !revoked) {
              return std::pair(request.name, revoked.error().message);
            }
          }
          return fmt::format("{} revoked", request.name);
        },
        any_thread_waker());
    return;
  }
  std::size_t removed = 0, asked = 0;
  for (const auto& [number, id] : request.devices) {
    if (id.empty()) continue;
    ++asked;
    if (!request.wifi) continue;
    auto gone = owner.session.remove_companion_device(id);
    if (!gone) {
      revoke_failed_.insert(request.name);
      return set_err(gone.error().message);
    }
    if (*gone) ++removed;
  }
  node_cache.refresh = true;
  // Saying "revoked" when no device was touched would leave the owner trusting a revoke
  // that never happened.
  if (asked == 0) return set_note(fmt::format("{} lists no device to remove. Nothing was revoked.", request.name));
  if (!request.wifi) {
    // Devices of the questions team: each leaves the vault's trust first, then the relay.
    for (const auto& [number, id] : request.devices) {
      if (!id.empty()) questions_remove_device_checked(id);
    }
    return;
  }
  if (removed == 0) return set_note(fmt::format("{} was already revoked. Nothing changed.", request.name));
  set_ok(fmt::format("{} revoked", request.name));
}

void DesktopApp::devices_set_route(bool on, const broker::approvals::owner_auth::OwnerProof& proof) {
  if (!owner.session.epoch()) return set_err(kUnlockFirst);
  {
    auto checked = owner.session.unlocked_for(proof, act::SetTailnetRoute{on});
    if (!checked) return set_err(kRouteMismatch);
  }
  if (!node_host) return set_err(kNoNodeRoute);
  auto node = node_host->node();
  auto slot = owner.session.slot();
  node_cache.action_task = owner_check::spawn<NodeCache::ActionResult>(
      [node, slot, on]() -> NodeCache::ActionResult {
        if (auto saved = node->set_tailnet(slot, on); !saved) {
          return std::pair(std::string(), saved.error().message);
        }
        return std::string(on ? "This computer is reachable on your tailnet."
                              : "This computer is off your tailnet. Approvals go through Tovrel relay.");
      },
      any_thread_waker());
  if (on) node_cache.route_on_at = deps_.clocks->mono();
  else node_cache.route_on_at.reset();
}

void DesktopApp::devices_use_port(std::uint16_t port) {
  if (!node_host) return;
  if (auto saved = node_host->node()->set_tailnet_port(owner.session.slot(), port); !saved) {
    return set_err(saved.error().message);
  }
  node_cache.refresh = true;
  node_host->reset_route();
  set_ok(fmt::format("The node of this computer uses port {} now.", port));
}

std::vector<std::pair<std::string, ui::devices::target::LinuxNode>> DesktopApp::relay_nodes() const {
  std::vector<std::pair<std::string, ui::devices::target::LinuxNode>> out;
  if (!vaults.registry) return out;
  for (const auto& entry : vaults.registry->entries()) {
    const auto link = vaults.registry->sync_link(entry.id);
    if (!link || !syncs_by_state(link->state) || !link->relay || !link->relay->pin) continue;
    const auto& relay = link->relay;
    out.emplace_back(entry.name, ui::devices::target::LinuxNode{entry.id, relay->team_id, relay->url, relay->device_id});
  }
  return out;
}

// ---- the pairing window of the add-an-approval-device sheet ----

void DesktopApp::start_device_pairing() {
  close_device_pairing_window();
  // An iPhone pairs with this computer's listener, which the owner turns on from the sheet; it
  // listens only while the sheet is open, unless an iPhone paired or the owner had it on.
  if (!std::holds_alternative<companion::Running>(companion_listener)) {
    const auto before = owner.session.companion_status();
    // The owner asked for it now: a start that failed earlier is tried again.
    if (std::holds_alternative<companion::Failed>(companion_listener)) stop_companion();
    set_companion_on(true);
    // Even a failed start leaves the setting on, which closing the sheet puts back.
    if (!before || !before->enabled) companion_pairing.listener_for_sheet = true;
  }
  open_companion_pairing();
}

void DesktopApp::close_device_pairing_window() {
  if (owner_dialog_ && owner_dialog_->request.is<owner_check::req::PairIphone>()) close_owner_check();
  cancel_companion_pairing();  // wipes the link
}

void DesktopApp::end_device_pairing() {
  const bool stop = std::exchange(companion_pairing.listener_for_sheet, false) && !companion_pairing.added;
  close_device_pairing_window();
  if (stop && owner.session.epoch()) set_companion_on(false);
}

void DesktopApp::confirm_device_pairing() {
  if (owner_dialog_ && owner_dialog_->request.is<owner_check::req::PairIphone>()) return;
  // The next frame's pairing poll asks for the owner check of the waiting iPhone again.
  companion_pairing.asked = false;
  poll_companion_pairing();
}

void DesktopApp::refuse_device_pairing() {
  // Closing the window refuses the waiting iPhone; a fresh link follows.
  start_device_pairing();
}

ui::DevicePairing DesktopApp::device_pairing() {
  ui::DevicePairing out;
  out.open = companion_pairing.open;
  if (companion_pairing.expires_at) {
    // The window keeps time by the system clock; the sheet counts down by the app's.
    const std::uint64_t now = tovrel::companion::pairing::SystemClock().unix_seconds();
    const std::uint64_t left = *companion_pairing.expires_at > now ? *companion_pairing.expires_at - now : 0;
    out.expires_at = unix_now() + left;
  }
  out.error = companion_pairing.error;
  out.added = companion_pairing.added;
  out.asking = owner_dialog_ && owner_dialog_->request.is<owner_check::req::PairIphone>();
  if (const auto* failed = std::get_if<companion::Failed>(&companion_listener)) {
    out.port = failed->port;
    out.listener_error = failed->text;
  } else if (const auto* running = std::get_if<companion::Running>(&companion_listener)) {
    out.listening = true;
    out.port = running->handle->port();
  } else if (auto wanted = owner.session.companion_status()) {
    out.port = wanted->port;
  }
  if (const auto* running = std::get_if<companion::Running>(&companion_listener); running && companion_pairing.open) {
    auto view = running->handle->controller()->window().view();
    if (const auto* waiting = std::get_if<tovrel::companion::pairing::PairingView::Candidate>(&view.value)) {
      out.candidate = waiting->device_name;
    }
  }
  return out;
}

std::optional<SecretText> DesktopApp::device_link() const {
  if (!companion_pairing.code) return std::nullopt;
  return companion_pairing.code->clone();
}

}  // namespace tovrel::desktop
