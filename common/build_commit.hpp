// The source commit this program was built from and that commit's time, written by the
// build itself (cmake/BuildCommit.cmake) whenever HEAD moves, so a build after new commits
// never names an older one. Both are empty for a build outside a checkout. Thread-safe
// (constants).
#pragma once

#include <string_view>

namespace tovrel::build {

// 40 lower-case hex digits, or empty.
std::string_view commit();
// "YYYY-MM-DDTHH:MM:SSZ", or empty.
std::string_view commit_time();

}  // namespace tovrel::build
