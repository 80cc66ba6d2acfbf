// The owner's choices about the node's routes besides Funnel, the tailnet part of the node
// status, the trust a device pairing with the running route pins, and the sorting of start
// failures into problems the window can explain.
#include "node/node.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "companion/membership.hpp"
#include "vault/device_records/cloud_device_records.hpp"

namespace tovrel::node {
namespace {

// Where a Funnel policy message points the owner: the admin console or Tailscale's site.
constexpr std::string_view kLinkPrefixes[] = {"https://login.tailscale.com/", "https://tailscale.com/"};
// A longer word is passed over rather than cut, so a shorter link later in the message can still
// be found.
constexpr std::size_t kMaxLinkBytes = 300;
// 1023 is refused and 1024 accepted. The upper end needs no constant, because a std::uint16_t
// cannot go above 65535.
constexpr std::uint16_t kLowestTailnetPort = 1024;

NodeError bad_tailnet_port() {
  return NodeError::make("invalid_request", "Choose a port from 1024 to 65535, not 8443 or 10000.");
}

// The message's words, split at Unicode white space.
std::vector<std::string_view> words_of(std::string_view message) {
  // The words are views into message, so they are valid only while its storage lives.
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < message.size()) {
    const auto decoded = text::decode_utf8(message, pos);
    if (text::is_white_space(decoded.code_point)) {
      // The current word runs from start to pos. White space right after white space leaves the
      // two equal, so "a  b" gives two words and no empty one.
      if (pos > start) words.push_back(message.substr(start, pos - start));
      start = pos + decoded.length;
    }
    pos += decoded.length;
  }
  // A last word with no white space after it is still pending here.
  if (pos > start) words.push_back(message.substr(start));
  return words;
}

// The range 33 to 126 leaves out the space and the control characters. A byte of a multi-byte
// UTF-8 character fails too, whether char is signed (negative) or unsigned (above 126).
bool printable_ascii(std::string_view word) {
  return std::all_of(word.begin(), word.end(), [](char c) { return c >= 33 && c <= 126; });
}

std::optional<std::string> policy_link(std::string_view message) {
  for (auto word : words_of(message)) {
    while (!word.empty() && (word.back() == ')' || word.back() == ',' || word.back() == '.')) word.remove_suffix(1);
    // Each prefix ends in a slash, so a host that merely begins with the same letters, such as
    // tailscale.com.example, does not match.
    const bool known = std::any_of(std::begin(kLinkPrefixes), std::end(kLinkPrefixes),
                                   [&](std::string_view prefix) { return word.starts_with(prefix); });
    if (known && word.size() <= kMaxLinkBytes && printable_ascii(word)) return std::string(word);
  }
  return std::nullopt;
}

}  // namespace

// No value means there is nothing to explain: the route is off, the node is stopped or the vault
// is locked. funnel_port is the port in use at the failure and matters only when that port was
// taken.
std::optional<RouteProblem> RouteProblem::of(const NodeError& error, std::uint16_t funnel_port) {
  if (error.code == "route_off" || error.code == "node_stopped" || error.code == "vault_locked") return std::nullopt;
  RouteProblem problem;
  if (error.code == "no_tailscale") problem.kind = Kind::no_tailscale;
  else if (error.code == "tailscale_not_connected") problem.kind = Kind::not_connected;
  else if (error.code == "funnel_policy") {
    problem.kind = Kind::funnel_policy;
    problem.link = policy_link(error.message);
  } else if (error.code == "funnel_port_taken") {
    problem.kind = Kind::port_taken;
    // Switching is offered only from the default port. With 8443 taken this is true; with 10000
    // taken it is false.
    problem.can_switch = funnel_port == funnel::kDefaultFunnelPort;
  } else if (error.code == "funnel_https_public") {
    problem.kind = Kind::https_public;
  } else {
    // A code with no kind of its own keeps the default kind and passes its text on unchanged. No
    // other branch fills message.
    problem.message = error.message;
  }
  return problem;
}

