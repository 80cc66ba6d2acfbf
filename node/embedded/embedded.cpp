#include "node/embedded/embedded.hpp"

#include <sys/stat.h>

#include "relay/oauth/consent.hpp"

namespace tovrel_relay::embedded {
namespace {

using tovrel::node::NodeError;

NodeError node_error(const error::RelayError& error) { return NodeError::make(error.code, error.message); }

}  // namespace

error::RelayResult<EmbeddedNode> EmbeddedNode::start(config::RelayConfig config) {
  if (auto ok = config.check_listeners(); !ok) return std::unexpected(ok.error());
  struct stat st {};
  if (::lstat((config.data_dir / "relay.db").c_str(), &st) != 0) {
    if (auto ok = server::Relay::init_empty(config); !ok) return std::unexpected(ok.error());
  }
  auto relay = server::Relay::start(std::move(config));
  if (!relay) return std::unexpected(relay.error());
  return EmbeddedNode(std::move(*relay));
}

error::RelayResult<server::CoreHandle> EmbeddedNode::core(std::string_view team) const {
  const auto id = ids::TeamId::parse(team);
  server::CoreHandle found = id ? hub_->team(*id) : nullptr;
  if (!found) return tovrel::fail("not_found", "No such team.");
  return found;
}

NodeResult<std::vector<tovrel::node::backend::PendingConnect>> EmbeddedNode::pending_connects() const {
  auto waiting = server::oauth::pending(*hub_->directory().store(), now_unix());
  if (!waiting) return std::unexpected(node_error(waiting.error()));
  std::vector<tovrel::node::backend::PendingConnect> out;
  for (auto& view : *waiting) {
    out.push_back({std::move(view.id), std::move(view.client_id), std::move(view.client_name),
                   std::move(view.match_code), view.created_at, view.expires_at, std::move(view.redirect_uri)});
  }
  return out;
}

NodeResult<void> EmbeddedNode::decide_connect(const std::string& id,
                                              const std::optional<tovrel::node::backend::ConnectGrant>& grant) const {
  std::optional<server::oauth::AgentRef> decision;
  if (grant) {
    auto team = core(grant->team);
    if (!team) return std::unexpected(node_error(team.error()));
    decision = server::oauth::AgentRef{(*team)->id().str(), grant->agent};
  }
  if (auto decided = server::oauth::decide(*hub_, id, decision, now_unix()); !decided) {
    return std::unexpected(node_error(decided.error()));
  }
  return {};
}

void EmbeddedNode::stop() {
  relay_.stop();
  hub_.reset();
}

NodeResult<std::unique_ptr<tovrel::node::backend::RunningNode>> EmbeddedRelay::start(
    tovrel::node::backend::NodeConfig config) const {
  return start_on_tailnet(std::move(config), std::nullopt);
}

NodeResult<std::unique_ptr<tovrel::node::backend::RunningNode>> EmbeddedRelay::start_on_tailnet(
    tovrel::node::backend::NodeConfig settings, std::optional<tovrel::node::backend::NodeTailnet> tailnet) const {
  config::EmbeddedInputs inputs;
  inputs.data_dir = settings.dir;
  inputs.master_key = std::move(settings.key);
  inputs.public_url = settings.origin;
  inputs.public_listener = settings.public_listener;
  if (tailnet) {
    inputs.node_origin = tailnet->origin;
    inputs.push_gateway = tailnet->push_gateway;
    inputs.tailnet_listener = tailnet->listen;
    inputs.team_routes = tailnet->flag;
  }
  auto config = config::RelayConfig::embedded(std::move(inputs));
  if (!config) return std::unexpected(node_error(config.error()));
  auto with_origins = config::RelayConfig::with_public_origins(std::move(*config), settings.origins);
  if (!with_origins) return std::unexpected(node_error(with_origins.error()));
  with_origins->upstream.connect_timeout = upstream_.connect_timeout;
  with_origins->upstream.request_timeout = upstream_.io_timeout;
  auto node = EmbeddedNode::start(std::move(*with_origins));
  if (!node) return std::unexpected(node_error(node.error()));
  return std::make_unique<EmbeddedNode>(std::move(*node));
}

}  // namespace tovrel_relay::embedded
