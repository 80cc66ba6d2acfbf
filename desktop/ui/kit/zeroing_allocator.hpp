// The GUI toolkit's heap: every block it frees is overwritten first, so text that passed
// through the toolkit (typed characters, edit buffers, undo records) is not left in freed
// memory. Each block carries a size header, since the toolkit's free call passes only the
// pointer. The bookkeeping (live blocks, optional quarantine of freed blocks) lets tests
// scan what the toolkit holds.
//
// Install before the toolkit's context is created. Thread-safe (one mutex).
#pragma once

#include <cstddef>
#include <string_view>

namespace tovrel::desktop::ui::kit {

// Makes the toolkit allocate through the zeroing allocator; idempotent.
void install_zeroing_allocator();

struct AllocatorStats {
  std::size_t live_blocks = 0;
  std::size_t live_bytes = 0;
  std::size_t wiped_blocks = 0;  // freed, and overwritten before that
};
AllocatorStats allocator_stats();

// Tests: keep freed blocks (wiped) instead of returning them, so that they can be scanned.
void set_allocator_quarantine(bool on);
// Whether `needle` occurs in any live block of the toolkit, or in any quarantined block.
bool toolkit_heap_contains(std::string_view needle);
bool quarantine_contains(std::string_view needle);
// Returns quarantined blocks to the system heap.
void release_quarantine();

}  // namespace tovrel::desktop::ui::kit
