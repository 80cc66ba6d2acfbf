// libFuzzer flags: -max_len=17000
// Bytes are read as a public connection's first TLS record and as an ACME request head, as
// the ingress reads them before it knows the node.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "relay/tunnel_broker/client_hello.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ingress = tovrel_relay::server::ingress;
  const std::span<const std::uint8_t> bytes(data, size);
  auto name = ingress::server_name(bytes);
  if (const auto* host = std::get_if<std::string>(&name)) {
    if (!ingress::valid_host(*host)) __builtin_trap();
  }
  if (size >= ingress::kRecordHeader) (void)ingress::parse_server_name(bytes.subspan(ingress::kRecordHeader));
  auto acme = ingress::acme_host({reinterpret_cast<const char*>(data), size});
  if (acme && !ingress::valid_host(*acme)) __builtin_trap();
  return 0;
}
