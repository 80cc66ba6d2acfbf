#include "common/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "common/codec.hpp"

namespace tovrel {

// Straight from the kernel's generator: for the short nonces and ids drawn most often,
// OpenSSL's generator on top of it costs twice the system call (its fork check and
// parameter lookups), and it is seeded from the same source.
Status fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return fail("io", "The system's source of random numbers failed. Nothing was created.");
    done += static_cast<std::size_t>(got);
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