// Saves the choice first, then stops a running node that no longer matches it. Nothing here starts
// a node, so switching the route on takes effect at the next start. A failed save returns before
// the running node is touched.
std::expected<void, NodeError> Node::set_tailnet(const vault::SharedVaultSlot& slot, bool on) {
  {
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = open_vault(*slot);
    if (!vault) return std::unexpected(vault_locked());
    if (!vault->update_cloud_node(vault::cloud::NodeInt::TailnetOn, on ? 1 : 0)) {
      return std::unexpected(NodeError::make("vault_error", "The route setting cannot be saved."));
    }
  }
  // Counted after each successful save, even when the stored value was already the same.
  route_changes_.fetch_add(1);
  bool stale = false;
  {
    std::lock_guard lock(state_mutex_);
    // Stale means the route is wanted but absent, or present but unwanted. A node that is not
    // running has nothing to stop.
    stale = running_ && on != running_->route.has_value();
  }
  if (stale) stop_running();
  return {};
}

// No port means the default. The vault is looked at before the number, so a locked vault is
// reported even when the port would be refused as well.
std::expected<void, NodeError> Node::set_tailnet_port(const vault::SharedVaultSlot& slot,
                                                      std::optional<std::uint16_t> port) {
  {
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = open_vault(*slot);
    if (!vault) return std::unexpected(vault_locked());
    if (port && (*port < kLowestTailnetPort || *port == funnel::kDefaultFunnelPort || *port == funnel::kOtherFunnelPort)) {
      return std::unexpected(bad_tailnet_port());
    }
    // The absence itself is stored, not the default's number, so readers fall back to
    // kDefaultTailnetPort when they need a port.
    const std::optional<std::int64_t> stored = port ? std::optional<std::int64_t>(*port) : std::nullopt;
    if (!vault->update_cloud_node(vault::cloud::NodeOptionalInt::TailnetPort, stored)) {
      return std::unexpected(bad_tailnet_port());
    }
  }
  route_changes_.fetch_add(1);
  const std::uint16_t wanted = port.value_or(kDefaultTailnetPort);
  bool stale = false;
  {
    std::lock_guard lock(state_mutex_);
    // Compares real ports: with a route on 8444, the default, clearing the setting keeps the node,
    // while 9000 stops it. A node running without a tailnet route is left alone.
    stale = running_ && running_->route && running_->route->port() != wanted;
  }
  if (stale) stop_running();
  return {};
}

// Also false when the node is stopped or has no tailnet route.
bool Node::without_peer_addresses() const {
  std::lock_guard lock(state_mutex_);
  return running_ && running_->route && running_->route->without_peer_addresses();
}

// Builds the status in stages and returns early with what is known so far. The slot's mutex and
// state_mutex_ are taken in turn, never nested, so the stages may see slightly different moments.
TailnetStatus Node::tailnet_status(const vault::SharedVaultSlot& slot) const {
  TailnetStatus status;
  status.push_gateway = options_.push_gateway;
  {
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = open_vault(*slot);
    if (!vault) return status;
    auto setting = vault->cloud_node_setting();
    if (!setting) return status;
    status.push_gateway = setting->push_gateway.value_or(options_.push_gateway);
    status.port = setting->tailnet_port.value_or(kDefaultTailnetPort);
    status.tailnet_on = setting->tailnet_on;
  }
  // Copied out under the lock. Below, a filled pin also tells that a route was running.
  std::optional<net::pin::Pin> pin;
  {
    std::lock_guard lock(state_mutex_);
    if (running_ && running_->route) {
      const auto& route = *running_->route;
      status.address = route.origin();
      status.bound = route.bound();
      status.through_serve = route.serve_tcp();
      status.device_name = options_.device_name;
      status.route_up = true;
      pin = route.pin();
    }
  }
  if (pin) {
    status.pin = pin->text();
    status.words = pin->words();
  } else if (status.tailnet_on) {
    // The route is wanted but not up, so the address it would have is worked out from Tailscale.
    // This runs a command, hence with no lock held. If it fails, address stays empty.
    if (auto here = tailnet::find(*options_.tailscale)) {
      status.address = fmt::format("https://{}:{}", here->ipv4.text(), status.port);
    }
  }

  std::optional<vault::trusted_device::RelayMembership> membership;
  {
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = open_vault(*slot);
    if (!vault) return status;
    auto read = relay::membership::questions_membership(*vault);
    if (!read || !*read) return status;
    membership.emplace((*read)->clone());
  }
  std::optional<std::string> pairing;
  {
    std::lock_guard lock(state_mutex_);
    if (running_ && !running_->route && running_->pairing) pairing = running_->pairing->origin;
  }
  const std::optional<std::string> here = status.address ? status.address : pairing;
  // The approvals count as hosted here only when the membership names exactly this origin and has
  // a pin. The right origin without a pin is still reported as another relay.
  if (!here || *here != membership->relay_url || !membership->pin) {
    status.other_relay = membership->relay_url;
    return status;
  }
  status.hosted_team = membership->team_id;
  if (!status.route_up && !pairing) return status;

  // Read from the node before the slot is locked again. If the node is gone or refuses the team,
  // the list stays empty.
  std::vector<backend::NodeDevice> devices;
  if (auto state = shared()) {
    state->with_node([&](backend::RunningNode& node, const std::string&) {
      if (auto listed = node.devices(membership->team_id)) devices = std::move(*listed);
    });
  }
  std::lock_guard lock(slot->mutex);
  vault::Vault* vault = open_vault(*slot);
  for (const auto& device : devices) {
    NodeDeviceView view;
    view.last_seen = device.last_seen_at;
    view.name = device.device_name;
    view.role = device.member_role;
    view.id = device.device_id;
    view.created_at = device.created_at;
    view.key_holder = device.key_holder;
    view.push = device.push;
    view.this_mac = static_cast<std::int64_t>(device.device_id) == membership->device_id;
    // The vault may have been locked since the last look. The devices are then still listed, under
    // the names the node has for them.
    if (vault) {
      if (auto trusted = vault->trusted_device_by_relay_id(membership->team_id, device.device_id); trusted && *trusted) {
        view.name = (*trusted)->name;
        view.kind = (*trusted)->kind;
      }
    }
    status.devices.push_back(std::move(view));
  }
  return status;
}

