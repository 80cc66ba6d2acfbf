// The owner's presence check on this machine (a fingerprint reader where the platform has
// one). One abstract interface so that the owner gate never calls the OS directly; tests
// use a scripted fake.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tovrel::platform {

// A shared cancel flag through which a user interface abandons a check in progress.
class AuthCancel {
 public:
  bool is_cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
};

struct PresenceError {
  enum class Kind {
    Missing,    // the helper program is not installed
    TimedOut,   // no answer within the helper's time limit
    Cancelled,  // cancelled through the AuthCancel handle
    Answered,   // the helper answered with an error code (`code`, its wire name)
    Other,      // could not run, broke the protocol, refused an argument (`message`)
  };
  Kind kind = Kind::Other;
  std::string code;
  std::string message;
};

class PresenceCheck {
 public:
  virtual ~PresenceCheck() = default;
  // Asks the owner to confirm `reason` under `title`; blocks until the owner answers.
  virtual std::expected<void, PresenceError> confirm(std::string_view reason, std::string_view title,
                                                     const std::shared_ptr<AuthCancel>& cancel) = 0;
};

// This platform's check. Linux has no fingerprint panel, so it always answers
// "not_available" and callers take their passphrase path.
std::shared_ptr<PresenceCheck> system_presence_check();

}  // namespace tovrel::platform
