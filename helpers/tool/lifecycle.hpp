// The owner-lifecycle event stream of tovrel-helper: after {"cmd":"owner_lifecycle"} the
// process writes a heartbeat four times a second, a snapshot for every probe line the app
// sends, and one line for each session event (sleep, session switch, screen lock), until
// its input ends, a line is not a probe, or its parent is no longer the app.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "helpers/helper_shared/protocol.hpp"
#include "helpers/tool/owner_session.hpp"

namespace tovrel::helpers {

inline constexpr int kHeartbeatMilliseconds = 250;
inline constexpr double kIdleReportSeconds = 30;

// The probe number of a probe line, or nothing when the line is no probe.
std::optional<std::uint64_t> probe_number(std::string_view line);

// One line of the stream.
struct LifecycleLine {
  std::uint64_t sequence = 0;
  std::uint64_t lock_counter = 0;
  bool active = false;
  bool revoke = false;
  std::string_view event;
  std::optional<std::uint64_t> probe;
  std::optional<double> idle_seconds;
};
// The line as the helper's answers are written (keys in byte order, compact, "ok":true, a
// line feed).
std::string lifecycle_text(const LifecycleLine& line);

// Never returns: exits 0 at the end of input, 1 on a bad probe or a failed parent check.
[[noreturn]] void run_owner_lifecycle(LineReader& reader, OwnerSessionWatch& session, int out_fd);

}  // namespace tovrel::helpers
