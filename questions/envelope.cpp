#include "questions/envelope.hpp"

#include <array>
#include <cstdint>

#include "common/codec.hpp"
#include "common/random.hpp"

namespace tovrel::questions::envelope {

Result<std::string> new_qid() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto ok = fill_random(bytes); !ok) return std::unexpected(ok.error());
  return codec::base64url_encode(bytes);
}

}  // namespace tovrel::questions::envelope
