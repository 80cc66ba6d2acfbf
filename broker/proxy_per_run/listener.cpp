#include "broker/proxy_per_run/listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "common/random.hpp"
#include "common/socket_files.hpp"
#include "common/thread.hpp"

namespace tovrel::broker::proxy::listener {
namespace {

using namespace std::chrono_literals;
constexpr auto kAcceptPause = 50ms;
constexpr int kConnectionEndWaits = 200;  // of 10 ms each
constexpr std::size_t kEntropyPiece = 256;
// Room for more descriptors than the one a hand-off carries, so that extra ones are seen
// (and closed) rather than cut off.
constexpr std::size_t kMaxHandedDescriptors = 4;

io::IoResult<io::Socket> listen_unix(const std::filesystem::path& path) {
  io::Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::unexpected(io::io_error_from_errno(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto text = path.string();
  if (text.size() >= sizeof addr.sun_path) return std::unexpected(io::IoError{io::IoKind::other, false, false, "socket path too long"});
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(io::io_error_from_errno(errno));
  ::chmod(text.c_str(), 0600);
  if (::listen(s.fd(), 128) != 0) return std::unexpected(io::io_error_from_errno(errno));
  return s;
}

// A connected TCP stream socket: the only kind the namespace's forwarder hands over.
bool connected_tcp(const io::Socket& s) {
  struct stat st{};
  if (::fstat(s.fd(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int type = 0, domain = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(s.fd(), SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return false;
  size = sizeof domain;
  if (::getsockopt(s.fd(), SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return false;
  if (domain != AF_INET && domain != AF_INET6) return false;
  sockaddr_storage peer{};
  socklen_t peer_size = sizeof peer;
  return ::getpeername(s.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0;
}

struct Arrival {
  io::Socket socket;
  SecretBytes read_ahead;
};

// A connection on the run's Unix socket carries the run program's own TCP socket, which
// the namespace's forwarder accepted: the proxy then reads and writes that socket itself,
// with no copy in between. One that carries no socket is served as it is, its first byte
// read ahead. Only a peer of this user may hand anything over.
std::optional<Arrival> receive_connection(engine::ProxyCore& core, io::Socket local) {
  auto peer = socket_files::peer_uid(local.fd());
  if (!peer || *peer != ::geteuid()) return std::nullopt;
  auto tracked = core.track(local);  // cut while it waits, should the proxy stop
  if (!local.set_read_timeout(engine::kFirstRequestDeadline)) return std::nullopt;
  std::uint8_t byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxHandedDescriptors)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = 0;
  do {
    n = ::recvmsg(local.fd(), &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  std::vector<io::Socket> handed;  // owned at once, so that every one is closed on refusal
  if (n > 0) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        handed.emplace_back(fd);
      }
    }
  }
  if (n <= 0 || (msg.msg_flags & MSG_CTRUNC) != 0) return std::nullopt;
  if (handed.empty()) {
    SecretBytes ahead;
    ahead.append(std::span<const std::uint8_t>(&byte, 1));
    return Arrival{std::move(local), std::move(ahead)};
  }
  if (handed.size() != 1 || !connected_tcp(handed.front())) return std::nullopt;
  int one = 1;
  ::setsockopt(handed.front().fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Arrival{std::move(handed.front()), SecretBytes()};
}

void accept_loop(io::Socket tcp, std::optional<io::Socket> unix_listener, std::shared_ptr<engine::ProxyCore> core,
                 engine::Auth auth, std::shared_ptr<std::atomic<int>> active) {
  std::vector<pollfd> fds{{tcp.fd(), POLLIN, 0}};
  if (unix_listener) fds.push_back({unix_listener->fd(), POLLIN, 0});
  for (;;) {
    int n = ::poll(fds.data(), fds.size(), -1);
    if (core->closing()) return;
    if (n < 0) {
      std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    for (const auto& p : fds) {
      if ((p.revents & POLLIN) == 0) continue;
      int fd = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (core->closing()) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        std::this_thread::sleep_for(kAcceptPause);
        continue;
      }
      io::Socket socket(fd);
      const bool local = p.fd != tcp.fd();
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on the Unix socket
      if (active->fetch_add(1) >= kMaxConnections) {
        active->fetch_sub(1);
        continue;  // closed at once, with no answer
      }
      try {
        std::thread([core, socket = std::move(socket), auth = auth.clone(), active, local]() mutable {
          set_thread_name("tovrel-run-proxy-conn");
          if (!local) {
            core->serve_connection(std::move(socket), SecretBytes(), std::move(auth));
          } else if (auto arrival = receive_connection(*core, std::move(socket))) {
            core->serve_connection(std::move(arrival->socket), std::move(arrival->read_ahead), std::move(auth));
          }
          // The core (its TLS contexts and sessions) and the thread's OpenSSL state go now:
          // stop waits for this count, not for the exit.
          core.reset();
          OPENSSL_thread_stop();
          active->fetch_sub(1);
        }).detach();
      } catch (const std::system_error&) {
        active->fetch_sub(1);
      }
    }
  }
}

}  // namespace

io::IoResult<SecretText> random_hex(std::size_t bytes) {
  SecretBytes raw = SecretBytes::zeroed(bytes);
  for (std::size_t at = 0; at < bytes; at += kEntropyPiece) {
    auto piece = raw.mutable_bytes().subspan(at, std::min(kEntropyPiece, bytes - at));
    if (!fill_random(piece)) return std::unexpected(io::IoError{io::IoKind::other, false, false, "no random source"});
  }
  static constexpr char kHex[] = "0123456789abcdef";
  SecretText out;
  for (auto b : raw.bytes()) {
    char two[2] = {kHex[b >> 4], kHex[b & 0xf]};
    out.append(std::string_view(two, 2));
  }
  return out;
}

io::IoResult<RunProxy> RunProxy::start_with_access(std::vector<ProxySecret> secrets, RunProxyOptions options,
                                                   std::optional<access_once::Admission> admission,
                                                   bool erase_details) {
  auto listener = io::listen_loopback(io::SocketAddr::loopback_v4(0));
  if (!listener) return std::unexpected(listener.error());
  auto bound = listener->local_addr();
  if (!bound) return std::unexpected(bound.error());

  engine::UpstreamPolicy policy{std::nullopt, options.client, nullptr, options.secret_hosts_only};
  auto core = engine::ProxyCore::with_access(std::move(secrets), std::move(policy), std::move(admission), erase_details);
  if (!core) return std::unexpected(core.error());
  auto password = random_hex(kPasswordBytes);
  if (!password) return std::unexpected(password.error());

  SecretText url(std::string_view("http://tovrel:"));
  url.append(password->view());
  url.append("@127.0.0.1:" + std::to_string(bound->port()));
  auto net = network::RunNetwork::network_for((*core)->run_ca().pem(), url, bound->port(), options.confine_network);
  url.clear();
  if (!net) return std::unexpected(net.error());

  std::optional<io::Socket> unix_listener;
  if (net->linux) {
    auto u = listen_unix(net->proxy_socket);
    if (!u) return std::unexpected(u.error());
    unix_listener = std::move(*u);
  }

  RunProxy proxy;
  proxy.network_ = std::make_unique<network::RunNetwork>(std::move(*net));
  proxy.addr_ = *bound;
  proxy.core_ = *core;
  proxy.active_ = std::make_shared<std::atomic<int>>(0);
  proxy.listener_fd_ = listener->fd();
  try {
    proxy.thread_.emplace([tcp = std::move(*listener), unix_listener = std::move(unix_listener), core = proxy.core_,
                           auth = engine::Auth{std::move(*password)}, active = proxy.active_]() mutable {
      set_thread_name("tovrel-run-proxy");
      accept_loop(std::move(tcp), std::move(unix_listener), std::move(core), std::move(auth), std::move(active));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(io::io_error_from_errno(e.code().value()));
  }
  return proxy;
}

RunProxy::RunProxy(RunProxy&& other) noexcept
    : network_(std::move(other.network_)),
      addr_(other.addr_),
      core_(std::move(other.core_)),
      active_(std::move(other.active_)),
      thread_(std::move(other.thread_)),
      listener_fd_(other.listener_fd_) {
  other.thread_.reset();
}

RunProxy::~RunProxy() { stop(); }

void RunProxy::stop() {
  if (!thread_) return;
  core_->close_all();
  // Wakes the blocked accept so that it sees the proxy closing.
  if (auto wake = io::connect_tcp(addr_, 1000ms)) {
    wake->close();
  } else {
    ::shutdown(listener_fd_, SHUT_RDWR);  // a full backlog: wake the poll another way
  }
  if (thread_->joinable()) thread_->join();
  thread_.reset();
  core_->close_all();
  // Closed connections end at once; waiting for them lets nothing of theirs outlive the proxy.
  for (int i = 0; i < kConnectionEndWaits && active_ && active_->load() != 0; ++i) std::this_thread::sleep_for(10ms);
}

OutcomeCounts RunProxy::counts() const { return core_->counts(); }

std::vector<ProxyEvent> RunProxy::finish() && {
  stop();
  auto events = core_->events();
  network_.reset();
  return events;
}

}  // namespace tovrel::broker::proxy::listener
