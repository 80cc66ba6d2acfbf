// libFuzzer flags: -max_len=32768
#include <cstddef>
#include <cstdint>

#include <sys/socket.h>

#include "sync/relay_http/wire.hpp"

using namespace tovrel::sync::relay_http;

// The bytes arrive as a relay would send them: over a socket that ends after them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  tovrel::io::Socket relay(fds[1]);
  Conn conn{tovrel::io::Socket(fds[0])};
  int buffer = 1 << 20;
  (void)::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (!relay.write_all({data, size})) return 0;
  relay.shutdown_write();
  auto deadline = Clock::now() + std::chrono::seconds(5);
  auto head = read_head(conn, tovrel::SecretBytes(), deadline, deadline);
  if (!head) return 0;
  auto framing = body_kind(head->status, head->headers);
  if (!framing) return 0;
  BodyReader reader(*framing, std::move(head->source));
  auto body = read_limited(reader);
  if (body && body->size() > kMaxAnswerBody) __builtin_trap();
  (void)reader.whole();
  return 0;
}
