// The AutoFill side of the bridge socket: one call per connection, sent only after the
// listener has been proven to be this app tree's own bridge, answered within 185 seconds
// or cancelled at once from any thread.
// Thread-safe: a Cancel may be fired from any thread; a call runs on its caller's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "helpers/autofill/records.hpp"

namespace tovrel::helpers::autofill {

// A cancellation that a running call listens to; firing it twice is harmless.
class Cancel {
 public:
  void fire();
  bool fired() const;
  // Runs `on_fire` now if already fired, else when fired; cleared by `forget`.
  void listen(std::function<void()> on_fire);
  void forget();
  // Sleeps up to `seconds`; false when woken by a cancellation.
  bool sleep_for(std::chrono::milliseconds time);

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool fired_ = false;
  std::function<void()> on_fire_;
};

// The raw exchange with the app: the encoded call in, the answer body out.
using SendFunction = std::function<Provided<std::string>(const std::string& body, Cancel& cancel)>;

// The bridge client of an extension whose bundle lies at `bundle_path`.
SendFunction bridge_client(std::string bundle_path);

}  // namespace tovrel::helpers::autofill
