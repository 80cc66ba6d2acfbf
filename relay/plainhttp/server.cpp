#include "relay/plainhttp/server.hpp"

#include <cerrno>
#include <cstring>
#include <functional>

#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/thread.hpp"
#include "common/trace.hpp"
#include "relay/plainhttp/connection.hpp"

namespace tovrel_relay::plainhttp {

namespace {

constexpr std::string_view kTarget = "plainhttp";
// Workers beyond this many end after waiting this long for a task.
constexpr std::size_t kCoreWorkers = 4;
constexpr std::chrono::seconds kIdleWorkerWait{5};
constexpr std::chrono::seconds kIdleWorkersEnd{2};
// How long the accept thread pauses when the process is out of descriptors or memory.
constexpr std::chrono::milliseconds kResourcePause{100};
// The own address is connected to within this time to wake the accept thread.
constexpr std::chrono::milliseconds kWakeConnect{1'000};

void debug(std::string_view message) { tovrel::trace::emit(kTarget, tovrel::trace::Level::Debug, message); }

IoError last_error() { return tovrel::io::io_error_from_errno(errno); }

IoResult<tovrel::io::Socket> bind_ip(const tovrel::io::SocketAddr& address) {
  tovrel::io::Socket socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return std::unexpected(last_error());
  int one = 1;
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 ||
      ::listen(socket.fd(), SOMAXCONN) != 0) {
    return std::unexpected(last_error());
  }
  return socket;
}

IoResult<sockaddr_un> unix_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto& text = path.native();
  if (text.empty() || text.size() >= sizeof address.sun_path) {
    return std::unexpected(IoError{IoKind::other, false, false, "the socket path is empty or too long"});
  }
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

IoResult<tovrel::io::Socket> bind_unix(const std::filesystem::path& path) {
  auto address = unix_address(path);
  if (!address) return std::unexpected(address.error());
  tovrel::io::Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return std::unexpected(last_error());
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(socket.fd(), SOMAXCONN) != 0) {
    return std::unexpected(last_error());
  }
  return socket;
}

// Errors of one accept that leave the listener able to go on: the connection went away
// before it was taken, or the process is short of descriptors or memory for a moment.
// Ending the server on them would let any client stop it.
enum class AcceptOutcome : std::uint8_t { retry, pause, fail };
AcceptOutcome classify_accept_error(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EAGAIN: return AcceptOutcome::retry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return AcceptOutcome::pause;
    default: return AcceptOutcome::fail;
  }
}

// The workers that run connections. Workers beyond the first four end after 5 s without a
// task; the number of workers has no upper bound. Workers are detached and share only the
// pool's state: a worker may wait for a request that a relay thread holds past the server's
// life, and every such wait ends once the request is answered or dropped.
class TaskPool {
 public:
  using Task = std::move_only_function<void()>;

  TaskPool() : state_(std::make_shared<PoolState>()) {
    for (std::size_t i = 0; i < kCoreWorkers; ++i) add_thread(nullptr);
  }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Idle workers end, and are waited for a moment; those running a connection finish it
  // first. A worker frees its OpenSSL state before it counts as ended: a program that exits
  // right after the server stops would otherwise meet that state still held.
  ~TaskPool() {
    std::unique_lock lock(state_->mutex);
    state_->shutting_down = true;
    state_->changed.notify_all();
    (void)state_->changed.wait_for(lock, kIdleWorkersEnd, [&] { return state_->live == state_->busy; });
  }

  void spawn(Task task) {
    std::unique_lock lock(state_->mutex);
    // Only a worker that no queued task has claimed yet may take this one: otherwise the
    // connection would wait behind another that may last for minutes.
    if (state_->waiting > state_->pending.size()) {
      state_->pending.push_back(std::move(task));
      state_->changed.notify_one();
      return;
    }
    lock.unlock();
    add_thread(std::move(task));
  }

