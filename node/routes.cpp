// The owner's choices about the node's routes besides Funnel, and the sorting of start
// failures into problems the window can explain.
#include "node/node.hpp"

#include "common/text.hpp"
#include "vault/devices/cloud_device_records.hpp"

namespace tovrel::node {
namespace {

// Where a Funnel policy message points the owner: the admin console or Tailscale's site.
constexpr std::string_view kLinkPrefixes[] = {"https://login.tailscale.com/", "https://tailscale.com/"};
constexpr std::size_t kMaxLinkBytes = 300;
constexpr std::uint16_t kLowestTailnetPort = 1024;

NodeError vault_locked() { return NodeError::make("vault_locked", "The vault is locked."); }
NodeError bad_tailnet_port() {
  return NodeError::make("invalid_request", "Choose a port from 1024 to 65535, not 8443 or 10000.");
}

vault::Vault* open_vault(vault::VaultSlot& slot) {
  vault::Vault* vault = slot.usable();
  if (!vault || !vault->connection()) return nullptr;
  return vault;
}

// The message's words, split at Unicode white space.
std::vector<std::string_view> words_of(std::string_view message) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < message.size()) {
    const auto decoded = text::decode_utf8(message, pos);
    if (text::is_white_space(decoded.code_point)) {
      if (pos > start) words.push_back(message.substr(start, pos - start));
      start = pos + decoded.length;
    }
    pos += decoded.length;
  }
  if (pos > start) words.push_back(message.substr(start));
  return words;
}

bool printable_ascii(std::string_view word) {
  return std::all_of(word.begin(), word.end(), [](char c) { return c >= 33 && c <= 126; });
}

std::optional<std::string> policy_link(std::string_view message) {
  for (auto word : words_of(message)) {
    while (!word.empty() && (word.back() == ')' || word.back() == ',' || word.back() == '.')) word.remove_suffix(1);
    const bool known = std::any_of(std::begin(kLinkPrefixes), std::end(kLinkPrefixes),
                                   [&](std::string_view prefix) { return word.starts_with(prefix); });
    if (known && word.size() <= kMaxLinkBytes && printable_ascii(word)) return std::string(word);
  }
  return std::nullopt;
}

}  // namespace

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
    problem.can_switch = funnel_port == funnel::kDefaultFunnelPort;
  } else if (error.code == "funnel_https_public") {
    problem.kind = Kind::https_public;
  } else {
    problem.message = error.message;
  }
  return problem;
}

// Called from the Devices page's route switch, which the screens' slice draws.
std::expected<void, NodeError> Node::set_tailnet(const vault::SharedVaultSlot& slot, bool on) {
  {
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = open_vault(*slot);
    if (!vault) return std::unexpected(vault_locked());
    if (!vault->update_cloud_node(vault::cloud::NodeInt::TailnetOn, on ? 1 : 0)) {
      return std::unexpected(NodeError::make("vault_error", "The route setting cannot be saved."));
    }
  }
  // This build serves the node on its public route only, so a running node never has a
  // tailnet route: switching it on restarts the node, switching it off keeps it.
  if (on && is_running()) stop_running();
  return {};
}

// Called from the Devices page's port field, which the screens' slice draws.
std::expected<void, NodeError> Node::set_tailnet_port(const vault::SharedVaultSlot& slot,
                                                      std::optional<std::uint16_t> port) {
  {
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = open_vault(*slot);
    if (!vault) return std::unexpected(vault_locked());
    if (port && (*port < kLowestTailnetPort || *port == funnel::kDefaultFunnelPort || *port == funnel::kOtherFunnelPort)) {
      return std::unexpected(bad_tailnet_port());
    }
    const std::optional<std::int64_t> stored = port ? std::optional<std::int64_t>(*port) : std::nullopt;
    if (!vault->update_cloud_node(vault::cloud::NodeOptionalInt::TailnetPort, stored)) {
      return std::unexpected(bad_tailnet_port());
    }
  }
  // No running node has a tailnet route in this build, so none listens on the old port.
  return {};
}

}  // namespace tovrel::node
