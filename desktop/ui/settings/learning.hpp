// The learning panel of the bouncer brain: what the bouncer learned from the owner's
// decisions (runs without asking, remembered patterns), the calibration of the task_match
// level, a candidate brain trained on this computer that decides in shadow mode, and the
// active brain with its rollback. Changes to the bouncer need an owner check first; the
// panel only raises the request, and the app calls the completions below once it passed.
// Training and head-set uploads run as background tasks whose results the panel polls.
//
// Thread-safety: GUI thread only, during a frame.
#pragma once

#include <cstdint>

#include "broker/approval_queue/owner_gate.hpp"
#include "desktop/ui/app_host.hpp"

namespace tovrel::desktop::ui::learning_ui {

inline constexpr std::string_view kAdvancedId = "settings-learning-advanced";

// Draws the panel and carries out what was clicked; below the "Bouncer brain" group.
void settings_panel(AppHost& app);

// After the owner check of a request that the panel raised; each reports on the status line.
void promote_model(AppHost& app, std::int64_t candidate, broker::approvals::owner_auth::OwnerProof proof);
void roll_back_model(AppHost& app, std::int64_t activation, broker::approvals::owner_auth::OwnerProof proof);
void apply_calibration(AppHost& app, std::uint32_t percent, broker::approvals::owner_auth::OwnerProof proof);

}  // namespace tovrel::desktop::ui::learning_ui