 private:
  struct PoolState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Task> pending;
    std::size_t live = 0;
    std::size_t waiting = 0;
    std::size_t busy = 0;  // workers running a connection
    bool shutting_down = false;
  };

  void add_thread(Task first) {
    const bool serving = first != nullptr;
    {
      std::lock_guard lock(state_->mutex);
      ++state_->live;
      if (serving) ++state_->busy;
    }
    try {
      std::thread(run_worker, state_, std::move(first)).detach();
    } catch (const std::system_error&) {
      // The connection of `first` is closed as its task is dropped.
      std::lock_guard lock(state_->mutex);
      --state_->live;
      if (serving) --state_->busy;
    }
  }

  // Under the pool's lock, as the worker returns.
  static void end_worker(PoolState& state) {
    OPENSSL_thread_stop();
    --state.live;
    state.changed.notify_all();
  }

  static void run_worker(const std::shared_ptr<PoolState>& state, Task first) {
    tovrel::set_thread_name("relay-http");
    const bool serving = first != nullptr;
    if (first) first();
    first = nullptr;
    std::unique_lock lock(state->mutex);
    if (serving) --state->busy;
    for (;;) {
      while (state->pending.empty()) {
        if (state->shutting_down) {
          end_worker(*state);
          return;
        }
        ++state->waiting;
        if (state->live > kCoreWorkers) {
          bool woken = state->changed.wait_for(lock, kIdleWorkerWait, [&] {
            return !state->pending.empty() || state->shutting_down;
          });
          --state->waiting;
          if (!woken) {
            end_worker(*state);
            return;
          }
        } else {
          state->changed.wait(lock);
          --state->waiting;
        }
      }
      auto task = std::move(state->pending.front());
      state->pending.pop_front();
      ++state->busy;
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      --state->busy;
    }
  }

  std::shared_ptr<PoolState> state_;
};

}  // namespace

IoResult<Listener> ConfigListenAddr::bind() const {
  if (const auto* path = std::get_if<std::filesystem::path>(&address)) {
    auto socket = bind_unix(*path);
    if (!socket) return std::unexpected(socket.error());
    return Listener(std::move(*socket), SocketKind::unix_socket, *path);
  }
  const auto& addresses = std::get<std::vector<tovrel::io::SocketAddr>>(address);
  IoError last{IoKind::other, false, false, "no address to bind"};
  for (const auto& candidate : addresses) {
    auto socket = bind_ip(candidate);
    if (socket) return Listener(std::move(*socket), SocketKind::tcp, std::nullopt);
    last = socket.error();
  }
  return std::unexpected(last);
}

IoResult<ListenAddr> Listener::local_addr() const {
  if (kind_ == SocketKind::unix_socket) return ListenAddr{*path_};
  auto address = socket_.local_addr();
  if (!address) return std::unexpected(address.error());
  return ListenAddr{*address};
}

std::string ListenAddr::display() const {
  if (const auto* ip_address = ip()) return ip_address->text();
  return fmt::format("\"{}\" (pathname)", std::get<std::filesystem::path>(address).native());
}

std::shared_ptr<MessagesQueue> MessagesQueue::with_capacity(std::size_t) { return std::make_shared<MessagesQueue>(); }

void MessagesQueue::push(Message message) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    return;  // `message` is dropped here, outside the lock
  }
  items_.push_back(std::move(message));
  arrived_.notify_one();
}

std::optional<Message> MessagesQueue::pop_timeout(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto until = Clock::now() + timeout;
  while (items_.empty()) {
    if (arrived_.wait_until(lock, until) == std::cv_status::timeout && items_.empty()) return std::nullopt;
    if (items_.empty() && until - Clock::now() < std::chrono::milliseconds(1)) return std::nullopt;
  }
  auto message = std::move(items_.front());
  items_.pop_front();
  return message;
}

void MessagesQueue::close() {
  std::deque<Message> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(items_);
}

// Where a connection's worker puts the requests it reads: the relay's handler when it gave
// one, the queue otherwise.
struct Dispatch {
  std::shared_ptr<MessagesQueue> queue;
  std::mutex mutex;
  std::shared_ptr<const RequestHandler> handler;

  std::shared_ptr<const RequestHandler> current() {
    std::lock_guard lock(mutex);
    return handler;
  }
};

struct Server::State {
  Listener listener;
  ServerSettings settings;
  std::shared_ptr<const KeepAlivePolicy> policy;
  std::optional<tovrel::io::SocketAddr> local;
  std::shared_ptr<std::atomic<bool>> close = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<MessagesQueue> queue = MessagesQueue::with_capacity(8);
  std::shared_ptr<DeadlineRegistry> registry;
  std::shared_ptr<Dispatch> dispatch = std::make_shared<Dispatch>();
  // The accept loop's workers while it runs; handed connections go to them too.
  std::mutex pool_mutex;
  TaskPool* pool = nullptr;
};

