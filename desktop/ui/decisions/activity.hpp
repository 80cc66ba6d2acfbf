// The week's activity for the Decisions overview: how many questions and checks the owner
// answered, how many uses the bouncer allowed without a question, per environment, and the
// agents that used credentials most; with the notes about other computers whose activity cannot
// be shown, and the why lines of a past decision. Read afresh every frame; nothing kept.
//
// Thread-safety: GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/ui/bouncer_pages/bouncer.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::decisions_activity {

using bouncer::DeviceScope;

// The newest uses read with each agent of this computer.
inline constexpr std::size_t kAgentsRead = 20;
inline constexpr std::size_t kTopAgents = 5;

// Where activity comes from: none is this computer, else (feed key, shown name).
using Source = std::optional<std::pair<std::string, std::string>>;

struct DeviceWeek {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> counts;  // (by you, automatic)
  Source source;
};

struct AgentWeek {
  std::string name;
  Source source;
  std::uint64_t uses = 0;
};

struct Unavailable {
  std::string name;
  std::string why;
};

struct VaultActivity {
  std::vector<DeviceWeek> devices;
  std::vector<AgentWeek> agent_weeks;
  std::vector<Source> older;
  std::vector<std::pair<Source, std::uint8_t>> problems;  // 0 sync first, 1 newer app
  std::vector<Unavailable> unavailable;

  static std::optional<std::pair<std::uint64_t, std::uint64_t>> week(const std::vector<DeviceWeek>& devices,
                                                                     const DeviceScope& scope);
  static std::vector<AgentWeek> top_agents(const VaultActivity& activity, const DeviceScope& scope);
  static std::vector<std::string> feed_notes(const VaultActivity& activity, const DeviceScope& scope);
};

// "This computer", or the source's name.
[[nodiscard]] std::string source_name(const Source& source);
[[nodiscard]] bool source_matches(const Source& source, const DeviceScope& scope);

[[nodiscard]] VaultActivity load(AppHost& app);
void week_summary(const VaultActivity& activity, const DeviceScope& scope, bool quiet, bool compact);

// One brain score as "{words} {percent}%".
[[nodiscard]] std::string brain_line(std::string_view signal, double value);

}  // namespace tovrel::desktop::ui::decisions_activity
