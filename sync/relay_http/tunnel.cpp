#include "sync/relay_http/tunnel.hpp"

#include <sys/socket.h>

#include <atomic>
#include <mutex>

#include "common/thread.hpp"
#include "relay/tunnel_broker/frame.hpp"
#include "relay/tunnel_broker/ws.hpp"
#include "sync/relay_http/connect.hpp"

namespace tovrel::sync::relay_http {
namespace {

namespace ws = tovrel_relay::server::tunnel::ws;
namespace websocket = tovrel::websocket;

// One tunnel frame's payload: the broker carries no larger message on a dial.
constexpr std::size_t kDialMessage = tovrel_relay::server::tunnel::frame::kMaxPayload;
// The most one read of the session's records takes.
constexpr std::size_t kDialRead = 262'144;
constexpr std::uint16_t kNormalClose = 1000;
// A carrying relay that takes no byte of a dial for this long has gone.
constexpr auto kDialWriteLimit = std::chrono::seconds(60);

std::mutex g_access_mutex;
std::shared_ptr<DialAccess> g_access;

std::shared_ptr<DialAccess> current_access() {
  std::lock_guard lock(g_access_mutex);
  return g_access;
}

std::string_view host_of(std::string_view origin) {
  if (origin.starts_with("https://")) return origin.substr(8);
  if (origin.starts_with("http://")) return origin.substr(7);
  return origin;
}

// The dial's WebSocket on one side and one end of a local socket pair on the other: the
// request's TLS session to the node runs over the pair's other end, and two threads move
// the bytes between them.
class Dial final : public Carrier {
 public:
  Dial(std::unique_ptr<ws::ClientStream> link, io::Socket pump) : link_(std::move(link)), pump_(std::move(pump)) {}
  Dial(const Dial&) = delete;
  Dial& operator=(const Dial&) = delete;

