#include "relay/hub/limit_refusals.hpp"

#include <fmt/format.h>

namespace tovrel_relay::server::hub {

tovrel::Error LimitRefusals::limit_error_every(tovrel::sql::Connection& conn, const audit::Audit& audit,
                                               std::uint64_t now, std::string_view limit, std::uint64_t interval) {
  std::lock_guard lock(mutex_);
  const auto last = last_recorded_.find(std::string(limit));
  const bool recent = last != last_recorded_.end() && now >= last->second && now - last->second < interval;
  if (!recent) {
    auto written = audit.write_on(conn, now, "relay", "limit_reached", std::nullopt,
                                  tovrel::json::Json{{"limit", limit}});
    // A row that cannot be written is answered with its own error and tried again next time.
    if (!written) return written.error();
    last_recorded_[std::string(limit)] = now;
  }
  return {"team_limit", fmt::format("The team's {} limit is reached.", limit)};
}

}  // namespace tovrel_relay::server::hub