std::optional<std::string> Node::pairing_origin() const {
  std::lock_guard lock(state_mutex_);
  if (!running_) return std::nullopt;
  if (running_->route) return running_->route->origin();
  if (running_->pairing) return running_->pairing->origin;
  return std::nullopt;
}

// The tailnet route wins over the pairing entry, as in pairing_origin. A pairing entry has no
// alternative addresses to offer.
std::expected<PairingTrust, NodeError> Node::pairing_trust() const {
  std::lock_guard lock(state_mutex_);
  if (running_ && running_->route) {
    return PairingTrust{running_->route->origin(), running_->route->pin(), running_->route->alternatives()};
  }
  if (running_ && running_->pairing) return PairingTrust{running_->pairing->origin, running_->pairing->pin, {}};
  return std::unexpected(node_stopped());
}

std::expected<RouteInfo, NodeError> Node::route_info() const {
  std::lock_guard lock(state_mutex_);
  if (running_ && (running_->route || running_->pairing)) {
    RouteInfo info;
    if (running_->route) {
      info.origin = running_->route->origin();
      info.device_name = options_.device_name;
    } else {
      info.origin = running_->pairing->origin;
      info.device_name = running_->pairing->device_name;
    }
    info.epoch = running_->shared->epoch();
    return info;
  }
  return std::unexpected(NodeError::make(
      "tailnet_off", "The node of this computer is not on the tailnet. Turn on \u201cReachable on your tailnet\u201d."));
}

// Brings the membership's pin and alternatives in line with the running route, in the vault and in
// the caller's copy.
std::expected<void, NodeError> Node::take_route_trust(const vault::SharedVaultSlot& slot, const vault::Epoch& epoch,
                                                      vault::trusted_device::RelayMembership& membership) {
  auto trust = pairing_trust();
  if (!trust) return std::unexpected(trust.error());
  const std::string pin = trust->pin.text();
  // Compared with the caller's copy, before the vault is touched, so a match succeeds even with a
  // locked vault.
  if (membership.pin == pin && membership.alt == trust->alternatives) return {};
  {
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = open_vault(*slot);
    // A different epoch means the slot no longer holds the session the caller began with, so
    // nothing is written to it.
    if (!vault || vault->epoch() != epoch) return std::unexpected(vault_locked());
    if (!vault->set_membership_trust(membership.team_id, pin, trust->alternatives)) {
      return std::unexpected(NodeError::make("vault_error", "The relay membership cannot be saved."));
    }
  }
  // The caller's copy changes only after the save, so a failure leaves it as it was.
  membership.pin = pin;
  membership.alt = std::move(trust->alternatives);
  return {};
}

}  // namespace tovrel::node
