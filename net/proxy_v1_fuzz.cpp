// libFuzzer flags: -max_len=256
#include <cstddef>
#include <cstdint>

#include "net/proxy_v1.hpp"

// Feeds arbitrary bytes to the parser; a parsed address is also rendered, so that text() runs too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto header = tovrel::net::tls_front::parse_proxy_v1({data, size});
  if (const auto* ip = std::get_if<tovrel::net::IpAddr>(&header)) (void)ip->text();
  return 0;
}
