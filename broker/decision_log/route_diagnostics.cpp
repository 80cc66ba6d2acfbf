/*
 * Counts finished decisions by their full event value and names the enum values for people and
 * traces. An Attempt carries one event; finishing it, at the latest in its destructor, fills in
 * the latency, adds one to the shared counters under a mutex and emits a trace. Readers take a
 * snapshot and compute summaries from that copy, so they do not hold the lock while they format.
 * The counts live in memory and start again with the process.
 */
#include "broker/decision_log/route_diagnostics.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "common/trace.hpp"

namespace tovrel::broker::route_diagnostics {
namespace {

constexpr std::string_view kTarget = "tovrel::broker::route";

struct Shared {
  std::mutex mutex;
  Counters counters;
};

Shared& shared() {
  static Shared counters;
  return counters;
}

// The enum's numeric value is the index, so each table below must list its names in the order of
// those values. A value past the end gives "Other" instead of reading outside the array.
template <std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& names, std::uint8_t index) {
  return index < N ? names[index] : std::string_view("Other");
}

}  // namespace

std::string_view name(RouteKind kind) {
  static constexpr std::array<std::string_view, 6> kNames = {"Bouncer", "Owner", "Answer", "Pattern", "Connector",
                                                             "Refused"};
  return pick(kNames, static_cast<std::uint8_t>(kind));
}

// decision_log::advice looks up its sentences by these texts, so a changed spelling here silently
// loses the advice.
std::string_view name(ReasonKind kind) {
  static constexpr std::array<std::string_view, 24> kNames = {
      "Other",          "MissingTask",   "LowTaskMatch",   "ModelUnavailable", "ModelTimeout",       "HookFlags",
      "HookUnverified", "HookAmbiguous", "NotProject",     "AlwaysAsk",        "Production",         "ForeignHost",
      "ForeignProject", "MissingDeclaration", "UnfitAnswer", "OneTimeCode",    "ModelUnsure",        "AccessCheck",
      "Connector",      "BrowserFill",   "CloudAgent",     "ModelAllowed",     "RememberedAnswer",   "RememberedPattern"};
  return pick(kNames, static_cast<std::uint8_t>(kind));
}

std::string_view name(VerdictKind kind) {
  static constexpr std::array<std::string_view, 3> kNames = {"Allowed", "Asked", "Refused"};
  return pick(kNames, static_cast<std::uint8_t>(kind));
}

std::string_view name(LatencyBucket kind) {
  static constexpr std::array<std::string_view, 3> kNames = {"UnderSecond", "UnderTenSeconds", "TenSecondsOrMore"};
  return pick(kNames, static_cast<std::uint8_t>(kind));
}

std::string_view name(TaskMatchBucket kind) {
  static constexpr std::array<std::string_view, 4> kNames = {"NotScored", "Below50", "From50To79", "AtLeast80"};
  return pick(kNames, static_cast<std::uint8_t>(kind));
}

LatencyBucket bucket_of(std::chrono::steady_clock::duration elapsed) {
  // duration_cast drops the fraction: 999 ms counts as 0 and is UnderSecond, 9.9 s counts as 9 and
  // is UnderTenSeconds, and 10 s is the first value of the last bucket.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (seconds <= 0) return LatencyBucket::UnderSecond;
  if (seconds < 10) return LatencyBucket::UnderTenSeconds;
  return LatencyBucket::TenSecondsOrMore;
}

// Allowed and refused count only where inference was attempted, while asked counts either way.
// Three allowed and one refused with inference, two allowed without it and two asked give "decided
// 4 (allowed 3, refused 1); asked you 2".
std::string Counters::summary() const {
  std::uint64_t allowed = 0, refused = 0, asked = 0;
  for (const auto& [event, count] : counts) {
    if (event.inference_attempted && event.verdict == VerdictKind::Allowed) allowed += count;
    if (event.inference_attempted && event.verdict == VerdictKind::Refused) refused += count;
    if (event.verdict == VerdictKind::Asked) asked += count;
  }
  return fmt::format("Since Tovrel started: decided by the bouncer gate {} (allowed {}, refused {}); asked you {}",
                     allowed + refused, allowed, refused, asked);
}

std::vector<std::pair<ReasonKind, std::uint64_t>> Counters::top_reasons() const {
  std::map<ReasonKind, std::uint64_t> per_reason;
  for (const auto& [event, count] : counts) {
    // Events that differ in route or latency can share a reason, so their counts are added up
    // first.
    if (event.verdict == VerdictKind::Asked) per_reason[event.reason] += count;
  }
  std::vector<std::pair<ReasonKind, std::uint64_t>> out(per_reason.begin(), per_reason.end());
  // The map yields reasons in enum order and the stable sort keeps that order for equal counts, so
  // ties do not change places between calls.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.size() > 5) out.resize(5);
  return out;
}

Counters snapshot() {
  std::lock_guard lock(shared().mutex);
  return shared().counters;
}

// Only the first call counts, so an explicit call followed by the destructor records one decision.
// The event's other fields must be set before it.
void Attempt::finish_route() {
  if (finished_) return;
  // Latency is set before the count because it is part of the map key.
  event.latency = bucket_of(std::chrono::steady_clock::now() - started_);
  {
    std::lock_guard lock(shared().mutex);
    ++shared().counters.counts[event];
  }
  // Runs after the lock is released, so slow trace output does not hold up other decisions.
  trace::info(kTarget, "decision route",
              {{"route", trace::Debug{std::string(name(event.route))}},
               {"reason", trace::Debug{std::string(name(event.reason))}},
               {"inference_attempted", event.inference_attempted},
               {"verdict", trace::Debug{std::string(name(event.verdict))}},
               {"latency", trace::Debug{std::string(name(event.latency))}},
               {"task_match", trace::Debug{std::string(name(event.task_match))}}});
  finished_ = true;
}

// Records an attempt that was left early, by a return or an exception, with the values its event
// had at that point.
Attempt::~Attempt() { finish_route(); }

}  // namespace tovrel::broker::route_diagnostics
