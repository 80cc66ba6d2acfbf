// tovrel-netns-forward --port PORT --socket PATH -- PROGRAM [ARGS...]
//
// Runs inside a run's network namespace, where loopback is the only interface: listens on
// 127.0.0.1:PORT, hands each accepted connection to the run proxy through its Unix socket
// PATH, and runs PROGRAM as its child. It exits with the child's status when the child ends.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The one byte that carries a connection's descriptor to the proxy.
constexpr char kHandOffByte = 'F';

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

// Gives the accepted connection to the proxy over its Unix socket, so the proxy reads and
// writes the program's socket itself and no copy runs here; the proxy still checks every
// connection's credentials. A connection that cannot be handed over is closed.
void hand_off(int client, const std::string& socket_path) {
  int proxy = connect_proxy(socket_path);
  if (proxy >= 0) {
    char byte = kHandOffByte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &client, sizeof(int));
    while (::sendmsg(proxy, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    ::close(proxy);
  }
  ::close(client);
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
      hand_off(c, socket_path);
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
