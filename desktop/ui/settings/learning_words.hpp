// The words of the learning panel, as pure functions of what the vault and the jobs hold:
// the candidate brain's view and its lines, the active brain's lines, the training gate's
// lines, the overview counts of the last days and patterns, and the explanation of why the
// bouncer brain on this computer takes no head set from Tovrel.
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/model_server/settings.hpp"
#include "platform/power_source.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/learning_store/candidate.hpp"
#include "vault/learning_store/learning.hpp"

namespace tovrel::desktop::ui::learning_ui {

inline constexpr double kDefaultLevel = 0.75;
inline constexpr std::uint64_t kTrainingMinutes = 60;
inline constexpr std::int64_t kDay = 86'400;
inline constexpr std::int64_t kWeekDays = 7;     // today and the 6 days before
inline constexpr std::int64_t kReadDays = 14;    // what the panel reads of the log
inline constexpr std::uint64_t kPatternWindow = 2'592'000;  // 30 days
inline constexpr std::uint32_t kActiveApprovals = 3;

// The shadow candidate as the candidate row shows it.
struct CandidateView {
  std::string version;
  std::int64_t id = 0;
  std::string hosting_key;
  std::optional<double> agreement;  // absent without owner decisions in shadow mode
  std::uint32_t decisions = 0;
  std::uint32_t allowed_denials = 0;
  std::uint32_t requests = 0;
  std::uint32_t no_answer = 0;
  std::uint32_t same_outcome = 0;
  std::optional<std::string> promotion_refusal;
  std::optional<std::string> placement_refusal;

  static CandidateView make(const vault::candidate::CandidateRecord& candidate,
                            const vault::candidate::ShadowSummary& summary, std::string hosting_key);
  bool promotable() const { return !promotion_refusal && !placement_refusal; }
};

std::vector<std::string> candidate_lines(const std::optional<CandidateView>& candidate);
std::vector<std::string> active_lines(const std::optional<vault::candidate::ModelActivation>& active);
std::vector<std::string> training_lines(std::uint64_t decisions, std::uint64_t denials, platform::PowerSource power,
                                        std::uint64_t elapsed_seconds, bool running);
bool gate_open(std::uint64_t decisions, std::uint64_t denials, platform::PowerSource power);

// The start of the UTC day `days_back` days before the day of `now` (0 before the epoch's).
std::int64_t day_start(std::uint64_t now, std::int64_t days_back);

// "Ran without you" over the days from the start of the week.
struct WeekCounts {
  std::uint64_t model = 0, pattern = 0, answers = 0;
  std::uint64_t total() const { return model + pattern + answers; }
};
WeekCounts week_counts(const std::vector<vault::DayRate>& days, std::uint64_t now);
// Unblocked patterns used within the last 30 days: with 3 approvals or more, and fewer.
struct PatternCounts {
  std::uint64_t active = 0, learning = 0;
};
PatternCounts pattern_counts(const std::vector<vault::learning::PatternRecord>& patterns, std::uint64_t now);

// The level in whole percent ("71" for 0.706).
long percent(double level);

// Why the bouncer brain takes no head set from Tovrel: it runs outside Tovrel (start mode
// "external"), on this computer, without TOVREL_BOUNCER_KEY. `bouncer_key` is that variable.
std::optional<std::string> no_upload_key(const std::optional<std::string>& bouncer_key, bool remote,
                                         broker::model_server::StartMode start);

}  // namespace tovrel::desktop::ui::learning_ui
