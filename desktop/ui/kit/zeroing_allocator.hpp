// The GUI toolkit's heap: every block it frees is overwritten first, so text that passed
// through the toolkit (typed characters, edit buffers, undo records) is not left in freed
// memory. Each block carries a size header, since the toolkit's free call passes only the
// pointer. The book of live blocks (and an optional quarantine of freed blocks) lets tests
// scan what the toolkit holds (desktop/ui/kit/testing/heap_probe.hpp).
//
// Install before the toolkit's context is created. Thread-safe (one mutex).
#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovrel::desktop::ui::kit {

// Makes the toolkit allocate through the zeroing allocator; idempotent.
void install_zeroing_allocator();

// The allocator's record of its blocks, behind `mutex`.
struct ZeroingBook {
  std::mutex mutex;
  std::unordered_map<void*, std::size_t> live;  // user pointer -> size
  std::vector<std::pair<unsigned char*, std::size_t>> quarantine;
  bool quarantine_on = false;  // freed blocks are kept (wiped) instead of returned
  std::size_t wiped = 0;
};
ZeroingBook& zeroing_book();

}  // namespace tovrel::desktop::ui::kit
