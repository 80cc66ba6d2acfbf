#include "helpers/tool/lifecycle.hpp"

#include <fcntl.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/json.hpp"
#include "helpers/helper_shared/parent_check.hpp"

namespace tovrel::helpers {

namespace {

using Clock = std::chrono::steady_clock;

bool is_revoking(std::string_view event) {
  return event == "system_sleep" || event == "session_resigned" || event == "screen_locked";
}

class Stream {
 public:
  Stream(OwnerSessionWatch& session, int out_fd) : session_(session), out_(out_fd) {}

  void emit(std::string_view event, std::optional<std::uint64_t> probe = std::nullopt) {
    if (!require_tovrel_parent()) std::_Exit(1);
    ++sequence_;
    const bool revoke = is_revoking(event);
    if (revoke) ++lock_counter_;
    LifecycleLine line{sequence_, lock_counter_, session_.active(), revoke, event, probe, std::nullopt};
    const auto now = Clock::now();
    if (revoke || now >= idle_due_) {
      // An unknown idle time is left out rather than reported as fresh input.
      const double idle = session_.idle_seconds();
      if (idle >= 0) line.idle_seconds = idle;
      idle_due_ = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kIdleReportSeconds));
    }
    if (revoke) syslog(LOG_INFO, "revocation: %s", std::string(event).c_str());
    if (!write_fd_all(out_, lifecycle_text(line))) std::_Exit(0);
  }

 private:
  OwnerSessionWatch& session_;
  int out_;
  std::uint64_t sequence_ = 0;
  std::uint64_t lock_counter_ = 0;
  Clock::time_point idle_due_ = Clock::time_point::min();
};

}  // namespace

std::string lifecycle_text(const LifecycleLine& line) {
  // Four lines a second, each after a parent check: the common line is written straight out,
  // in the order the JSON writer sorts its keys. An idle time (a double, in the JSON writer's
  // own notation) or an event name that might need escaping go through the writer.
  const bool plain_event = !line.event.empty() && std::all_of(line.event.begin(), line.event.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || c == '_';
  });
  if (plain_event && !line.idle_seconds) {
    std::string probe = line.probe ? fmt::format(",\"probe\":{}", *line.probe) : std::string();
    return fmt::format(
        "{{\"active\":{},\"event\":\"{}\",\"lock_counter\":{},\"ok\":true{},\"revoke\":{},\"screen_locked\":{},"
        "\"sequence\":{}}}\n",
        line.active, line.event, line.lock_counter, probe, line.revoke, !line.active, line.sequence);
  }
  Json json{{"sequence", line.sequence}, {"lock_counter", line.lock_counter}, {"active", line.active},
            {"screen_locked", !line.active}, {"revoke", line.revoke}, {"event", line.event}};
  if (line.probe) json["probe"] = *line.probe;
  if (line.idle_seconds) json["idle_seconds"] = *line.idle_seconds;
  return answer_line(std::move(json));
}

std::optional<std::uint64_t> probe_number(std::string_view line) {
  auto parsed = json::parse_strict(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto probe = parsed->find("probe");
  if (probe == parsed->end() || !probe->is_number_unsigned()) return std::nullopt;
  return probe->get<std::uint64_t>();
}

void run_owner_lifecycle(LineReader& reader, OwnerSessionWatch& session, int out_fd) {
  openlog("com.ostrun.tovrel", LOG_PID, LOG_USER);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) std::_Exit(1);
  std::mutex mutex;
  std::deque<std::uint64_t> probes;
  // The probe reader only hands numbers over; every line is written by this thread.
  std::thread([&reader, &mutex, &probes, wake_fd = wake[1]] {
    while (auto line = reader.next()) {
      auto number = line->too_long ? std::nullopt : probe_number(line->text);
      if (!number) std::_Exit(1);
      {
        std::lock_guard lock(mutex);
        probes.push_back(*number);
      }
      const char byte = 1;
      (void)!::write(wake_fd, &byte, 1);  // a full pipe already wakes the loop
    }
    std::_Exit(0);
  }).detach();

  session.watch();
  Stream stream(session, out_fd);
  auto next_beat = Clock::now();
  const auto beat = std::chrono::milliseconds(kHeartbeatMilliseconds);
  for (;;) {
    const auto now = Clock::now();
    if (now >= next_beat) {
      stream.emit("heartbeat");
      next_beat += beat;
      if (next_beat <= now) next_beat = now + beat;
    }
    pollfd fds[2] = {{wake[0], POLLIN, 0}, {session.event_fd(), session.event_mask(), 0}};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_beat - Clock::now()).count();
    const int ready = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, wait < 0 ? 0 : static_cast<int>(wait) + 1);
    if (ready < 0) continue;
    // Session events that came before a probe are written before its snapshot.
    for (const auto& event : session.take_events()) stream.emit(event);
    if (fds[0].revents != 0) {
      char drain[64];
      while (::read(wake[0], drain, sizeof drain) > 0) {
      }
      std::deque<std::uint64_t> taken;
      {
        std::lock_guard lock(mutex);
        taken.swap(probes);
      }
      for (auto number : taken) {
        for (const auto& event : session.take_events()) stream.emit(event);
        stream.emit("snapshot", number);
      }
    }
  }
}

}  // namespace tovrel::helpers