  // False when a thread cannot start (the dial then ends with the object).
  bool start() {
    try {
      up_ = NamedThread("tovrel-relay-dial", [this] { carry_up(); });
      down_ = NamedThread("tovrel-relay-dial", [this] { carry_down(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Ends the dial with a normal close when the writer is free at once, then cuts both sides.
  ~Dial() override {
    {
      std::unique_lock lock(write_mutex_, std::try_to_lock);
      if (lock.owns_lock()) {
        const std::array<std::uint8_t, 2> code{kNormalClose >> 8, kNormalClose & 0xFF};
        (void)ws::write_frame(*link_, ws::Opcode::Close, code, mask());
      }
    }
    pump_.shutdown_both();
    link_->shutdown();
    if (up_.joinable()) up_.join();
    if (down_.joinable()) down_.join();
  }

 private:
  static websocket::Mask mask() { return websocket::random_mask().value_or(websocket::Mask{}); }

  io::IoResult<void> send(ws::Opcode opcode, std::span<const std::uint8_t> payload) {
    std::lock_guard lock(write_mutex_);
    return ws::write_frame(*link_, opcode, payload, mask());
  }

  // The session's records toward the node: what one read brings goes in one write, as
  // binary messages of one frame's payload each (a write per message was most of this
  // thread's work).
  void carry_up() {
    auto buffer = SecretBytes::zeroed(kDialRead);
    SecretBytes wire;
    wire.reserve(kDialRead + (kDialRead / kDialMessage + 1) * websocket::kMaxHeader);
    for (;;) {
      auto n = pump_.read_some(buffer.mutable_bytes());
      if (!n || *n == 0) break;
      ws::append_masked_messages(wire, buffer.bytes().first(*n), kDialMessage);
      io::IoResult<void> written;
      {
        std::lock_guard lock(write_mutex_);
        written = link_->write_all(wire.bytes());
      }
      wire.resize(0);
      if (!written) break;
    }
  }

  // The node's records toward the session; the relay's pings are answered.
  void carry_down() {
    ws::Reader reader(*link_, kDialMessage, false);
    for (;;) {
      auto message = reader.read_message();
      if (!message || message->kind == ws::Message::Kind::Close || message->kind == ws::Message::Kind::Text) break;
      if (message->kind == ws::Message::Kind::Ping && !send(ws::Opcode::Pong, message->bytes.bytes())) break;
      if (message->kind == ws::Message::Kind::Binary && !pump_.write_all(message->bytes.bytes())) break;
    }
    // The session sees the end of its stream.
    pump_.shutdown_both();
  }

  std::unique_ptr<ws::ClientStream> link_;
  io::Socket pump_;
  std::mutex write_mutex_;
  NamedThread up_;
  NamedThread down_;
};

std::unique_ptr<ws::ClientStream> stream_of(Conn conn) {
  auto taken = std::move(conn).release();
  if (auto* plain = std::get_if<io::Socket>(&taken)) return std::make_unique<ws::ClientStream>(std::move(*plain));
  return std::make_unique<ws::ClientStream>(std::move(std::get<tls::Stream>(taken)));
}

// The dial's WebSocket on the carrying relay, upgraded with `token`.
struct Upgraded {
  std::unique_ptr<ws::ClientStream> link;
  DialOutcome outcome = DialOutcome::Failed;
};
Upgraded open_dial(const RelayUrl& carrier, std::string_view path, const Request& request, const SecretText& token,
                   Clock::time_point deadline) {
  auto local = local_route(carrier);
  auto opened = local ? connect_local(*local, request, deadline) : connect_direct(carrier, request, nullptr, deadline);
  if (!opened) return {};
  // The registration lets a cancel cut the upgrade; the dial's own socket pair is
  // registered for the rest of the request.
  Held held = std::move(opened->second);
  auto link = stream_of(std::move(opened->first));
  auto upgraded = ws::client::upgrade(*link, *link, host_of(carrier.origin), path, token.view());
  if (upgraded) {
    // From here the dial waits as long as its request does; the end comes with the request.
    if (!link->socket().set_read_timeout(std::chrono::microseconds(0)) ||
        !link->socket().set_write_timeout(kDialWriteLimit)) {
      return {};
    }
    return {std::move(link), DialOutcome::Dialled};
  }
  const auto& error = upgraded.error();
  const bool refused_token = error.kind == ws::HandshakeError::Kind::Refused && error.status == 401;
  return {nullptr, refused_token ? DialOutcome::TokenRefused : DialOutcome::Failed};
}

}  // namespace

void install_dial_access(std::shared_ptr<DialAccess> access) {
  std::lock_guard lock(g_access_mutex);
  g_access = std::move(access);
}

HttpResult<std::pair<Conn, Held>> connect_tunnel(const RelayUrl& url, const Request& request,
                                                 const http::TlsClient& pinned, Clock::time_point deadline) {
  const auto access = current_access();
  const auto* node = url.destination.https();
  if (!access || !url.tunnel || node == nullptr || !tls::valid_server_name(node->host)) {
    return std::unexpected(HttpError::Unreachable);
  }
  // The token is the account service's: a route through any other relay cannot be dialled.
  const std::string carrier_origin = access->origin();
  auto carrier = RelayUrl::parse(carrier_origin);
  if (!carrier || !url.tunnel->is_through(carrier_origin)) return std::unexpected(HttpError::Unreachable);

  const std::string path = std::string(kDialPath) + url.tunnel->node;
  std::unique_ptr<ws::ClientStream> link;
  const auto outcome = access->with_token([&](const SecretText& token) {
    auto dialled = open_dial(*carrier, path, request, token, deadline);
    link = std::move(dialled.link);
    return dialled.outcome;
  });
  if (outcome != DialOutcome::Dialled || !link) return std::unexpected(HttpError::Unreachable);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(HttpError::Unreachable);
  io::Socket session_end(pair[0]);
  auto dial = std::make_unique<Dial>(std::move(link), io::Socket(pair[1]));
  if (!dial->start()) return std::unexpected(HttpError::Unreachable);
  auto held = hold_socket(session_end, request);
  if (!held) return std::unexpected(held.error());
  auto stream = tls::Stream::connect(std::move(session_end), pinned.config(), node->host);
  if (!stream) {
    return std::unexpected(http::is_pin_mismatch(stream.error()) ? HttpError::PinMismatch : HttpError::Unreachable);
  }
  return std::pair{Conn(std::move(*stream), std::move(dial)), std::move(*held)};
}

}  // namespace tovrel::sync::relay_http
