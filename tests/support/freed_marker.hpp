// A test allocator check: while a scan is armed, every block freed through the global
// operator delete is searched for a marker (a test's secret) before it is released, and the
// hits are counted. Linking this unit replaces the global operator new and delete of the
// test program; unarmed, they cost one header and one atomic load per block. Blocks freed
// with free() (the database engine, zlib's own hooks) are not seen. One scan at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovrel::testing {

class FreedMarkerScan {
 public:
  explicit FreedMarkerScan(std::string_view marker);
  ~FreedMarkerScan();
  FreedMarkerScan(const FreedMarkerScan&) = delete;
  FreedMarkerScan& operator=(const FreedMarkerScan&) = delete;

  // Freed blocks that held the marker since the scan was armed.
  std::size_t hits() const;
};

}  // namespace tovrel::testing
