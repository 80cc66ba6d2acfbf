/*
 * Routes the replaced operators new through malloc or aligned_alloc, and the replaced operators
 * delete through release, which searches a block for the marker before freeing it. arm stores the
 * marker and clears the count, and disarm stops the search and returns the count. The shared state
 * lives in fixed-size globals, so scanning never allocates and cannot re-enter these operators.
 */
#include "tests/freed_memory/freed_scan.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tovrel::testing::freed_scan {
namespace {

std::array<char, 64> marker_bytes{};
std::atomic<std::size_t> marker_size{0};
std::atomic<bool> armed{false};
std::atomic<std::size_t> hits{0};

void scan(void* p) {
  if (p == nullptr || !armed.load(std::memory_order_relaxed)) return;
  const std::size_t n = marker_size.load(std::memory_order_relaxed);
  // The usable size can exceed the requested one, so the slack at the end of a block is searched
  // too.
  const std::size_t size = ::malloc_usable_size(p);
  // An empty marker would match at the start of every block, so it counts nothing.
  if (n == 0 || size < n) return;
  const char* begin = static_cast<const char*>(p);
  // A block counts once, however many copies it holds.
  if (std::search(begin, begin + size, marker_bytes.data(), marker_bytes.data() + n) != begin + size) {
    hits.fetch_add(1, std::memory_order_relaxed);
  }
}

void* allocate(std::size_t size) {
  // malloc(0) may return null, which would look like exhaustion here.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  // Rounds up to a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 = 128, and 0
  // bytes become 64.
  void* p = std::aligned_alloc(a, (std::max<std::size_t>(size, 1) + a - 1) / a * a);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* p) {
  scan(p);
  std::free(p);
}

}  // namespace

void arm(std::string_view marker) {
  // A longer marker is cut to its first 64 bytes.
  const std::size_t n = std::min(marker.size(), marker_bytes.size());
  std::memcpy(marker_bytes.data(), marker.data(), n);
  marker_size.store(n);
  hits.store(0);
  // Armed last, once marker, size and count are in place.
  armed.store(true);
}

std::size_t disarm() {
  armed.store(false);
  return hits.load();
}

}  // namespace tovrel::testing::freed_scan

using tovrel::testing::freed_scan::allocate;
using tovrel::testing::freed_scan::allocate_aligned;
using tovrel::testing::freed_scan::release;

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    // allocate reports failure by throwing, which this noexcept form must turn into null.
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
