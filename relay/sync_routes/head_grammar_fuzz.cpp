// libFuzzer flags: -max_len=1024
// The input is a head header value, a line feed and a signature header value; every input
// must give a head or none, and a head must say again what its text says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/sync_routes/head_grammar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sh = tovrel_relay::sync_head;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sh::SyncHead::parse({data, size});
  const auto cut = text.find('\n');
  const auto head = text.substr(0, cut);
  const auto signature = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
  if (auto signed_head = sh::SignedHead::from_headers(head, signature)) {
    auto again = sh::SyncHead::parse({reinterpret_cast<const std::uint8_t*>(signed_head->text.data()),
                                      signed_head->text.size()});
    if (!again || again->version != signed_head->head.version || again->size > sh::kMaxSnapshotBytes) std::abort();
    (void)signed_head->hash();
  }
  return 0;
}
