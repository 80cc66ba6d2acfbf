// A test allocator that looks into every block the program frees through operator delete
// while a scan is armed, and counts the blocks that still hold a marker: a secret left in
// freed memory. Linking this file replaces the global operator new and delete of the test
// program. Arm, run, disarm on one thread; the counters are atomic.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovrel::testing::freed_scan {

// Starts counting freed blocks that contain `marker` (at most 64 bytes, copied).
void arm(std::string_view marker);
// Stops counting; the number of freed blocks that held the marker.
std::size_t disarm();

}  // namespace tovrel::testing::freed_scan
