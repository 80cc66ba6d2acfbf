// libFuzzer flags: -max_len=70000
// The prompt hook's reader on any input an agent host might pipe in: it never fails other
// than by its named sentences, and a kept prompt is within its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/hook.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = tovrel::agent::hook::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed && *parsed) {
    const auto& input = **parsed;
    if (input.prompt.size() > tovrel::agent::hook::kMaxPromptBytes || !input.cwd.starts_with("/")) std::abort();
  }
  return 0;
}
