// The connect lane: remote-agent connect requests offered to the owner's iPhone as connect
// cards, guarded by the worker's `connect` mutex. The connect-card loop gives it its fields.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovrel::questions::connect {

// An answer from the iPhone that counts, as the app's callback receives it.
struct ConnectAnswer {
  std::string request_id;
  std::string device_uuid;
  std::optional<std::string> device_name;
  bool denied = false;
};

// Gives true when the node call failed, so the answer was not taken.
using ConnectCallback = std::function<bool(const ConnectAnswer&)>;

struct ConnectLane {
  std::shared_ptr<const ConnectCallback> on_answer;
};

}  // namespace tovrel::questions::connect
