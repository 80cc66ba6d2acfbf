// The check that runs before every request line of tovrel-helper and TovrelNotify: the
// parent must be the `tovrel` of the very app tree that holds this helper, installed as
// ours and running as our user, and must be the same process before and after the check.
// No answer about a process is kept between lines: the parent's /proc files stay open, but
// each check reads them afresh; the real paths of our own install paths are kept. Thread-safe
// (the kept files and paths are locked).
#pragma once

#include <string>

#include "helpers/helper_shared/protocol.hpp"

namespace tovrel::helpers {

// Where a helper of this code may lie inside an app, tried in order.
inline constexpr std::string_view kHelperPathsInApp[] = {
    "/Contents/MacOS/tovrel-helper",
    "/Contents/Helpers/TovrelKeychain.app/Contents/MacOS/TovrelKeychain",
    "/Contents/Helpers/TovrelNotify.app/Contents/MacOS/TovrelNotify",
};

// The app tree that holds a helper executable, or nothing.
std::optional<std::string> helper_containing_app(const std::string& executable);

// Passes, or refuses with caller_not_allowed and the sentence of the failing step.
HelperResult<void> require_tovrel_parent();

}  // namespace tovrel::helpers
