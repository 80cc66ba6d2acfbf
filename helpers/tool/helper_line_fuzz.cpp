// Feeds arbitrary bytes to the helper request reader and the lifecycle probe reader, as the
// app's pipe would: every parse either refuses with invalid_request or gives a command, and
// an answer line is always one line ending in a line feed.
// libFuzzer flags: -max_len=140000
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "helpers/helper_shared/protocol.hpp"
#include "helpers/tool/lifecycle.hpp"

using namespace tovrel::helpers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = Request::parse(text);
  if (request) {
    if (request->cmd().empty()) __builtin_trap();
    (void)request->text("reason", 1, 200);
    (void)request->identifier("account");
    (void)request->authentication_title();
    const std::string line = answer_line(request->fields());
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) __builtin_trap();
  } else if (request.error().code != ErrorCode::invalid_request) {
    __builtin_trap();
  }
  (void)probe_number(text);
  (void)is_blank_line(text);
  return 0;
}
