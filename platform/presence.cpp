/*
 * Answers every confirm at once without looking at its arguments; the kind is Answered, so callers
 * tell this case by the code "not_available", not by Missing.
 */
#include "platform/presence.hpp"

namespace tovrel::platform {

namespace {

class Unavailable final : public PresenceCheck {
 public:
  std::expected<void, PresenceError> confirm(std::string_view, std::string_view,
                                             const std::shared_ptr<AuthCancel>&) override {
    return std::unexpected(PresenceError{PresenceError::Kind::Answered, "not_available", {}});
  }
};

}  // namespace

std::shared_ptr<PresenceCheck> system_presence_check() { return std::make_shared<Unavailable>(); }

}  // namespace tovrel::platform
