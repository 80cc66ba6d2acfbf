// Feeds arbitrary bytes to secret detection and the dotenv reader, which read whatever
// the owner pastes. Every record must be one the store can take: a title of 1 to 128
// bytes, at least one field, and a variable name that the binding rules accept.
// The fuzz step tries inputs up to the most a paste may hold (1 MiB).
// libFuzzer flags: -max_len=1048576
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vault/agent_records/bindings.hpp"
#include "vault/detect/detect.hpp"
#include "vault/detect/detect_text.hpp"
#include "vault/detect/dotenv.hpp"

namespace detect = tovrel::vault::detect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const detect::dotenv::Parsed parsed = detect::dotenv::parse(text);
  for (const auto& line : parsed.lines) {
    if (line.value.empty() || line.line == 0) __builtin_trap();
  }
  for (const detect::Detected& d : detect::detect(text)) {
    if (d.title.empty() || d.title.size() > detect::kMaxTitleBytes || d.fields.empty()) __builtin_trap();
    if (d.variable && !tovrel::vault::agents::checked_env_name(*d.variable)) __builtin_trap();
    if (d.variable_field && d.field(*d.variable_field) == nullptr) __builtin_trap();
  }
  return 0;
}