namespace {

void run_connection(ClientConnection connection, const std::shared_ptr<Dispatch>& dispatch, bool keep_alive) {
  const auto& queue = dispatch->queue;
  while (auto request = connection.next()) {
    if (auto handler = dispatch->current()) {
      // Answered (or dropped, which answers 500) before the next request is read.
      (*handler)(std::move(*request));
      continue;
    }
    if (!keep_alive) {
      queue->push(std::move(*request));
      continue;
    }
    // A kept-alive connection has at most one request inside the relay at a time.
    auto answered = std::make_shared<AnsweredSignal>();
    request->attach_answered_signal(answered);
    queue->push(std::move(*request));
    request.reset();
    answered->wait();
  }
}

}  // namespace

// Registers the new connection's deadline and builds its two halves; nothing when the
// connection was closed instead (over the limit, or a descriptor could not be had).
std::optional<ClientConnection> Server::set_up_connection(
    State& state, tovrel::io::Socket socket, std::optional<tovrel::io::SocketAddr> peer,
    std::shared_ptr<const tovrel::net::front_handoff::Facts> handed) {
  std::shared_ptr<Deadline> deadline;
  {
    std::lock_guard lock(state.registry->mutex);
    // A handed connection's client was counted by the front that handed it.
    std::optional<PlaceKey> place;
    if (!handed && peer) place = PlaceKey::of(*peer);
    state.registry->prune_locked();
    if (!state.registry->make_room_locked(place, state.settings.max_connections, state.settings.per_address)) {
      return std::nullopt;
    }
    if (!socket.set_write_timeout(kWriteTimeout)) return std::nullopt;
    auto own = socket.duplicate();
    if (!own) return std::nullopt;
    const auto kind = handed ? SocketKind::unix_socket : state.listener.kind();
    deadline = std::make_shared<Deadline>(kind, std::move(*own), state.settings.times, state.local, state.policy,
                                          std::move(handed));
    deadline->set_place(place);
    state.registry->entries.push_back(deadline);
  }
  auto read_socket = socket.duplicate();
  if (!read_socket) return std::nullopt;
  auto read_half = std::make_unique<ReadHalf>(std::move(*read_socket), deadline);
  auto write_half = std::make_unique<WriteHalf>(std::move(socket), deadline);
  auto probe = std::make_shared<const PeerProbe>(deadline);
  return ClientConnection(std::move(write_half), std::move(read_half), std::move(peer), std::move(deadline),
                          std::move(probe));
}

bool Server::adopt(const std::shared_ptr<State>& state, tovrel::io::Socket socket,
                   tovrel::net::front_handoff::Facts facts) {
  if (state->close->load()) return false;
  auto connection = set_up_connection(*state, std::move(socket), std::nullopt,
                                      std::make_shared<const tovrel::net::front_handoff::Facts>(std::move(facts)));
  if (!connection) return false;
  std::lock_guard lock(state->pool_mutex);
  if (state->pool == nullptr) return false;
  state->pool->spawn([connection = std::move(*connection), dispatch = state->dispatch,
                      keep_alive = state->policy != nullptr]() mutable {
    run_connection(std::move(connection), dispatch, keep_alive);
  });
  return true;
}

tovrel::net::front_handoff::Sink Server::handoff_sink() const {
  return [weak = std::weak_ptr<State>(state_)](tovrel::io::Socket socket, tovrel::net::front_handoff::Facts facts) {
    const auto state = weak.lock();
    return state && adopt(state, std::move(socket), std::move(facts));
  };
}

