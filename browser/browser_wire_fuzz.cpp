// Feeds arbitrary bytes to the browser wire's request reader. Whatever it refuses must be
// refused with one of the step's codes and a sentence; whatever it accepts must be a
// command it can compare with itself. Instance identities that read must write back to a
// text that reads again to an equal identity.
// The fuzz step tries inputs up to one browser socket line (65,536 bytes).
// libFuzzer flags: -max_len=65536
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "browser/instance_identity.hpp"
#include "browser/wire_request.hpp"

namespace wire = tovrel::browser::wire;
namespace trust = tovrel::browser::trust;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto checked = wire::Request::parse(text);
  if (checked) {
    if (!(*checked == *checked)) __builtin_trap();
  } else {
    const std::string_view code = checked.error().code;
    if (code != "bad_request" && code != "bad_version" && code != "unsupported_page") __builtin_trap();
    if (checked.error().message.empty() || checked.error().message.back() != '.') __builtin_trap();
  }

  if (auto identity = trust::InstanceIdentity::read(text)) {
    const std::string once = identity->write();
    auto again = trust::InstanceIdentity::read(once);
    if (!again || !(*again == *identity) || again->write() != once) __builtin_trap();
    (void)identity->valid();
    (void)identity->description();
  }
  return 0;
}
