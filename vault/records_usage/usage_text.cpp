/*
 * Turns a command into a short text that can be stored or shown without secret values.
 * CommandMask::summary masks first, then cleans, then cuts, and last removes a partial value left
 * at the end. That order matters because a value can only be matched while it is whole.
 */
#include "vault/records_usage/usage_text.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "vault/learning_store/mask.hpp"

namespace tovrel::vault::usage {
namespace {

constexpr std::string_view kEllipsis = "...";
// A partial value shorter than this at the cut is not worth hiding.
constexpr std::size_t kMinTail = 8;
// Room for a marker and the dots after it.
constexpr std::size_t kTailReserve = kMaskMarker.size() + kEllipsis.size();

// The longest L in [kMinTail, min(|text|, |value|)] such that text ends with value[0, L).
std::size_t tail_overlap(std::string_view text, std::string_view value) {
  // Stopping at 8 also keeps the unsigned length from wrapping below zero; shorter inputs skip the
  // loop.
  for (std::size_t len = std::min(text.size(), value.size()); len >= kMinTail; --len) {
    if (text.ends_with(value.substr(0, len))) return len;
  }
  return 0;
}

}  // namespace

std::string clean(std::string_view text, std::optional<std::size_t> limit) {
  const std::string replaced = tovrel::text::replace_controls(text, ' ');
  std::string_view trimmed = tovrel::text::trim_white_space(replaced);
  if (limit) trimmed = tovrel::text::cut_to(trimmed, *limit);
  return std::string(trimmed);
}

std::string_view cut_outside_mask(std::string_view text, std::size_t limit) {
  // In "echo [tovrel:secret] done" the marker spans bytes 5 to 20. A limit of 10 moves back to 5,
  // while 20 stays.
  std::size_t i = tovrel::text::boundary_at_most(text, limit);
  for (std::size_t at = text.find(kMaskMarker); at != std::string_view::npos && at < i;
       at = text.find(kMaskMarker, at + 1)) {
    if (at + kMaskMarker.size() > i) {
      i = at;
      break;
    }
  }
  return text.substr(0, i);
}

std::string CommandMask::summary(std::string_view text, std::size_t budget) const {
  std::string out = clean(learning::mask_values(text, values_), std::nullopt);
  if (out.size() > budget) {
    out = std::string(cut_outside_mask(out, budget >= kEllipsis.size() ? budget - kEllipsis.size() : 0));
  } else if (out.ends_with(kEllipsis)) {
    // A text that already ends in dots may have been shortened earlier, with part of a value
    // before them. They are removed for the check and added back below.
    out.resize(out.size() - kEllipsis.size());
  } else {
    return out;
  }
  bool tail_cut = false;
  for (;;) {
    // Each pass removes at least 8 bytes, so the loop ends. It repeats because a cut can expose
    // another partial value.
    std::size_t longest = 0;
    for (const SecretText& value : values_) longest = std::max(longest, tail_overlap(out, value.view()));
    if (longest == 0) break;
    const std::size_t room = budget >= kTailReserve ? budget - kTailReserve : 0;
    out = std::string(cut_outside_mask(out, std::min(room, out.size() - longest)));
    tail_cut = true;
  }
  if (tail_cut) out.append(kMaskMarker);
  out.append(kEllipsis);
  return out;
}

}  // namespace tovrel::vault::usage