void Server::accept_loop(const std::shared_ptr<State>& state) {
  TaskPool pool;
  // Handed connections reach the pool only while this loop owns it.
  struct Lend {
    State& state;
    Lend(State& s, TaskPool& p) : state(s) {
      std::lock_guard lock(state.pool_mutex);
      state.pool = &p;
    }
    ~Lend() {
      std::lock_guard lock(state.pool_mutex);
      state.pool = nullptr;
    }
    Lend(const Lend&) = delete;
    Lend& operator=(const Lend&) = delete;
  } lend(*state, pool);
  debug("Running accept thread");
  bool keep_alive = state->policy != nullptr;
  while (!state->close->load()) {
    sockaddr_storage peer_storage{};
    socklen_t peer_length = sizeof peer_storage;
    int fd = ::accept4(state->listener.socket().fd(), reinterpret_cast<sockaddr*>(&peer_storage), &peer_length,
                       SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (state->close->load()) break;
      auto outcome = classify_accept_error(err);
      if (outcome == AcceptOutcome::retry) continue;
      if (outcome == AcceptOutcome::pause) {
        std::this_thread::sleep_for(kResourcePause);
        continue;
      }
      auto error = tovrel::io::io_error_from_errno(err);
      tovrel::trace::emit(kTarget, tovrel::trace::Level::Error, "Error accepting new client: " + error.detail);
      state->queue->push(error);
      break;
    }
    tovrel::io::Socket socket(fd);
    if (state->close->load()) break;
    if (state->settings.admit && !state->settings.admit(socket)) continue;
    std::optional<tovrel::io::SocketAddr> peer;
    if (state->listener.kind() == SocketKind::tcp) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      tovrel::io::SocketAddr address;
      address.storage = peer_storage;
      address.length = peer_length;
      peer = address;
    }
    auto connection = set_up_connection(*state, std::move(socket), std::move(peer));
    if (!connection) continue;
    pool.spawn([connection = std::move(*connection), dispatch = state->dispatch, keep_alive]() mutable {
      run_connection(std::move(connection), dispatch, keep_alive);
    });
  }
  debug("Terminating accept thread");
}

IoResult<std::unique_ptr<Server>> Server::from_listener_deadlines(Listener listener, ServerSettings settings) {
  auto address = listener.local_addr();
  if (!address) return std::unexpected(address.error());
  // The other members start at their defaults (the lock of the pool cannot be moved).
  auto state = std::make_shared<State>(std::move(listener), std::move(settings));
  state->dispatch->queue = state->queue;
  if (state->settings.keep_alive) state->policy = std::make_shared<const KeepAlivePolicy>(*state->settings.keep_alive);
  if (const auto* ip = address->ip()) state->local = *ip;
  debug("Server listening on " + address->display());
  std::unique_ptr<Server> server(new Server(state, std::move(*address)));
  try {
    server->reaper_ = std::make_unique<deadline::Reaper>(state->close);
    state->registry = server->reaper_->registry();
    server->accept_thread_ = std::thread(accept_loop, state);
  } catch (const std::system_error& error) {
    state->close->store(true);
    return std::unexpected(IoError{IoKind::other, false, false, error.what()});
  }
  return server;
}

Server::Server(std::shared_ptr<State> state, ListenAddr address) : state_(std::move(state)), address_(std::move(address)) {}

void Server::wake_accept() const {
  if (const auto* ip = address_.ip()) {
    auto target = *ip;
    // An unspecified address is reached on the loopback of its family.
    if (target.storage.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&target.storage);
      if (in->sin_addr.s_addr == htonl(INADDR_ANY)) in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if (target.storage.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&target.storage);
      if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) in6->sin6_addr = in6addr_loopback;
    }
    if (auto socket = tovrel::io::connect_tcp(target, kWakeConnect)) socket->shutdown_both();
  } else if (auto address = unix_address(std::get<std::filesystem::path>(address_.address))) {
    tovrel::io::Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.valid() && ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      socket.shutdown_both();
    }
  }
  // Should the connection not get through (a full backlog), this ends a waiting accept too.
  ::shutdown(state_->listener.socket().fd(), SHUT_RD);
}

Server::~Server() {
  state_->close->store(true);
  // Requests read from now on meet the closed queue and are dropped, as before the handler.
  serve_inline(nullptr);
  if (accept_thread_.joinable()) {
    wake_accept();
    accept_thread_.join();
  }
  reaper_.reset();
  state_->queue->close();
  if (const auto* path = std::get_if<std::filesystem::path>(&address_.address)) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  }
}

void Server::serve_inline(std::shared_ptr<const RequestHandler> handler) {
  std::lock_guard lock(state_->dispatch->mutex);
  state_->dispatch->handler = std::move(handler);
}

IoResult<std::optional<Request>> Server::recv_timeout(std::chrono::milliseconds timeout) {
  auto message = state_->queue->pop_timeout(timeout);
  if (!message) return std::optional<Request>();
  if (auto* error = std::get_if<IoError>(&*message)) return std::unexpected(std::move(*error));
  return std::optional<Request>(std::move(std::get<Request>(*message)));
}

}  // namespace tovrel_relay::plainhttp
