/*
 * Checks that lifecycle_text gives the same bytes on both of its paths, the direct formatting and
 * the JSON writer. A table of lines goes through lifecycle_text and through a reference that uses
 * the writer alone, and one line is also compared with a literal.
 */
#include "helpers/tool/lifecycle.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "common/json.hpp"

namespace tovrel::helpers {
namespace {

// The line as the JSON writer gives it, which the stream's own writing must match byte for byte.
std::string written_by_json(const LifecycleLine& line) {
  // The member order here is free because the writer sorts keys, and "ok" is not set because
  // answer_line adds it.
  Json json{{"sequence", line.sequence}, {"lock_counter", line.lock_counter}, {"active", line.active},
            {"screen_locked", !line.active}, {"revoke", line.revoke}, {"event", line.event}};
  if (line.probe) json["probe"] = *line.probe;
  if (line.idle_seconds) json["idle_seconds"] = *line.idle_seconds;
  return answer_line(std::move(json));
}

TEST(LifecycleText, EveryLineIsWhatTheJsonWriterWrites) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The first six take the direct path; an idle time, even 0.0, an event needing escapes or an
  // empty event forces the writer.
  const LifecycleLine lines[] = {
      {1, 0, false, false, "heartbeat", std::nullopt, std::nullopt},
      {2, 0, true, false, "heartbeat", std::nullopt, std::nullopt},
      {kMax, kMax, true, true, "system_sleep", kMax, std::nullopt},
      {7, 1, false, false, "snapshot", 0, std::nullopt},
      {8, 2, false, true, "screen_locked", std::nullopt, std::nullopt},
      {9, 3, true, true, "session_resigned", 42, std::nullopt},
      {10, 0, false, false, "heartbeat", std::nullopt, 12.5},
      {11, 0, true, false, "heartbeat", 3, 1e-7},
      {12, 0, true, false, "heartbeat", std::nullopt, 0.0},
      {13, 0, false, false, "odd \"event\"/\\", std::nullopt, std::nullopt},
      {14, 0, false, false, "", std::nullopt, std::nullopt},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.sequence);
    EXPECT_EQ(lifecycle_text(line), written_by_json(line));
  }
  // A literal catches a change in the writer itself, which would alter both sides above alike.
  EXPECT_EQ(lifecycle_text(lines[0]),
            "{\"active\":false,\"event\":\"heartbeat\",\"lock_counter\":0,\"ok\":true,\"revoke\":false,"
            "\"screen_locked\":true,\"sequence\":1}\n");
}

}  // namespace
}  // namespace tovrel::helpers
