// The user behind the other end of a TCP connection between two sockets of this machine,
// as the kernel's socket table (sock_diag) records it. A server that only this user's
// programs may reach checks it at accept: a loopback port is open to every user of the
// machine, and SO_PEERCRED answers for Unix sockets only. Thread-safe: each call opens its
// own netlink socket.
#pragma once

#include <sys/types.h>

#include <optional>

#include "common/socket.hpp"

namespace tovrel::net::peer_user {

// The owner of the peer's socket of `connection`; none when the kernel names none (a peer
// on another machine, a connection already gone, or no socket table to ask).
std::optional<uid_t> of(const io::Socket& connection);

// True when the peer of `connection` belongs to this process's effective user.
bool is_own_user(const io::Socket& connection);

}  // namespace tovrel::net::peer_user
