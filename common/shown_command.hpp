// A command as the owner reads it before it runs: each argument with its hidden characters as
// visible escapes, quoted for a shell where it is not plainly safe, and a long command cut
// only in its middle, visibly. Every surface that shows a command to approve uses this.
// Thread-safe (no state).
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace tovrel::text {

// The words joined by blanks, each quoted for a shell unless it is plainly safe, with every
// hidden character of a word as a visible escape: the owner reads each argument that runs.
[[nodiscard]] std::string shell_words(std::span<const std::string> words);

// A command shown longer than this keeps its start and its end on screen around a marked
// cut, so no part that runs hides past the edge; the whole shows on demand.
inline constexpr std::size_t kCommandShownBytes = 900;
struct ShownCommand {
  std::string text;   // the whole, or its start, the cut's marker and its end
  std::string whole;  // as `shell_words` gives it
  std::size_t cut_characters = 0;  // left out of `text`; 0 when nothing is cut
};
[[nodiscard]] ShownCommand shown_command(std::span<const std::string> words);

}  // namespace tovrel::text
