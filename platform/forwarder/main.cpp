// tovrel-netns-forward --port PORT --socket PATH -- PROGRAM [ARGS...]
//
// Runs inside a run's network namespace, where loopback is the only interface: listens on
// 127.0.0.1:PORT, relays each connection to the run proxy's Unix socket PATH, and runs
// PROGRAM as its child. It exits with the child's status when the child ends.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kRelayBuffer = 65'536;

int fail(const char* what) {
  std::fprintf(stderr, "tovrel-netns-forward: %s: %s\n", what, std::strerror(errno));
  return 126;
}

int connect_proxy(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies both ways until both directions have ended.
void relay(int client, const std::string& socket_path) {
  int proxy = connect_proxy(socket_path);
  if (proxy < 0) {
    ::close(client);
    return;
  }
  std::vector<char> buf(kRelayBuffer);
  pollfd fds[2] = {{client, POLLIN, 0}, {proxy, POLLIN, 0}};
  bool open_in[2] = {true, true};
  while (open_in[0] || open_in[1]) {
    for (int i = 0; i < 2; ++i) fds[i].events = open_in[i] ? POLLIN : 0;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool broken = false;
    for (int i = 0; i < 2 && !broken; ++i) {
      if (!open_in[i] || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      int other = fds[1 - i].fd;
      if (n <= 0) {
        open_in[i] = false;
        ::shutdown(other, SHUT_WR);
        continue;
      }
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(other, buf.data() + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          broken = true;
          break;
        }
        off += w;
      }
    }
    if (broken) break;
  }
  ::close(client);
  ::close(proxy);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string socket_path;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--socket" && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (a == "--") {
      ++i;
      break;
    } else {
      std::fprintf(stderr, "tovrel-netns-forward: unknown argument %s\n", argv[i]);
      return 126;
    }
  }
  if (port <= 0 || port > 65535 || socket_path.empty() || i >= argc) {
    std::fprintf(stderr, "usage: tovrel-netns-forward --port PORT --socket PATH -- PROGRAM [ARGS...]\n");
    return 126;
  }

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return fail("socket");
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (::listen(listener, 128) != 0) return fail("listen");

  pid_t child = ::fork();
  if (child < 0) return fail("fork");
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the command never outlives its forwarder
    ::close(listener);
    ::execvp(argv[i], argv + i);
    std::fprintf(stderr, "tovrel-netns-forward: %s: %s\n", argv[i], std::strerror(errno));
    _exit(127);
  }

  std::thread([listener, socket_path] {
    for (;;) {
      int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Answers arrive from the proxy in several writes (head, body, TLS records); without
      // this the later ones wait on Nagle for the program's delayed ACK.
      int nodelay = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
      std::thread(relay, c, socket_path).detach();
    }
  }).detach();

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return fail("waitpid");
  }
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) _exit(128 + WTERMSIG(status));
  _exit(1);
}
