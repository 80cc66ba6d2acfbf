#include "common/random.hpp"

#include <sys/mman.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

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

namespace {

// The nonce pool lives in a page of its own that a forked child receives wiped
// (MADV_WIPEONFORK): the child finds it empty and unlocked and draws its own bytes, so a
// parent and its child never hand out the same nonce. Bytes handed out are cleared.
struct NoncePool {
  static constexpr std::size_t kSize = 1024;
  std::atomic<std::uint32_t> busy;
  std::uint32_t left;  // unused bytes, at the end of `bytes`
  std::uint8_t bytes[kSize];
};
static_assert(sizeof(NoncePool) <= 4096);

// None where the kernel cannot wipe the page in a child: then each nonce is drawn alone.
NoncePool* nonce_pool() {
  static NoncePool* const pool = [] () -> NoncePool* {
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return nullptr;
    if (::madvise(page, 4096, MADV_WIPEONFORK) != 0) {
      ::munmap(page, 4096);
      return nullptr;
    }
    // A zeroed page is the pool's empty, unlocked state, as the child's wiped copy is.
    return new (page) NoncePool{};
  }();
  return pool;
}

constexpr std::size_t kMaxNonce = 64;

}  // namespace

Status fill_nonce(std::span<std::uint8_t> out) {
  NoncePool* pool = nonce_pool();
  if (pool == nullptr || out.size() > kMaxNonce) return fill_random(out);
  // A spin lock in the page itself: a child forked while another thread held it finds the
  // page wiped, where a mutex of the parent's would stay locked for ever.
  while (pool->busy.exchange(1, std::memory_order_acquire) != 0) std::this_thread::yield();
  Status status;
  if (pool->left < out.size()) {
    status = fill_random(pool->bytes);
    pool->left = status ? static_cast<std::uint32_t>(NoncePool::kSize) : 0;
  }
  if (status) {
    std::uint8_t* from = pool->bytes + (NoncePool::kSize - pool->left);
    std::memcpy(out.data(), from, out.size());
    std::memset(from, 0, out.size());
    pool->left -= static_cast<std::uint32_t>(out.size());
  }
  pool->busy.store(0, std::memory_order_release);
  return status;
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
