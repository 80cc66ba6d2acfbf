// The controller behind the Devices page: keeps the node status fresh on background tasks
// while the page is drawn, carries out a revoke or a route change once the owner check
// passed (checking the proof again first), and drives this Mac's pairing window for the
// add-an-approval-device sheet.
#include "app/desktop/app.hpp"

#include <fmt/format.h>

#include "companion/pairing.hpp"

namespace tovrel::desktop {
namespace {

namespace act = broker::approvals::owner_auth::act;

// While the page is drawn the node status is read this often.
constexpr std::chrono::seconds kNodeStatusEvery{10};

constexpr std::string_view kUnlockFirst = "Unlock the vault first.";
constexpr std::string_view kRevokeMismatch = "The owner check did not match. Nothing was revoked.";
constexpr std::string_view kRouteMismatch = "The owner check did not match. Nothing changed.";
constexpr std::string_view kNoNodeRevoke = "This build has no node. Nothing was revoked.";
constexpr std::string_view kNoNodeRoute = "This build has no node. Nothing changed.";
constexpr std::string_view kNoAnswer = "The node did not answer. Nothing changed.";

}  // namespace

ui::DevicesNode DesktopApp::devices_node() const {
  ui::DevicesNode out;
  out.present = node_host != nullptr;
  out.status = node_cache.status ? &*node_cache.status : nullptr;
  if (node_host) out.start_error = node_host->last_failure();
  out.last_tailnet_on = node_cache.last_tailnet_on;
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
        set_err(kNoAnswer);
      }
    }
  }
  if (!node_host) return;
  if (node_cache.status_task) {
    auto polled = node_cache.status_task->poll();
    if (std::holds_alternative<owner_check::Waiting>(polled)) return;  // one read at a time
    if (auto* status = std::get_if<node::NodeStatus>(&polled)) {
      // A locked vault reads as "route off"; the page keeps telling the route it last saw.
      if (status->route_on || owner.session.epoch()) node_cache.last_tailnet_on = status->route_on;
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
    // This build's node lists no paired devices, so the page offers none of them to revoke.
    return set_err(kNoNodeRevoke);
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
        if (auto saved = node->set_route(slot, on); !saved) {
          return std::pair(std::string(), saved.error().message);
        }
        return std::string(on ? "This Mac is reachable on your tailnet."
                              : "This Mac is off your tailnet. Approvals go through Tovrel relay.");
      },
      any_thread_waker());
  if (on) node_cache.route_on_at = deps_.clocks->mono();
  else node_cache.route_on_at.reset();
}

// ---- the pairing window of the add-an-approval-device sheet ----

void DesktopApp::start_device_pairing() {
  end_device_pairing();
  // An iPhone pairs with this Mac's listener, which the owner asks for by adding one.
  if (!std::holds_alternative<companion::Running>(companion_listener)) set_companion_on(true);
  open_companion_pairing();
}

void DesktopApp::end_device_pairing() {
  if (owner_dialog_ && owner_dialog_->request.is<owner_check::req::PairIphone>()) close_owner_check();
  cancel_companion_pairing();  // wipes the link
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

ui::DevicePairing DesktopApp::device_pairing() const {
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
