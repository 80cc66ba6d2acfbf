// libFuzzer flags: -max_len=8192
// Bytes are read as a certificate's DER by the small reader that judges the certificates
// the authority issues and the one the node keeps: its fields, names and end of validity.
#include <cstddef>
#include <cstdint>
#include <span>

#include "node/acme/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace acme = tovrel::node::acme;
  const std::span<const std::uint8_t> der(data, size);
  (void)acme::tbs_fields(der);
  (void)acme::not_after(der);
  for (const auto& name : acme::dns_names(der)) (void)acme::covers(der, name);
  (void)acme::covers(der, "abcdefgh23.nodes.example.net");
  return 0;
}
