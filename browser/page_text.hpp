// The short, safe form of a site, URL, title or name shown in an owner dialog: nothing
// that could hide or reorder what the owner reads, and never longer than one line.
//
// Thread-safety: pure function.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovrel::desktop::owner_check {

// The most characters a page text keeps before "…" is added.
inline constexpr std::size_t kPageTextChars = 64;

// The text without control characters (below U+0020, U+007F to U+009F) and the invisible
// format characters U+061C, U+200B to U+200F, U+202A to U+202E, U+2060 to U+2069 and
// U+FEFF, trimmed of white space, cut to its first 64 characters with "…" appended when
// it was cut. Bytes that are not UTF-8 become U+FFFD.
std::string page_text(std::string_view text);

}  // namespace tovrel::desktop::owner_check
