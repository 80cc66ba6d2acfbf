// What the agents screens need of the app beyond the owner checks.
#include "app/desktop_app/app.hpp"

#include <fmt/format.h>

namespace tovrel::desktop {

// Connects the agents screens to the clipboard, the remote-access node and the vault session, and
// reports most outcomes through the status line. Polling keeps one status request open at a time
// and stores the latest report, while the switches ask the node and make the next poll run early
// where old data no longer counts. Turning access on and adding an agent first spend an owner
// proof on a short vault guard, which must be gone before the node takes the vault slot. Copying
// is refused without a session epoch, since the clipboard needs one to tie the copied value to.
bool DesktopApp::copy_concealed(SecretText value, std::uint64_t seconds) {
  const auto epoch = owner.session.epoch();
  if (!epoch) return false;
  return flows.clipboard.copy_for(std::move(value), seconds, *epoch, deps_.clocks->mono()).has_value();
}

ui::agent_setup::SetupPlaces DesktopApp::setup_places() const {
  ui::agent_setup::SetupPlaces places;
  places.program = deps_.program_path;
  return places;
}

}  // namespace tovrel::desktop

// ---- remote access ----
namespace tovrel::desktop {

// Runs in three steps: take in a finished report, stop if a request is still open, then either ask
// again or plan a repaint. Taking the report first matters, because it clears the pending flag and
// restarts the interval before both are tested.
void DesktopApp::poll_remote_access() {
  if (!remote_node) return;
  const MonoTime now = deps_.clocks->mono();
  if (auto report = remote_node->take_report()) {
    remote_state = std::move(*report);
    remote_state.reported = true;
    remote_report_at = now;
    remote_request_pending = false;
  }
  // An open request holds back further ones, except when remote_poll_now says that the state has
  // changed since it was sent.
  if (remote_request_pending && !remote_poll_now) return;
  const bool due = remote_poll_now || !remote_report_at || now - *remote_report_at >= ui::agents_page::kStatusEvery;
  if (due) {
    remote_node->request_status();
    remote_request_pending = true;
    remote_poll_now = false;
    return;
  }
  // Asks for a frame just when the next request falls due. With an interval of 10 s and a report 4
  // s old, that is in 6 s. The optional is filled here, because a missing report time counts as
  // due and has returned above.
  repaint_after(ui::agents_page::kStatusEvery - (now - *remote_report_at));
}

void DesktopApp::remote_access_off() {
  if (!remote_node) return;
  if (auto off = remote_node->remote_access_off(); !off) {
    set_err(off.error());
    return;
  }
  set_ok("Remote access is off. No remote agent reaches this computer.");
}

void DesktopApp::complete_remote_access_on(broker::approvals::owner_auth::OwnerProof proof) {
  {
    // The proof is moved in and checked against this one act. The guard serves only for that check
    // and ends with the block.
    auto guard = owner.session.unlocked_for(std::move(proof), broker::approvals::owner_auth::act::TurnOnRemoteAccess{});
    if (!guard) return set_err(guard.error().message);
  }  // the node takes the vault slot itself
  if (!node_host) return set_err("This build of Tovrel has no remote access.");
  if (auto on = node_host->remote_access_on(); !on) return set_err(on.error());
  // The stored report describes the time before the switch, so it is dropped and the next poll
  // asks anew.
  forget_remote_access_status();
  set_ok("Remote access is on. Give a remote agent the MCP address.");
}

// On failure the pair holds a code and a message, and the same message goes to the status line.
// The proof is bound to this name and number of days, so both must reach the node unchanged.
std::expected<node::CreatedRemoteAgent, std::pair<std::string, std::string>> DesktopApp::complete_add_remote_agent(
    const std::string& name, std::uint32_t days, broker::approvals::owner_auth::OwnerProof proof) {
  // set_err reads the message first; only then is it moved into the result.
  const auto refuse = [&](std::string code, std::string message) {
    set_err(message);
    return std::unexpected(std::pair{std::move(code), std::move(message)});
  };
  if (!owner.session.epoch()) return refuse("vault_locked", "The vault is locked. No agent was made.");
  {
    auto guard = owner.session.unlocked_for(std::move(proof), broker::approvals::owner_auth::act::AddRemoteAgent{name, days});
    if (!guard) return refuse(std::string(guard.error().code), guard.error().message);
  }  // the node takes the vault slot itself
  // The checks run left to right, so a missing host or a stopped node gives null without being
  // asked for its shared state. The local variable stays in scope during the call that uses its
  // broker.
  const auto state = node_host && node_host->node()->is_running() ? node_host->node()->shared() : nullptr;
  if (!state) return refuse("remote_off", "Remote access is not running. No agent was made.");
  auto added = node_host->node()->add_remote_agent(owner.session.slot(), state->broker(), name, days);
  if (!added) return refuse(added.error().code, added.error().message);
  set_ok(fmt::format("{} is added as a remote agent. The command line got its token.", added->name));
  return std::move(*added);
}

void DesktopApp::sync_remote_catalog() {
  if (node_host) node_host->sync_catalog();
  remote_poll_now = true;
}

// Clearing the report time alone would not be enough while a request is open; remote_poll_now gets
// past that.
void DesktopApp::forget_remote_access_status() {
  remote_state = {};
  remote_report_at.reset();
  remote_poll_now = true;
}

void DesktopApp::set_connect_route(bool on) {
  if (!remote_node) return;
  if (auto saved = remote_node->set_connect_route(on); !saved) {
    set_err(saved.error());
    return;
  }
  // Only a saved setting restarts the route. After a failed save the function has already
  // returned, with the error as the status.
  retry_node();
  set_ok(on ? "Tovrel Connect is on. This computer connects to it while the vault is unlocked."
            : "Tovrel Connect is off. Nothing reaches this computer through it.");
}

void DesktopApp::retry_node() {
  if (!remote_node) return;
  if (node_host) node_host->reset_route();
  remote_node->request_status();
  // Marks the request just sent as open and clears the early poll, so that poll_remote_access does
  // not send a second one in the next frame.
  remote_request_pending = true;
  remote_poll_now = false;
}

void DesktopApp::use_funnel_port(std::uint16_t port) {
  if (!remote_node) return;
  if (auto moved = remote_node->use_funnel_port(port); !moved) {
    set_err(moved.error());
    return;
  }
  set_ok(fmt::format("Remote access uses port {}. Give remote agents the new address.", port));
}

}  // namespace tovrel::desktop
