// The tunnel broker of a relay in connect mode. Nodes without a public address keep one
// WebSocket link to it; over that link it opens streams toward the node: device dials (a
// device's WebSocket bridged to one stream), and the public TLS connections and ACME
// requests that the ingress receives for the node's public name. It admits streams within
// the account limits, counts each account's monthly usage, times streams out and ends links
// and streams when nodes, devices, grants or accounts go.
//
// Thread-safety: every operation may be called from any thread. Each node link runs the
// threads "tunnel-node-read" and "tunnel-node-write", each dial "tunnel-dial-read" and
// "tunnel-dial-write", each raw connection "tunnel-raw-read" and "tunnel-raw-write", and the
// broker "tunnel-maintenance"; `stop` ends them all and joins them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/socket.hpp"
#include "relay/plainhttp/request.hpp"
#include "relay/tunnel_broker/directory.hpp"
#include "relay/tunnel_broker/settings.hpp"
#include "relay/tunnel_broker/stream_kind.hpp"
#include "relay/tunnel_broker/upgrade.hpp"
#include "relay/tunnel_broker/usage.hpp"

namespace tovrel_relay::server::tunnel {

struct Inner;
struct NodeConn;
struct Stream;

// A stream opened toward a node, waiting for its client connection. Dropped while it still
// holds its stream, it aborts the stream with 1011.
class Ticket {
 public:
  Ticket(std::shared_ptr<Inner> inner, std::shared_ptr<NodeConn> link, std::shared_ptr<Stream> stream);
  Ticket(Ticket&&) noexcept = default;
  Ticket& operator=(Ticket&&) noexcept = default;
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket();

 private:
  friend class Broker;
  std::shared_ptr<Inner> inner_;
  std::shared_ptr<NodeConn> link_;
  std::shared_ptr<Stream> stream_;
};

// Why the ingress gets no stream: a limit of the node's account, or anything else.
struct IngressRefusal {
  bool limit = false;
};

class Broker {
 public:
  // Starts the maintenance thread; nothing when it cannot start.
  static std::optional<Broker> create(std::shared_ptr<TunnelDirectory> directory, BrokerSettings settings,
                                      std::shared_ptr<const Clock> clock, std::string_view zone);

  // Answers a request on the node endpoint and, once upgraded, runs the node's link. The
  // refusal that was answered, if any.
  std::optional<TunnelError> serve_node(plainhttp::Request request) const;
  // The same for a device's dial of `node_id`.
  std::optional<TunnelError> serve_dial(plainhttp::Request request, std::string_view node_id) const;
  // A stream toward the node whose public name is `host`, carrying `first` as its opening
  // bytes.
  std::expected<Ticket, IngressRefusal> open_ingress(std::string_view host, Kind kind,
                                                     std::span<const std::uint8_t> first, bool client_ended) const;
  // Carries a raw client connection on the ticket's stream; the client's further bytes are
  // read only when `read_client` is set.
  void run_raw(Ticket ticket, tovrel::io::Socket client, bool read_client) const;

  // Ends the node's link (4003, its streams 4001); false when none was up.
  bool remove_node(std::string_view node_id) const;
  // Ends the links of the account's nodes and the streams it dialled elsewhere (4003).
  void end_account(std::string_view account_id) const;
  // Ends what the device registered or dialled; the number of streams aborted.
  std::size_t revoke_device(std::string_view device_id) const;
  // Aborts the account's granted streams on the node (4003); how many.
  std::size_t revoke_grant(std::string_view node_id, std::string_view account_id) const;
  bool online(std::string_view node_id) const;
  // Ends every link (1000, streams 4001) and joins every thread of the broker.
  void stop() const;

  std::vector<std::pair<std::string, Usage>> usage_all() const;
  void restore_usage(std::string_view key, const Usage& stored) const;
  void forget_account(const std::string& account_id) const;
  std::set<std::string> forgotten() const;
  void let_go(const std::set<std::string>& accounts) const;

  const std::string& zone() const;
  const BrokerSettings& settings() const;

 private:
  explicit Broker(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace tovrel_relay::server::tunnel
