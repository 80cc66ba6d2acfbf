/*
 * Checks which events the diagnostics accept and the exact text they produce. The targets and
 * levels go through `enabled` on an instance, the text through the static `line`, so nothing here
 * has to capture standard error. Full lines are compared, so a change to a prefix, the field order
 * or the quoting fails here.
 */
#include "app/owner_diagnostics.hpp"

#include <gtest/gtest.h>

namespace tovrel_app::owner_diagnostics {
namespace {

using tovrel::trace::Debug;
using tovrel::trace::Event;
using tovrel::trace::Field;
using tovrel::trace::Level;

std::optional<std::string> line_of(std::string_view target, Level level, std::vector<Field> fields) {
  return OwnerDiagnostics::line(Event{target, level, fields});
}

// The default instance starts at Info, which is why Debug is refused for a listed target. Targets
// match as whole names, not as prefixes.
TEST(OwnerDiagnostics, OnlyEnabledTargetsAndLevelsWrite) {
  const OwnerDiagnostics d;
  EXPECT_TRUE(d.enabled("tovrel::broker::route", Level::Info));
  EXPECT_TRUE(d.enabled("tovrel::broker::approvals::owner_window", Level::Error));
  EXPECT_FALSE(d.enabled("tovrel::broker::route", Level::Debug));
  EXPECT_FALSE(d.enabled("tovrel::broker", Level::Info));                    // parent
  EXPECT_FALSE(d.enabled("tovrel::broker::route::inner", Level::Info));      // child
  // `line` filters by target itself, without a call to `enabled` first.
  EXPECT_FALSE(line_of("tovrel::vault", Level::Info, {{"message", Debug{"x"}}}));
}

TEST(OwnerDiagnostics, WritesWhitelistedFieldsOnlyAndEscapesText) {
  // A Debug value is written bare, a string in quotes. The last three fields vanish without a
  // placeholder.
  EXPECT_EQ(line_of("tovrel::broker::approvals::owner_window", Level::Info,
                    {{"message", Debug{"owner window seed"}},
                     {"reason", std::string("seeded")},
                     {"generation", std::uint64_t{7}},
                     {"secret", std::string("hunter2")},
                     {"token", std::string("tovrel_agt_x")},
                     {"passphrase", std::string("p")}}),
            "owner-window message=owner window seed reason=\"seeded\" generation=7");
  EXPECT_EQ(line_of("tovrel::broker::route", Level::Warn,
                    {{"route", std::string("a\"b\\c\nd\te\x01")}, {"latency", 1.5}, {"inference_attempted", true},
                     {"task_match", 1.0}}),
            "bouncer-route route=\"a\\\"b\\\\c\\nd\\te\\u{1}\" latency=1.5 inference_attempted=true task_match=1.0");
  // With no whitelisted field the prefix still stands alone.
  EXPECT_EQ(line_of("tovrel::desktop::owner_check", Level::Info, {{"other", std::int64_t{1}}}), "owner-window");
}

TEST(OwnerDiagnostics, WritesTheNodesSealedFilesThatDoNotOpenWithoutTheirPaths) {
  for (const std::string_view target :
       {"tovrel::net::certificate", "tovrel::node::acme", "tovrel::node::public_cert"}) {
    EXPECT_EQ(line_of(target, Level::Warn,
                      {{"message", Debug{"the sealed file does not open"}}, {"path", std::string("/home/me/node")}}),
              "node-route message=the sealed file does not open")
        << target;
  }
}

}  // namespace
}  // namespace tovrel_app::owner_diagnostics
