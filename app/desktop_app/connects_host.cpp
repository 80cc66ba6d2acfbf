// The owner's answers to connect requests of MCP clients that wait on the node, on this computer
// after an owner check or from the phone through the questions worker, and the
// disconnecting of a remote agent.
#include <fmt/format.h>

#include "app/desktop_app/app.hpp"
#include "app/desktop_app/connect_cards.hpp"

namespace tovrel::desktop {
namespace {

constexpr std::string_view kNoRemoteAccess = "This build of Tovrel has no remote access.";
constexpr std::string_view kNoLongerWaits = "This connect request does not wait any more. Nothing was connected.";

// The phone's answer; true when the node call failed, so the answer was not taken.
bool answer_connect(node::Node& node, const vault::SharedVaultSlot& slot, const questions::connect::ConnectAnswer& a) {
  // Both calls give a result that holds a value on success, so its absence is turned into the true
  // that means not taken.
  if (a.denied) return !node.deny_connect(a.request_id).has_value();
  const std::optional<std::string_view> device =
      a.device_name ? std::optional<std::string_view>(*a.device_name) : std::nullopt;
  // The optional view points into the answer's own string, which outlives this call.
  return !node.allow_connect_on(slot, a.request_id, device).has_value();
}

}  // namespace

std::vector<node::backend::PendingConnect> DesktopApp::remote_connects() const {
  if (!node_host) return {};
  return node_host->node()->pending_connects();
}

// Needs no owner check, since a denial grants nothing.
void DesktopApp::deny_connect(std::string_view request_id) {
  if (!node_host) return;
  if (auto denied = node_host->node()->deny_connect(request_id); !denied) return set_err(denied.error().message);
  set_ok("The connection is denied. Nothing was made.");
}

// The check carries the id, name, code and return host as they are now. complete_allow_connect
// later compares the id, code and host with the node's list.
void DesktopApp::ask_allow_connect(const node::backend::PendingConnect& request) {
  prepare_owner(owner_check::req::ConnectRemoteAgent{request.id, node::connect_name(request), request.match_code,
                                                     node::redirect_host(request.redirect_uri)},
                true);
}

void DesktopApp::complete_allow_connect(const owner_check::req::ConnectRemoteAgent& request,
                                        broker::approvals::owner_auth::OwnerProof proof) {
  if (!owner.session.epoch()) return set_err("The vault is locked. Nothing was connected.");
  {
    // The proof is used up here, for an act built from the same four values the owner was shown.
    // The guard lives only in this block: holding it further would keep the slot locked when
    // allow_connect_on needs it.
    auto guard = owner.session.unlocked_for(
        std::move(proof), broker::approvals::owner_auth::act::ConnectRemoteAgent{request.request_id, request.name,
                                                                                 request.code, request.redirect_host});
    if (!guard) return set_err(guard.error().message);
  }  // the node takes the vault slot itself
  if (!node_host) return set_err(kNoRemoteAccess);
  const auto& node = node_host->node();
  // The list is read again because the request may have been withdrawn or may have expired while
  // the owner's check was open.
  const auto waiting = node->pending_connects();
  // The owner confirmed this code and return host; a request that changed is not it.
  const bool still = std::any_of(waiting.begin(), waiting.end(), [&](const node::backend::PendingConnect& c) {
    return c.id == request.request_id && c.match_code == request.code && node::redirect_host(c.redirect_uri) == request.redirect_host;
  });
  if (!still) return set_err(kNoLongerWaits);
  // No device name is passed, as the owner confirmed on this computer; an answer from the phone
  // passes its device's name instead.
  auto allowed = node->allow_connect_on(owner.session.slot(), request.request_id, std::nullopt);
  if (!allowed) return set_err(allowed.error().message);
  set_ok(fmt::format("{} is connected to this computer. It sees no credential until you choose some in Agents.",
                     allowed->name));
}

void DesktopApp::disconnect_remote_agent(std::int64_t agent) {
  if (!node_host) return;
  if (auto revoked = node_host->node()->revoke_agent(owner.session.slot(), agent); !revoked) {
    return set_err(revoked.error().message);
  }
  set_ok("The remote agent is disconnected. Its token stops working.");
}

// Brings the questions worker's cards in step with the node's connect requests. It may run often:
// the hooks are set once, and a call with no change, no report and no expiry ends early.
void DesktopApp::sync_connects() {
  if (!node_host) return;
  const auto& node = node_host->node();
  if (!connects_hooked) {
    connects_hooked = true;
    // The callback holds its own copy of the flag's pointer and the wake function, not the app.
    // The flag is set before the repaint, so the frame it causes finds it.
    node->set_on_connects_change([changed = connects_changed, repaint = wake()] {
      changed->store(true);
      repaint();
    });
    if (questions_worker) {
      questions_worker->set_on_connect_answer(
          [weak = std::weak_ptr<node::Node>(node), slot = owner.session.slot()](const questions::connect::ConnectAnswer& a) {
            const auto held = weak.lock();
            return !held || answer_connect(*held, slot, a);
          });
    }
  }
  // Taken before the worker is checked, so without a worker these ends are dropped together with
  // the map of posted cards.
  auto reported = node->take_connect_ends();
  if (!questions_worker) {
    posted_connects.clear();
    return;
  }
  const std::uint64_t now = unix_now();
  // The exchange comes first so that it runs on every pass and clears the flag before the list is
  // read. A change that arrives after that sets it again and is handled by a later call, not lost.
  if (!connects_changed->exchange(false) && reported.empty() && !connect_cards::any_expired(posted_connects, now)) {
    return;
  }
  const auto pending = node->pending_connects();
  // This call also updates posted_connects, so the cards and ends it returns must all be handed to
  // the worker below; a dropped one would not be planned again.
  auto planned = connect_cards::plan(posted_connects, pending, reported, own_device_name(current_vault_id()), now);
  for (auto& card : planned.post) {
    (void)questions_worker->post_connect(std::move(card));  // a request queued before stays as it is
  }
  for (const auto& ended : planned.end) questions_worker->end_connect(ended.id, ended.how);
}

}  // namespace tovrel::desktop
