// The phone companion controller of the desktop app: keeps the iPhone listener in step
// with the open vault's companion setting and epoch, and carries out the companion
// settings panel's switch, reset, pairing and removal.
#include "app/desktop_app/app.hpp"
#include "app/desktop_app/companion_host.hpp"

#include <fmt/format.h>

#include "common/codec.hpp"
#include "companion/hosts.hpp"
#include "owner/store_session/credential_requests.hpp"

namespace tovrel::desktop {
namespace {

namespace server = tovrel::companion::server;

// The port and epoch of the listener that runs or failed; none when it is off.
std::optional<std::pair<std::uint16_t, companion::Epoch>> current(const companion::Listener& listener) {
  // For a running listener the port comes from its handle, while a failed start has no handle and
  // so reports the port it was asked to use.
  if (const auto* running = std::get_if<companion::Running>(&listener)) {
    return std::pair(running->handle->port(), running->epoch);
  }
  if (const auto* failed = std::get_if<companion::Failed>(&listener)) return std::pair(failed->port, failed->epoch);
  return std::nullopt;
}

}  // namespace

namespace companion {

// This also clears added, so a caller that wants to show the paired iPhone must set it after this
// call. listener_for_sheet keeps its value.
void PairingState::close() {
  code.reset();  // SecretText wipes its bytes
  expires_at.reset();
  error.reset();
  open = false;
  asked = false;
  added.reset();
}

// Only the AddressInUse text names the port: with port 8443 the middle part reads "another program
// already uses port 8443". Kinds without their own case pass on the server's text.
std::string start_failure(const server::StartError& error, std::uint16_t port) {
  std::string inner;
  switch (error.kind) {
    case server::StartError::Kind::Permission: inner = "the vault does not allow it now"; break;
    case server::StartError::Kind::AddressInUse: inner = fmt::format("another program already uses port {}", port); break;
    default: inner = error.text; break;
  }
  return fmt::format("The iPhone listener did not start: {}. Nothing listens on the network.", inner);
}

}  // namespace companion

// Compares what the vault wants with what runs or failed, and acts only on a difference, so it can
// be called again and again. When no status can be read from the session, that counts as switched
// off.
void DesktopApp::sync_companion() {
  auto wanted = owner.session.companion_status();
  const bool want = wanted && wanted->enabled;
  if (auto now = current(companion_listener)) {
    if (!want) return stop_companion();
    // A failed start counts as settled too. If port 8443 failed in epoch E and the vault still
    // wants 8443 in E, nothing is tried again; a new port or a new epoch leads on to the stop and
    // a fresh start.
    if (now->first == wanted->port && now->second == wanted->epoch) return;
    stop_companion();
  }
  if (!want) return;
  const auto* running = std::get_if<BrokerRunning>(&broker);
  // The server needs the broker's approvals, so without them the failure is recorded with the
  // wanted port and epoch, which keeps later calls from repeating the attempt.
  if (!running || !running->handle || !running->handle->approvals()) {
    companion_listener = companion::Failed{std::string(companion::kNoBroker), wanted->port, wanted->epoch};
    return;
  }
  const std::string name = tovrel::companion::hosts::computer_name().value_or("Computer");
  // A gate set for checks takes the place of the one built from the owner's session.
  auto gate = owner_gate_for_checks ? owner_gate_for_checks() : owner_check::owner_gate(owner.session);
  auto options = server::CompanionOptions::make(
      owner.session.slot(), running->handle->approvals(), std::move(gate), name, TOVREL_VERSION,
      std::chrono::duration_cast<std::chrono::seconds>(running->handle->question_timeout()));
  // The port and the peer rule must be set before the options are moved into start.
  options.port = wanted->port;
  options.allow_local_peers = deps_.companion_local_peers;
  auto started = server::start(std::move(options));
  if (!started) {
    companion_listener =
        companion::Failed{companion::start_failure(started.error(), wanted->port), wanted->port, wanted->epoch};
    return;
  }
  // The epoch is kept beside the handle because the next sync compares it with the vault's epoch
  // to notice a new unlock.
  companion_listener = companion::Running{std::make_unique<server::CompanionHandle>(std::move(*started)), name,
                                          wanted->epoch};
}

// Once the iPhone's proven request waits in the window, the owner is asked to confirm
// pairing exactly that iPhone; dismissing the check ends the window as denied.
void DesktopApp::poll_companion_pairing() {
  if (!companion_pairing.open) return;
  // Only an owner check for pairing counts here; a check for another act leaves this false.
  const bool asking = owner_dialog_ && owner_dialog_->request.is<owner_check::req::PairIphone>();
  auto candidate = companion_candidate();
  if (companion_pairing.asked) {
    // The check was asked for, is gone, and the iPhone still waits without an error: the owner
    // dismissed it. A failed confirmation sets error first, so its window stays open to show the
    // message instead of being cancelled.
    if (!asking && candidate && !companion_pairing.error) cancel_companion_pairing();
    return;
  }
  // If another owner check is open, asked stays false and a later poll tries again, so the pairing
  // check never replaces it.
  if (!candidate || owner_dialog_) return;
  // Set before the check is prepared, so one waiting iPhone leads to one check and not to a new
  // one on each poll.
  companion_pairing.asked = true;
  prepare_owner(owner_check::req::PairIphone{candidate->device_id, candidate->device_name,
                                             codec::base64url_encode(candidate->request_key),
                                             codec::base64url_encode(candidate->approval_key)},
                true);
}

// Safe to call when the listener is already off: the variant then holds no handle, and only the
// pairing state and a leftover check are closed.
void DesktopApp::stop_companion() {
  // The member becomes Off before the stop begins, so code that looks at it meanwhile finds no
  // running listener. The handle lives in the local until this method returns.
  auto listener = std::exchange(companion_listener, companion::Off{});
  if (auto* running = std::get_if<companion::Running>(&listener)) running->handle->stop();
  companion_pairing.close();
  // A pairing check that outlived the listener could no longer be completed; checks for other acts
  // stay open.
  if (owner_dialog_ && owner_dialog_->request.is<owner_check::req::PairIphone>()) close_owner_check();
}

ui::settings::CompanionView DesktopApp::companion_view() const {
  if (const auto* failed = std::get_if<companion::Failed>(&companion_listener)) return {false, failed->text};
  return {std::holds_alternative<companion::Running>(companion_listener), std::nullopt};
}

// The setting is stored before the listener changes, so a failed write leaves the listener as it
// was.
void DesktopApp::set_companion_on(bool on) {
  if (auto stored = owner.session.set_companion_enabled(on); !stored) {
    set_err(stored.error().message);
    return;
  }
  if (!on) {
    stop_companion();
    set_note("The iPhone listener is off. Nothing listens on the network.");
    return;
  }
  // Syncing at once, rather than on a later frame, lets the result be reported here. An unchanged
  // earlier failure is not retried, and its text is shown again.
  sync_companion();
  if (const auto* running = std::get_if<companion::Running>(&companion_listener)) {
    set_ok(fmt::format("The iPhone listener is on, port {}. Paired Wi-Fi iPhones reach this computer.",
                       running->handle->port()));
  } else if (const auto* failed = std::get_if<companion::Failed>(&companion_listener)) {
    set_err(failed->text);
  }
}

// The session's answer has three outcomes: an error, true when a device was removed, and false
// when there was none left to remove.
void DesktopApp::remove_companion_device(std::string_view id, std::string_view name) {
  auto removed = owner.session.remove_companion_device(id);
  if (!removed) return set_err(removed.error().message);
  if (*removed) set_ok(fmt::format("The iPhone \"{}\" is removed. It cannot reach this computer any more.", name));
  else set_note(fmt::format("The iPhone \"{}\" was already removed.", name));
}

// The listener stops before the pairing data changes, which also ends an open pairing window. If
// the reset fails, the method returns with the listener off, and a later sync starts it again
// while the setting is on.
void DesktopApp::reset_companion() {
  stop_companion();
  if (auto reset = owner.session.reset_companion_pairing(); !reset) return set_err(reset.error().message);
  set_ok("Pairing is reset. Every iPhone is removed, and this computer has a new certificate. Pair each iPhone again.");
  sync_companion();
}

// Needs a running listener; otherwise only the error is set and open keeps its value. On success
// the link moves into the wiping SecretText, and open lets the poll look for a waiting iPhone.
void DesktopApp::open_companion_pairing() {
  const auto* running = std::get_if<companion::Running>(&companion_listener);
  if (!running) {
    companion_pairing.error = std::string(tovrel::companion::pairing::message(
        tovrel::companion::pairing::OpenPairingError::NotRunning));
    return;
  }
  auto invitation = running->handle->controller()->open();
  if (!invitation) {
    companion_pairing.error = std::string(tovrel::companion::pairing::message(invitation.error()));
    return;
  }
  companion_pairing.code = std::move(invitation->link);
  companion_pairing.expires_at = invitation->expires_at;
  companion_pairing.error.reset();
  companion_pairing.open = true;
}

// The server's window is cancelled first, so the iPhone is told it was denied. Without a running
// listener only the app's own state is closed.
void DesktopApp::cancel_companion_pairing() {
  if (const auto* running = std::get_if<companion::Running>(&companion_listener)) {
    running->handle->controller()->window().cancel();
  }
  companion_pairing.close();
}

std::optional<tovrel::companion::pairing::PairCandidate> DesktopApp::companion_candidate() {
  const auto* running = std::get_if<companion::Running>(&companion_listener);
  if (!running) return std::nullopt;
  auto view = running->handle->controller()->window().view();
  // The view can hold other states of the window; just the waiting one yields a candidate. Its
  // fields are copied out because the view is a local value.
  const auto* waiting = std::get_if<tovrel::companion::pairing::PairingView::Candidate>(&view.value);
  if (!waiting) return std::nullopt;
  return tovrel::companion::pairing::PairCandidate{waiting->device_id, waiting->device_name, waiting->request_key,
                                                   waiting->approval_key, {}};
}

// Runs after the owner's check, with the proof it gave. The listener may have stopped in between,
// so it is looked up again.
void DesktopApp::complete_pairing(const broker::approvals::owner_auth::OwnerProof& proof) {
  const auto* running = std::get_if<companion::Running>(&companion_listener);
  if (!running) return set_err("The iPhone listener is not running. Nothing was paired.");
  auto stored = running->handle->controller()->confirm(proof);
  if (!stored) {
    // Keeping the error in the pairing state stops the next poll from taking the finished check
    // for a dismissed one.
    companion_pairing.error = stored.error().message();
    return set_err(*companion_pairing.error);
  }
  // The order matters: close() clears added, so the name is stored after it.
  companion_pairing.close();
  companion_pairing.added = stored->name;
  set_ok(fmt::format("The iPhone \"{}\" is paired. It can approve runs with Face ID.", stored->name));
}

}  // namespace tovrel::desktop
