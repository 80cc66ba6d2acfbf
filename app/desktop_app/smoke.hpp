// The program's self test for "--smoke-test": without a window and without any real
// credential it builds the desktop app state, walks the app's demo model through the
// owner-facing rules (locked start, item kinds, search, masking, no clipboard writes, rule
// drafts, the three fixture requests, revoke and lock invalidation) and then runs an
// owner vault round trip in a private temporary folder. It prints nothing itself.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "owner/model/desktop_model.hpp"

namespace tovrel::desktop {

// Nothing on success; otherwise the text of the first check that failed.
[[nodiscard]] std::expected<void, std::string> smoke_test();

// The demo-model half of the self test on the given model, which must be freshly loaded.
[[nodiscard]] std::optional<std::string> check_demo_model(owner::model::DesktopModel& model);

}  // namespace tovrel::desktop
