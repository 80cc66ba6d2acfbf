// Words and small blocks that the relay device sheets share: relative times, the label of a
// linked device and the safety words block. GUI thread for `safety_lines`; the rest is pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovrel::desktop::ui::sync::relay {

// "just now", "1 minute ago", "{} minutes ago", "1 hour ago", "{} hours ago" or "on {date}";
// a time in the future counts as now.
std::string ago(std::uint64_t then, std::uint64_t now);
// A linked device's name without its key mark; a watch's as its watch label.
std::string link_device_label(std::string_view registered);
// The intro line, the words large, and the note line.
void safety_lines(std::string_view intro, std::string_view words, std::string_view note);

}  // namespace tovrel::desktop::ui::sync::relay
