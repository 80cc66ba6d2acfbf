#include "net/peer_user.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.hpp"
#include "net/address.hpp"

namespace tovrel::net::peer_user {
namespace {

// How long the kernel may take to answer one question.
constexpr timeval kAnswerWait{2, 0};

// One end of the connection as the socket table keys it.
struct End {
  int family = AF_INET;
  std::uint32_t address[4]{};
  std::uint16_t port_be = 0;  // network order
};

// Mapped IPv4 in IPv6 form is keyed as IPv4: the other end's socket is an IPv4 one then.
End end_of(const io::SocketAddr& address) {
  const IpAddr ip = IpAddr::of(address).canonical();
  End end;
  end.port_be = htons(address.port());
  const auto& bytes = ip.bytes();
  if (ip.is_v6()) {
    end.family = AF_INET6;
    std::memcpy(end.address, bytes.data(), 16);
  } else {
    end.family = AF_INET;
    std::memcpy(end.address, bytes.data(), 4);  // IPv4 sits in the first four bytes
  }
  return end;
}

}  // namespace

std::optional<uid_t> of(const io::Socket& connection) {
  auto local_addr = connection.local_addr();
  auto peer_addr = connection.peer_addr();
  if (!local_addr || !peer_addr) return std::nullopt;
  const auto local = end_of(*local_addr);
  const auto peer = end_of(*peer_addr);
  if (local.family != peer.family) return std::nullopt;

  files::UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink.valid()) return std::nullopt;
  (void)::setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &kAnswerWait, sizeof kAnswerWait);
  // The peer's socket: its source is our peer, its destination us.
  struct {
    nlmsghdr head;
    inet_diag_req_v2 ask;
  } request{};
  request.head.nlmsg_len = sizeof request;
  request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.head.nlmsg_flags = NLM_F_REQUEST;
  request.ask.sdiag_family = static_cast<std::uint8_t>(peer.family);
  request.ask.sdiag_protocol = IPPROTO_TCP;
  request.ask.idiag_states = ~0U;
  request.ask.id.idiag_sport = peer.port_be;
  request.ask.id.idiag_dport = local.port_be;
  std::memcpy(request.ask.id.idiag_src, peer.address, sizeof peer.address);
  std::memcpy(request.ask.id.idiag_dst, local.address, sizeof local.address);
  request.ask.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.ask.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) std::uint8_t answer[8192];
  ssize_t n = 0;
  do {
    n = ::recv(netlink.get(), answer, sizeof answer, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  const auto* head = reinterpret_cast<const nlmsghdr*>(answer);
  // NLMSG_OK spelled out: the macro compares the header's unsigned length with a signed one.
  const auto got = static_cast<std::size_t>(n);
  if (got < sizeof(nlmsghdr) || head->nlmsg_len < sizeof(nlmsghdr) || head->nlmsg_len > got ||
      head->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
  return static_cast<uid_t>(found->idiag_uid);
}

bool is_own_user(const io::Socket& connection) {
  const auto user = of(connection);
  return user && *user == ::geteuid();
}

}  // namespace tovrel::net::peer_user
