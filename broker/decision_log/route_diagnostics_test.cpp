// The route counters and their summary for the settings screen.
#include "broker/decision_log/route_diagnostics.hpp"

#include <gtest/gtest.h>

namespace tovrel::broker::route_diagnostics {
namespace {

using namespace std::chrono_literals;

// The other fields keep their defaults, so equal reasons give equal map keys and different reasons
// give separate counters.
RouteEvent asked(ReasonKind reason) {
  RouteEvent event;
  event.route = RouteKind::Owner;
  event.reason = reason;
  event.verdict = VerdictKind::Asked;
  return event;
}

TEST(RouteCounters, SummaryAndTopReasons) {
  EXPECT_EQ(Counters{}.summary(), "Since Tovrel started: decided by the bouncer gate 0 (allowed 0, refused 0); asked you 0");
  EXPECT_TRUE(Counters{}.top_reasons().empty());

  Counters counters;
  counters.counts[asked(ReasonKind::AlwaysAsk)] = 3;
  counters.counts[asked(ReasonKind::Production)] = 3;
  counters.counts[asked(ReasonKind::MissingTask)] = 5;
  // Its verdict is Refused, so these 4 show that refusals on this route stay out of the bouncer's
  // "refused" number.
  RouteEvent early;  // refused before anything: in none of the numbers
  counters.counts[early] = 4;
  RouteEvent allowed;
  allowed.route = RouteKind::Bouncer;
  allowed.inference_attempted = true;
  allowed.verdict = VerdictKind::Allowed;
  counters.counts[allowed] = 2;
  // The owner's share is 3 + 3 + 5 = 11, summed over three separate events.
  EXPECT_EQ(counters.summary(), "Since Tovrel started: decided by the bouncer gate 2 (allowed 2, refused 0); asked you 11");
  const auto top = counters.top_reasons();
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0], std::pair(ReasonKind::MissingTask, std::uint64_t{5}));
  // Both reasons stand at 3; the tie is expected in enum order, where AlwaysAsk comes before
  // Production.
  EXPECT_EQ(top[1], std::pair(ReasonKind::AlwaysAsk, std::uint64_t{3}));
  EXPECT_EQ(top[2], std::pair(ReasonKind::Production, std::uint64_t{3}));

  // Four more reasons make seven, which must be cut to five.
  for (auto reason : {ReasonKind::Other, ReasonKind::HookFlags, ReasonKind::NotProject, ReasonKind::ForeignHost}) {
    counters.counts[asked(reason)] = 1;
  }
  EXPECT_EQ(counters.top_reasons().size(), 5u);
}

TEST(RouteCounters, AnAttemptDroppedUnfinishedCountsOnceAsAnEarlyRefusal) {
  // The counters are process-wide and other tests may add to them, so only the difference counts.
  // Indexing changes just the returned copy.
  const auto before = snapshot().counts[RouteEvent{}];
  { Attempt attempt; }
  EXPECT_EQ(snapshot().counts[RouteEvent{}], before + 1);
  // Ten seconds exactly already belongs to the upper bucket.
  EXPECT_EQ(bucket_of(9900ms), LatencyBucket::UnderTenSeconds);
  EXPECT_EQ(bucket_of(10s), LatencyBucket::TenSecondsOrMore);
  EXPECT_EQ(bucket_of(999ms), LatencyBucket::UnderSecond);
}

}  // namespace
}  // namespace tovrel::broker::route_diagnostics
