// The relay's HTTP/1.1 server, one per listener. It accepts connections on a thread of its
// own (and takes those the node's front hands over in process), runs each on a worker of a
// growing pool, reads its requests within the connection
// deadlines, and hands every complete request head to the relay through a queue
// (`recv_timeout`), or, once the relay has given a handler (`serve_inline`), to that handler
// on the worker that read it. At most `max_connections` connections are live at once, and
// one address (an IPv6 one by its /64) holds at most `per_address` of them unless the
// relay trusted the connection: a newcomer takes the place of the oldest connection that
// waits for its head or idles, its own address's first, and is closed at accept without an
// answer when every place is in a request or trusted. Dropping the server stops it: the accept thread and
// the reaper are joined and every registered connection is shut down.
// Thread-safe: any number of threads may call `recv_timeout` at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/socket.hpp"
#include "net/front_handoff.hpp"
#include "relay/plainhttp/connection.hpp"
#include "relay/plainhttp/deadline.hpp"
#include "relay/plainhttp/request.hpp"

namespace tovrel_relay::plainhttp {

// The most live connections of one server that have not been handed over by an upgrade.
inline constexpr std::size_t kMaxConnections = 1024;
// The share of those places that one address of the hosted listener may hold.
inline constexpr std::size_t kPlacesPerAddress = kMaxConnections / 8;

// The bound local address: an IP socket address or a Unix socket path.
struct ListenAddr {
  std::variant<tovrel::io::SocketAddr, std::filesystem::path> address;

  // "127.0.0.1:8080", or the path in quotes followed by " (pathname)".
  std::string display() const;
  const tovrel::io::SocketAddr* ip() const { return std::get_if<tovrel::io::SocketAddr>(&address); }
};

class Listener {
 public:
  Listener(tovrel::io::Socket socket, SocketKind kind, std::optional<std::filesystem::path> path)
      : socket_(std::move(socket)), kind_(kind), path_(std::move(path)) {}
  IoResult<ListenAddr> local_addr() const;
  const tovrel::io::Socket& socket() const { return socket_; }
  SocketKind kind() const { return kind_; }

 private:
  tovrel::io::Socket socket_;
  SocketKind kind_;
  std::optional<std::filesystem::path> path_;
};

// What to bind: IP addresses tried in order until one binds, or a Unix socket path.
struct ConfigListenAddr {
  std::variant<std::vector<tovrel::io::SocketAddr>, std::filesystem::path> address;

  // The bound listener, or the error of the last address tried.
  IoResult<Listener> bind() const;
};

// Fixed when the server is created and copied into every connection's deadline.
struct ServerSettings {
  DeadlineTimes times;
  std::optional<KeepAlivePolicy> keep_alive;
  std::size_t max_connections = kMaxConnections;
  // The most places one address holds; 0 for no share (a listener of the node's own front,
  // whose every connection comes from one address).
  std::size_t per_address = 0;
  // Asked of each accepted connection before it takes a slot; false closes it at once.
  // Empty: every connection is admitted.
  std::function<bool(const tovrel::io::Socket&)> admit;
};

// A new request, or the error that ended the accept loop.
using Message = std::variant<Request, IoError>;

// Runs one request to its answer on the calling thread.
using RequestHandler = std::function<void(Request)>;

// First in, first out; it grows without bound, so a slow consumer never slows the workers.
// Once closed, what it held and whatever is pushed later is dropped at once (an unanswered
// request then answers 500), so no worker waits on a request that nobody will take.
class MessagesQueue {
 public:
  static std::shared_ptr<MessagesQueue> with_capacity(std::size_t capacity);
  void push(Message message);
  std::optional<Message> pop_timeout(std::chrono::milliseconds timeout);
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Message> items_;
  bool closed_ = false;
};

class Server {
 public:
  // Starts the reaper and the accept thread on a bound listener.
  static IoResult<std::unique_ptr<Server>> from_listener_deadlines(Listener listener, ServerSettings settings);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The next request; nothing when `timeout` passed first; the accept error once the
  // accept loop has ended.
  IoResult<std::optional<Request>> recv_timeout(std::chrono::milliseconds timeout);
  // Every request read from now on goes to `handler` on its connection's worker, in place of
  // the queue: a kept connection's requests then cost no hand-over between threads. The
  // accept error still comes through `recv_timeout`. Null goes back to the queue.
  void serve_inline(std::shared_ptr<const RequestHandler> handler);
  const ListenAddr& server_addr() const { return address_; }
  // Takes the connections that the node's front hands over in process (net/front_handoff)
  // as if this server's listener had accepted them: the same cap on open connections,
  // deadlines, kept-connection policy and workers, without the listener's `admit` (the
  // front is this process). Refuses once the server stops; it may outlive the server.
  tovrel::net::front_handoff::Sink handoff_sink() const;

 private:
  struct State;
  Server(std::shared_ptr<State> state, ListenAddr address);
  static std::optional<ClientConnection> set_up_connection(
      State& state, tovrel::io::Socket socket, std::optional<tovrel::io::SocketAddr> peer,
      std::shared_ptr<const tovrel::net::front_handoff::Facts> handed = nullptr);
  static bool adopt(const std::shared_ptr<State>& state, tovrel::io::Socket socket,
                    tovrel::net::front_handoff::Facts facts);
  static void accept_loop(const std::shared_ptr<State>& state);
  void wake_accept() const;

  std::shared_ptr<State> state_;
  ListenAddr address_;
  std::unique_ptr<deadline::Reaper> reaper_;
  std::thread accept_thread_;
};

}  // namespace tovrel_relay::plainhttp
