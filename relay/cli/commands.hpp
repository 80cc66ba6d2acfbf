// Words the team command line shares with the modules under it.
// Pure functions; thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tovrel_relay::cli::commands {

// A copy fit for printing: tab, line feed and carriage return as "\t", "\n" and "\r", every
// other control character (U+0000–U+001F, U+007F–U+009F) as "\u{hex}", the rest unchanged.
std::string clean(std::string_view text);

// The words joined with single blanks; a word of anything but ASCII letters, digits and
// "-_./:=@%+," (an empty one too) is single-quoted, each quote inside written '\''.
std::string shell_words(std::span<const std::string> words);

}  // namespace tovrel_relay::cli::commands
