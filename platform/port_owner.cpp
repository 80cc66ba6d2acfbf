/*
 * Finds who listens on a TCP port by joining two views in /proc. The socket tables give the
 * owner's uid and the socket's inode; the descriptor links of the processes then lead from that
 * inode to the process groups that hold it. The IPv6 table is read only when the IPv4 one has no
 * match. Processes whose descriptors cannot be read are passed over, so a listener may come back
 * with its uid but no groups.
 */
#include "platform/port_owner.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tovrel::platform {

namespace {

namespace fs = std::filesystem;

struct Socket {
  uid_t uid = 0;
  std::string inode;
};

// The tables write the socket state in hexadecimal: 0A is 10, TCP_LISTEN.
constexpr std::string_view kListen = "0A";

// A listening socket on `port` in one of the kernel's tables.
std::optional<Socket> listening(const char* table, std::uint16_t port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (state != kListen) continue;
    // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 0x1F90, which
    // is 8080.
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned value = 0;
    const auto* first = local.data() + colon + 1;
    if (std::from_chars(first, local.data() + local.size(), value, 16).ec != std::errc() || value != port) continue;
    unsigned long owner = 0;
    if (std::from_chars(uid.data(), uid.data() + uid.size(), owner).ec != std::errc()) continue;
    return Socket{static_cast<uid_t>(owner), inode};
  }
  return std::nullopt;
}

std::optional<pid_t> group_of(const fs::path& proc) {
  std::ifstream in(proc / "stat");
  std::string text;
  std::getline(in, text);
  // The command name may hold spaces and parentheses; the fields follow the last ")".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // From "7 (a) b) S 1 40" this reads state "S", parent 1 and group 40.
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long parent = 0, group = 0;
  if (!(rest >> state >> parent >> group)) return std::nullopt;
  return static_cast<pid_t>(group);
}

}  // namespace

std::optional<PortListener> ProcPortOwners::listener(std::uint16_t port) const {
  auto socket = listening("/proc/net/tcp", port);
  if (!socket) socket = listening("/proc/net/tcp6", port);
  if (!socket) return std::nullopt;
  PortListener out;
  out.uid = socket->uid;
  const std::string target = "socket:[" + socket->inode + "]";
  std::error_code ec;
  // An error while listing ends the scan, and the groups found so far are still returned.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::error_code fd_ec;
    for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd->path(), link_ec).string() != target || link_ec) continue;
      if (auto group = group_of(it->path()); group && std::find(out.groups.begin(), out.groups.end(), *group) == out.groups.end()) {
        out.groups.push_back(*group);
      }
      // One matching descriptor settles this process; the outer loop goes on, since a forked child
      // can hold the same socket.
      break;
    }
  }
  return out;
}

}  // namespace tovrel::platform
