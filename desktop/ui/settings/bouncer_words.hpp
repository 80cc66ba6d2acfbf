// The words of the "Bouncer brain" box, as pure functions of the model server's status:
// the status word with its detail and tone, the install offer (notes, lines, the install
// hint and the commands to copy), the launch-agent conflicts of the systemd user units that
// also start the brain, the reason labels of the route counters, and the bounds of today in
// local time for today's counts.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/decision_log/route_diagnostics.hpp"
#include "broker/model_server/server.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "platform/user_units.hpp"

namespace tovrel::desktop::ui::settings {

using ModelStatus = broker::model_server::Status;
using ModelClock = broker::model_server::Clock;

struct ServerWords {
  std::string word;
  std::optional<std::string> detail;
  kit::Tone tone = kit::Tone::Neutral;
};
ServerWords model_server_words(const ModelStatus& status, ModelClock::time_point now = ModelClock::now());

struct InstallOffer {
  std::vector<std::pair<std::string, kit::Tone>> lines;
  std::optional<std::string> install_hint;
  std::optional<std::string> note;
  std::string copy_label;
  std::optional<std::string> copy_text;
  bool installing = false;
};
InstallOffer install_offer(const ModelStatus& status, ModelClock::time_point now = ModelClock::now());

// ".venv/bin/python -B <fetch_weights.py of the tools folder>".
std::string fetch_command(const std::filesystem::path& tools_dir);

// "Brain ready" for a running server or an external one that answers.
bool brain_ready(const ModelStatus& status);

// The amber text of a unit that conflicts with the start mode, or none.
std::optional<std::string> unit_conflict(const platform::UserUnit& unit, broker::model_server::StartMode mode);
// "systemctl --user disable --now UNIT" and "rm PATH", each word quoted for a POSIX shell.
std::string unit_remove_commands(const platform::UserUnit& unit);

std::string_view start_mode_label(broker::model_server::StartMode mode);
// The brain starts with Tovrel or when a run needs it, rather than by the owner's hand.
bool starts_itself(broker::model_server::StartMode mode);
std::string_view reason_label(broker::route_diagnostics::ReasonKind kind);

// Unix seconds of the start of today and of tomorrow in the local time zone, or none.
std::optional<std::pair<std::int64_t, std::int64_t>> local_day_bounds(std::int64_t now);

}  // namespace tovrel::desktop::ui::settings
