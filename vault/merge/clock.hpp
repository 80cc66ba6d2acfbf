// The vector clock of an item version and its stored text form. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tovrel::vault::merge {

// Device id to count, in byte order of the id. A missing id counts 0, and so does an
// entry with count 0.
using Clock = std::map<std::string, std::uint64_t, std::less<>>;

// The normal form: "id=count" for every non-zero count, in id order, joined by ";".
std::string clock_text(const Clock& clock);

// Reads clock text leniently: malformed or empty pieces are dropped, the last valid piece
// of an id wins. Never fails.
Clock parse_clock(std::string_view text);

// How clock a stands to clock b: After when a has at least b's count everywhere and more
// somewhere, Concurrent when each is ahead somewhere.
enum class ClockOrder { Equal, After, Before, Concurrent };

ClockOrder compare(const Clock& a, const Clock& b);
// The pointwise maximum, ahead of or equal to both.
Clock joined(const Clock& a, const Clock& b);

}  // namespace tovrel::vault::merge
