#include "common/random.hpp"

#include <openssl/rand.h>

#include <climits>

#include "common/codec.hpp"

namespace tovrel {

Status fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      return fail("io", "The system's source of random numbers failed. Nothing was created.");
    }
    done += chunk;
  }
  return {};
}

Result<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  if (auto ok = fill_random(out); !ok) return fail(ok.error());
  return out;
}

Result<SecretBytes> random_secret(std::size_t count) {
  auto out = SecretBytes::zeroed(count);
  if (auto ok = fill_random(out.mutable_bytes()); !ok) return fail(ok.error());
  return out;
}

Result<std::string> random_id(std::string_view prefix, std::size_t random_count) {
  auto bytes = random_bytes(random_count);
  if (!bytes) return fail(bytes.error());
  return std::string(prefix) + codec::base32_encode(*bytes);
}

}  // namespace tovrel
