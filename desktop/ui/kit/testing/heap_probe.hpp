// What the toolkit's zeroing heap holds, for tests that check that typed secrets leave it:
// counts of its blocks, a quarantine of freed blocks, and scans of both.
// Thread-safe (the book's mutex).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "desktop/ui/kit/zeroing_allocator.hpp"

namespace tovrel::desktop::ui::kit {

struct AllocatorStats {
  std::size_t live_blocks = 0;
  std::size_t live_bytes = 0;
  std::size_t wiped_blocks = 0;  // freed, and overwritten before that
};

inline AllocatorStats allocator_stats() {
  ZeroingBook& b = zeroing_book();
  std::lock_guard lock(b.mutex);
  AllocatorStats s;
  s.live_blocks = b.live.size();
  for (const auto& [p, size] : b.live) s.live_bytes += size;
  s.wiped_blocks = b.wiped;
  return s;
}

// Keeps freed blocks (wiped) instead of returning them, so that they can be scanned.
inline void set_allocator_quarantine(bool on) {
  std::lock_guard lock(zeroing_book().mutex);
  zeroing_book().quarantine_on = on;
}

inline bool heap_block_contains(const unsigned char* data, std::size_t size, std::string_view needle) {
  if (needle.empty() || size < needle.size()) return false;
  const auto* end = data + size;
  return std::search(data, end, needle.begin(), needle.end(),
                     [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }) != end;
}

// Whether `needle` occurs in any live block of the toolkit, or in any quarantined block.
inline bool toolkit_heap_contains(std::string_view needle) {
  ZeroingBook& b = zeroing_book();
  std::lock_guard lock(b.mutex);
  for (const auto& [p, size] : b.live) {
    if (heap_block_contains(static_cast<const unsigned char*>(p), size, needle)) return true;
  }
  return false;
}
inline bool quarantine_contains(std::string_view needle) {
  ZeroingBook& b = zeroing_book();
  std::lock_guard lock(b.mutex);
  for (const auto& [p, size] : b.quarantine) {
    if (heap_block_contains(p, size, needle)) return true;
  }
  return false;
}

// Returns quarantined blocks to the system heap.
inline void release_quarantine() {
  ZeroingBook& b = zeroing_book();
  std::lock_guard lock(b.mutex);
  for (auto& [p, size] : b.quarantine) std::free(p);
  b.quarantine.clear();
}

}  // namespace tovrel::desktop::ui::kit
