// The fixed timings and switches of the questions worker, given once at its start.
// A plain value; copied freely.
#pragma once

#include <chrono>
#include <string>

namespace tovrel::questions::worker {

using namespace std::chrono_literals;

struct WorkerSettings {
  std::string device_name;                         // this computer's name in cards and settle bodies
  std::chrono::nanoseconds question_life = 300s;   // a question's life when its run has no deadline
  std::chrono::nanoseconds post_pause = 250ms;     // between two passes of the post loop
  std::chrono::nanoseconds feed_spacing = 10s;     // least time between two feed publications
  std::chrono::nanoseconds feed_refresh = 900s;    // an unchanged feed is published again after this
  std::chrono::nanoseconds poll_spacing = 2s;      // between two list, answer or feed requests
  std::chrono::nanoseconds access_spacing = 2s;    // pause of the access-request loop
  std::chrono::nanoseconds rate_pause = 60s;       // after the relay's "feed_rate"
  std::chrono::nanoseconds feed_retry = 5s;        // first feed back-off, doubled up to 60 s
  bool feed_cleanup = true;                        // feeds are in use

  // The settings the desktop app starts the worker with.
  static WorkerSettings for_device(std::string device_name) {
    WorkerSettings settings;
    settings.device_name = std::move(device_name);
    return settings;
  }
};

}  // namespace tovrel::questions::worker
