// The node's route through Tovrel Connect: the stored account setup, whether the route is
// wanted, its status for the window, and the node's registered public name at start.
#include <fmt/format.h>

#include "node/node.hpp"

namespace tovrel::node {

void Node::set_connect(std::optional<tunnel::ConnectSetup> setup) {
  std::lock_guard lock(connect_mutex_);
  connect_setup_ = std::move(setup);
  registration_failure_.reset();
}

std::optional<tunnel::ConnectSetup> Node::connect_wanted() const {
  if (!connect_route_on()) return std::nullopt;
  std::lock_guard lock(connect_mutex_);
  if (!connect_setup_ || !connect_setup_->auth || !connect_setup_->auth->has_account()) return std::nullopt;
  return connect_setup_;
}

ConnectRouteStatus Node::connect_status() const {
  ConnectRouteStatus status;
  {
    std::lock_guard lock(state_mutex_);
    if (running_ && running_->tunnel) status.tunnel = running_->tunnel->status();
  }
  std::optional<tunnel::ConnectSetup> setup;
  {
    std::lock_guard lock(connect_mutex_);
    if (connect_setup_ && connect_setup_->auth && connect_setup_->auth->has_account()) setup = connect_setup_;
    // A node that could not register starts no tunnel and tries again; without its reason
    // the window would only ever say that it connects.
    if (setup && !status.tunnel) status.registration_failure = registration_failure_;
  }
  if (setup) {
    status.account_ready = true;
    if (auto file = tunnel::load_node_file(options_.dir, setup->auth->origin(), setup->zone)) {
      status.public_name = file->public_name;
    }
  }
  status.route_on = connect_route_on();
  status.running = is_running();
  if (status.tunnel && status.tunnel->public_name) status.public_name = status.tunnel->public_name;
  return status;
}

std::expected<Node::ConnectName, NodeError> Node::connect_registration(const tunnel::ConnectSetup& setup, const SecretText& key) {
  auto made = tailnet::certificate(options_.dir, key.bytes().bytes(), options_.device_name);
  if (!made) return std::unexpected(made.error());
  ConnectName named{std::move(made->certificate), std::nullopt};
  const std::string pin = named.certificate.pin.text();
  auto file = tunnel::load_node_file(options_.dir, setup.auth->origin(), setup.zone);
  if (file && file->pin == pin) {
    named.registration = std::move(*file);
    std::lock_guard lock(connect_mutex_);
    registration_failure_.reset();
    return named;
  }
  auto registered = tunnel::register_now(*setup.auth, options_.dir, options_.device_name, pin, setup.zone);
  {
    std::lock_guard lock(connect_mutex_);
    if (registered) registration_failure_.reset();
    else registration_failure_ = registered.error().message();
  }
  if (!registered) {
    // The node starts on its other routes; the tunnel registers again when it connects.
    note_line(fmt::format("Tovrel Connect: {}.", registered.error().message()));
    return named;
  }
  named.registration = tunnel::load_node_file(options_.dir, setup.auth->origin(), setup.zone);
  if (!named.registration && !registered->public_name.empty()) {
    named.registration = tunnel::NodeFile{setup.auth->origin(), registered->node_id, registered->public_name, pin,
                                          registered->device_id.empty() ? std::nullopt
                                                                        : std::optional<std::string>(registered->device_id)};
  }
  return named;
}

}  // namespace tovrel::node
