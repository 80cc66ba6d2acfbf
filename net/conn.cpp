/*
 * Translates the three shutdown modes for the system call and builds a second handle on a
 * duplicated socket, passing a failed duplication to the caller.
 */
#include "net/conn.hpp"

#include <sys/socket.h>

namespace tovrel::net::tls_front {

void TcpConn::shutdown(Shut how) {
  int mode = how == Shut::read ? SHUT_RD : how == Shut::write ? SHUT_WR : SHUT_RDWR;
  ::shutdown(socket_.fd(), mode);
}

io::IoResult<std::unique_ptr<Conn>> TcpConn::second_handle() {
  auto copy = socket_.duplicate();
  if (!copy) return std::unexpected(copy.error());
  return std::unique_ptr<Conn>(std::make_unique<TcpConn>(std::move(*copy)));
}

}  // namespace tovrel::net::tls_front
