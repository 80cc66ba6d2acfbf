/*
 * Puts a size header in front of each block from the global operator new, so that operator delete
 * knows how many bytes it may search. A scan copies its marker into fixed storage, clears the
 * count and then sets a flag; while the flag is set, deletes search a block before freeing it.
 * Marker, flag and count are shared by the whole process.
 */
#include "tests/support/freed_marker.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// The block size sits in front of each block; 16 bytes keep the alignment of new.
struct alignas(16) Header {
  std::size_t size;
};

constexpr std::size_t kMaxMarker = 128;
std::atomic<bool> g_armed{false};
std::atomic<std::size_t> g_hits{0};
char g_marker[kMaxMarker];
std::size_t g_marker_size = 0;

void* allocate(std::size_t size) noexcept {
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + (size == 0 ? 1 : size)));
  if (h == nullptr) return nullptr;
  h->size = size;
  return h + 1;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  // Steps back over the header, so `p` must have come from `allocate`.
  Header* h = static_cast<Header*>(p) - 1;
  // The acquire load pairs with the release store in the constructor: a thread that sees the flag
  // set also sees the whole marker and its size.
  if (g_armed.load(std::memory_order_acquire) && h->size >= g_marker_size &&
      ::memmem(p, h->size, g_marker, g_marker_size) != nullptr) {
    g_hits.fetch_add(1, std::memory_order_relaxed);
  }
  std::free(h);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }

namespace tovrel::testing {

FreedMarkerScan::FreedMarkerScan(std::string_view marker) {
  if (marker.empty() || marker.size() > kMaxMarker) throw std::invalid_argument("marker size");
  // A static buffer is never freed through `release`, so the scan's own copy cannot count as a
  // hit.
  std::memcpy(g_marker, marker.data(), marker.size());
  g_marker_size = marker.size();
  g_hits.store(0);
  g_armed.store(true, std::memory_order_release);
}

FreedMarkerScan::~FreedMarkerScan() { g_armed.store(false, std::memory_order_release); }

std::size_t FreedMarkerScan::hits() const { return g_hits.load(); }

}  // namespace tovrel::testing
