// The app's remote-access node for window tests: made as the app makes it, on the
// in-process relay, with a scripted Tailscale command line. GUI thread only, as the harness.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "app/desktop_app/app.hpp"
#include "app/desktop_app/node_host.hpp"
#include "node/embedded/embedded.hpp"
#include "node/testing/scripted_tailscale.hpp"
#include "sync/relay_http/cancel.hpp"

namespace tovrel::testing {

// The app's node as the app makes it, on the in-process relay, with `tailscale` as the
// command line and no Keychain, installed as the app's node host and remote node. Its relay
// client reaches a node origin on this computer through the local routes, as the app's does.
inline std::shared_ptr<node::Node> install_node(desktop::DesktopApp& app, const std::filesystem::path& dir,
                                                std::shared_ptr<node::testing::ScriptedTailscale> tailscale) {
  node::NodeOptions options;
  options.dir = dir;
  options.backend = std::make_shared<tovrel_relay::embedded::EmbeddedRelay>();
  options.keys = std::make_shared<node::master_key::NoKeychain>();
  options.tailscale = std::move(tailscale);
  options.device_name = "Ada's Mac";
  options.routes.set = [](std::string_view origin, const io::SocketAddr& address) {
    return sync::relay_http::set_local_route(origin, address).has_value();
  };
  options.routes.clear = [](std::string_view origin) { sync::relay_http::clear_local_route(origin); };
  auto node = std::make_shared<node::Node>(std::move(options));
  app.node_host = std::make_shared<desktop::NodeHost>(node, app.session().slot(), app.wake());
  app.remote_node = app.node_host;
  return node;
}

}  // namespace tovrel::testing
