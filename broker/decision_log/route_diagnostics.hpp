// Counts, since the app started, the route each broker decision took (the bouncer, the
// owner, a remembered answer or pattern, a connector, or a refusal before any of these),
// writes one diagnostics record per decision, and sums them up for the settings screen.
// Nothing is stored on disk.
//
// Thread-safety: the process-wide counters are behind one mutex held for one update or
// one copy; an Attempt belongs to the thread that handles its request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrel::broker::route_diagnostics {

enum class RouteKind : std::uint8_t { Bouncer, Owner, Answer, Pattern, Connector, Refused };
enum class ReasonKind : std::uint8_t {
  Other, MissingTask, LowTaskMatch, ModelUnavailable, ModelTimeout, HookFlags, HookUnverified, HookAmbiguous,
  NotProject, AlwaysAsk, Production, ForeignHost, ForeignProject, MissingDeclaration, UnfitAnswer, OneTimeCode,
  ModelUnsure, AccessCheck, Connector, BrowserFill, CloudAgent, ModelAllowed, RememberedAnswer, RememberedPattern,
};
inline constexpr std::size_t kReasonKinds = static_cast<std::size_t>(ReasonKind::RememberedPattern) + 1;
enum class VerdictKind : std::uint8_t { Allowed, Asked, Refused };
enum class LatencyBucket : std::uint8_t { UnderSecond, UnderTenSeconds, TenSecondsOrMore };
enum class TaskMatchBucket : std::uint8_t { NotScored, Below50, From50To79, AtLeast80 };

std::string_view name(RouteKind kind);
std::string_view name(ReasonKind kind);
std::string_view name(VerdictKind kind);
std::string_view name(LatencyBucket kind);
std::string_view name(TaskMatchBucket kind);

struct RouteEvent {
  RouteKind route = RouteKind::Refused;
  ReasonKind reason = ReasonKind::AccessCheck;
  bool inference_attempted = false;
  VerdictKind verdict = VerdictKind::Refused;
  LatencyBucket latency = LatencyBucket::UnderSecond;
  TaskMatchBucket task_match = TaskMatchBucket::NotScored;
  friend auto operator<=>(const RouteEvent&, const RouteEvent&) = default;
};

// The latency bucket of a decision that took `elapsed`.
LatencyBucket bucket_of(std::chrono::steady_clock::duration elapsed);

struct Counters {
  std::map<RouteEvent, std::uint64_t> counts;

  // "Since Tovrel started: decided by the bouncer gate N (allowed A, refused R); asked you Q".
  std::string summary() const;
  // Up to five reasons the owner was asked, most frequent first.
  std::vector<std::pair<ReasonKind, std::uint64_t>> top_reasons() const;
};

// A copy of the process-wide counters.
Counters snapshot();

// One decision in progress; counted exactly once, when finished or dropped.
class Attempt {
 public:
  Attempt() = default;
  ~Attempt();
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  RouteEvent event;
  void finish_route();

 private:
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  bool finished_ = false;
};

}  // namespace tovrel::broker::route_diagnostics
