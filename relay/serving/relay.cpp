#include "relay/serving/relay.hpp"

#include <system_error>

#include "net/front_peers.hpp"
#include "net/peer_user.hpp"
#include "relay/account_service/vault_stores.hpp"
#include "relay/directory/directory.hpp"
#include "relay/group/queries.hpp"
#include "relay/operator/operator_socket.hpp"
#include "relay/question_routes/questions.hpp"
#include "relay/proxy_swap/proxy.hpp"
#include "relay/runs/approvals.hpp"
#include "relay/serving/serve.hpp"
#include "relay/tunnel_broker/routes.hpp"

namespace tovrel_relay::server {
namespace {

namespace fs = std::filesystem;
using error::RelayResult;
using error::RelayStatus;

constexpr std::chrono::seconds kHeaderTimeout{10};
constexpr std::chrono::seconds kTailnetIdleWait{45};
// Longer than the relay clients' 5 s of reuse, so that none writes on a connection the relay
// is closing.
constexpr std::chrono::seconds kMainIdleWait{10};

struct Bound {
  std::unique_ptr<plainhttp::Server> server;
  tovrel::io::SocketAddr address;
};

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Who may connect to a listener: anyone who reaches its address, or only programs of the
// relay's own user (a loopback listener that other users of the machine must not fill).
enum class Peers : std::uint8_t { any, own_user };

RelayResult<Bound> bind_listener(const config::RelayConfig& config, const tovrel::io::SocketAddr& address,
                                 std::optional<plainhttp::KeepAlivePolicy> keep_alive, Peers peers = Peers::any,
                                 std::size_t per_address = 0) {
  const auto cannot = [&] { return tovrel::fail("relay_error", "Cannot listen on " + address.text() + "."); };
  auto listener = plainhttp::ConfigListenAddr{std::vector{address}}.bind();
  if (!listener) return cannot();
  plainhttp::ServerSettings settings;
  settings.times = {kHeaderTimeout, config.header_deadline, config.request_deadline};
  settings.keep_alive = std::move(keep_alive);
  settings.per_address = per_address;
  if (peers == Peers::own_user) settings.admit = tovrel::net::peer_user::is_own_user;
  auto server = plainhttp::Server::from_listener_deadlines(std::move(*listener), std::move(settings));
  if (!server) return cannot();
  const auto* ip = (*server)->server_addr().ip();
  if (!ip) return tovrel::fail("relay_error", "The listener has no IP address.");
  return Bound{std::move(*server), *ip};
}

// The same IP address with a port the system picks.
tovrel::io::SocketAddr any_port_of(const tovrel::io::SocketAddr& address) {
  return http::IpAddr::of(address).with_port(0);
}

}  // namespace

RelayStatus Relay::refuse_existing(const config::RelayConfig& config) {
  if (exists_no_follow(config.data_dir / "relay.db")) {
    return tovrel::fail("conflict", "The relay already exists. Refusing to create it again.");
  }
  if (exists_no_follow(config.data_dir / "team.db")) {
    return tovrel::fail("conflict",
                        "This data directory holds the vault of a relay from before teams. Run `tovrel-relay migrate`.");
  }
  return {};
}

RelayStatus Relay::init_empty(const config::RelayConfig& config) {
  auto lock = hub::lock_data_dir(config);
  if (!lock) return tovrel::fail(lock.error());
  if (auto fresh = refuse_existing(config); !fresh) return fresh;
  auto created = directory::Directory::create(config);
  if (!created) return tovrel::fail(created.error());
  return {};  // the lock file closes here
}

RelayResult<RunningRelay> Relay::start(config::RelayConfig config, ServeOptions options) {
  if (auto ok = config.check_listeners(); !ok) return tovrel::fail(ok.error());
  if (auto ok = config.check_mode(); !ok) return tovrel::fail(ok.error());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto hub = hub::Hub::open(std::move(config), stop);
  if (!hub) return tovrel::fail(hub.error());
  const config::RelayConfig& settings = (*hub)->config();
  const bool node_mode = !settings.connect.connect_mode;
  const http::SlotNumbers poll_slots{options.slots.total, options.slots.reserved, settings.long_polls,
                                     settings.feed_long_polls};

  // Pushes of questions that were open when the relay stopped are queued again.
  auto pusher = push::Push::start(settings.push, stop);
  if (!pusher) return tovrel::fail(pusher.error());
  push::Push::install(settings, *pusher);
  (*hub)->set_team_work([push = std::weak_ptr<push::Push>(*pusher)](const ids::TeamId& team) {
    const auto running = push.lock();
    return running && running->has_team_jobs(team);
  });
  (*hub)->set_push_status([push = std::weak_ptr<push::Push>(*pusher)] {
    const auto running = push.lock();
    return running ? running->status() : push::Push::off()->status();
  });
  for (const auto& team : (*hub)->all()) (void)questions::recover_push(*team, **pusher, now_unix());

  std::shared_ptr<account::Accounts> accounts;
  if (settings.connect.account_routes) {
    auto made = account::Accounts::create({(*hub)->directory().store(), &(*hub)->directory().audit(),
                                           settings.public_url,
                                           {settings.accounts_per_day, settings.accounts_max}, *hub});
    if (!made) return tovrel::fail(made.error());
    accounts = std::move(*made);
    accounts->set_groups(std::make_shared<group::DirectoryGroups>());
    (*hub)->store_devices().install(account::store_device_live);
  }

  admin::install_session_ender(approvals::end_picked_sessions);
  std::shared_ptr<const proxy::Proxy> swap_proxy;
  if (node_mode) {
    auto upstream = proxy::upstream::Upstream::make(settings.upstream);
    if (!upstream) return tovrel::fail(upstream.error());
    swap_proxy = std::make_shared<const proxy::Proxy>(std::move(*upstream), std::make_shared<proxy::HubSessions>(*hub));
  }

  auto tunnel_runtime = tunnel::start(*hub, accounts);
  if (!tunnel_runtime) return tovrel::fail(tunnel_runtime.error());
  if (accounts) {
    // The hub outlives the accounts service, which the running relay holds.
    hub::Hub* team_hub = hub->get();
    accounts->set_removal_hooks(
        {[team_hub](std::string_view device) { tunnel::device_removed(*team_hub, device); },
         [team_hub](std::string_view account) { tunnel::account_deleted(*team_hub, account); },
         [team_hub](std::string_view account, const std::vector<std::string>& others, std::uint64_t now) {
           return tunnel::grants_end_between(*team_hub, account, others, now);
         }});
  }

  // The main listener keeps its connections too (a client's next request skips a new
  // connection): every peer, each idle at most `kMainIdleWait`, at most the policy's
  // requests a connection, within the server's cap on open connections.
  const auto every_peer = [](const tovrel::io::SocketAddr&, const tovrel::io::SocketAddr&) { return true; };
  const plainhttp::KeepAlivePolicy main_kept{every_peer, kMainIdleWait};
  // The hosted service's listener meets its clients themselves: no one address may hold
  // all of its places.
  auto main = bind_listener(settings, settings.listen, main_kept, Peers::any,
                            node_mode ? 0 : plainhttp::kPlacesPerAddress);
  if (!main) return tovrel::fail(main.error());
  std::optional<Bound> public_bound;
  // Connections the node's front forwards, from its listeners or the tunnel, stay open for
  // further requests: the front bounds them per peer, and each idles at most the idle wait.
  const plainhttp::KeepAlivePolicy front_kept{tovrel::net::front_peers::is_front, kTailnetIdleWait};
  if (settings.public_listener) {
    auto bound = bind_listener(settings, *settings.public_listener, front_kept);
    if (!bound) return tovrel::fail(bound.error());
    public_bound = std::move(*bound);
  }
  std::optional<Bound> tailnet_bound;
  std::optional<Bound> local_bound;
  if (settings.tailnet_listener) {
    // It serves the node's own front and this user's clients on loopback only.
    auto bound = bind_listener(settings, *settings.tailnet_listener, front_kept, Peers::own_user);
    if (!bound) return tovrel::fail(bound.error());
    tailnet_bound = std::move(*bound);
    auto local = bind_listener(settings, any_port_of(*settings.tailnet_listener), std::nullopt, Peers::own_user);
    if (!local) return tovrel::fail(local.error());
    local_bound = std::move(*local);
  }
  // The operator socket serves the operator's commands when the settings turn it on; a
  // socket file left by an earlier run is removed either way. Without the socket a leftover
  // that cannot be removed harms nothing, so it does not stop the start.
  std::optional<tovrel::NamedThread> operator_thread;
  if (settings.operator_socket) {
    auto listening = operator_commands::listen(*hub, stop);
    if (!listening) return tovrel::fail(listening.error());
    operator_thread = std::move(*listening);
  } else {
    (void)operator_commands::remove_stale(operator_commands::socket_path(settings));
  }

  RunningRelay running;
  running.main_ = main->address;
  running.hub_ = *hub;
  running.stop_ = stop;
  running.node_mode_ = node_mode;
  running.operator_thread_ = std::move(operator_thread);
  running.tunnel_ = std::move(*tunnel_runtime);
  running.push_ = std::move(*pusher);
  const auto failure = std::make_shared<std::function<void(const error::RelayError&)>>(std::move(options.on_failure));

  struct Start {
    std::string thread;
    std::string message;
    Bound bound;
    http::Scope scope;
    bool local;
    http::SlotNumbers slots;
    bool front = false;  // the node's front serves it, and hands it its connections in process
  };
  std::vector<Start> starts;
  starts.push_back({"relay-accept", "The accept thread cannot start.", std::move(*main), http::Scope::Node, false,
                    poll_slots});
  if (public_bound) {
    running.public_ = public_bound->address;
    starts.push_back({"relay-public-accept", "The accept thread of the public listener cannot start.",
                      std::move(*public_bound), http::Scope::Public, false,
                      {http::kPublicSlots, 0, poll_slots.question_polls, poll_slots.feed_polls}, true});
  }
  const auto tailnet_scope = settings.team_routes ? http::Scope::TailnetFull : http::Scope::Tailnet;
  if (tailnet_bound) {
    running.tailnet_ = tailnet_bound->address;
    running.local_ = local_bound->address;
    starts.push_back({"relay-tailnet-accept", "The accept thread of the tailnet listener cannot start.",
                      std::move(*tailnet_bound), tailnet_scope, false, poll_slots, true});
    starts.push_back({"relay-local-accept", "The accept thread of the tailnet listener cannot start.",
                      std::move(*local_bound), tailnet_scope, true, poll_slots});
  }
  for (auto& one : starts) {
    if (one.front) {
      running.handoffs_.push_back(tovrel::net::front_handoff::offer(one.bound.address, one.bound.server->handoff_sink()));
    }
    http::AcceptSettings accept{std::move(one.bound.server), one.bound.address, *hub, stop, one.slots,
                                one.scope, one.local, options.count_failures, accounts, swap_proxy};
    try {
      running.accept_threads_.emplace_back(one.thread, [accept = std::make_shared<http::AcceptSettings>(std::move(accept)),
                                                        failure]() mutable {
        auto served = http::serve(std::move(*accept));
        if (!served && *failure) (*failure)(served.error());
      });
    } catch (const std::system_error&) {
      running.stop();
      return tovrel::fail("relay_error", one.message);
    }
  }
  return running;
}

RunningRelay::~RunningRelay() { stop(); }

void RunningRelay::stop() {
  if (!hub_) return;
  stop_->store(true);
  handoffs_.clear();  // the front's next connections find no server here
  for (const auto& team : hub_->all()) team->notifier().notify();
  for (auto& thread : accept_threads_) {
    if (thread.joinable()) thread.join();
  }
  accept_threads_.clear();
  if (operator_thread_ && operator_thread_->joinable()) operator_thread_->join();
  operator_thread_.reset();
  tunnel_.reset();
  push_.reset();
  hub_->close_all();
  hub_.reset();
}

}  // namespace tovrel_relay::server
