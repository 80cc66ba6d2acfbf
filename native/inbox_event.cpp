/*
 * Builds the notification id of an inbox event and decides which activity entries are notified.
 * The rule compares a denial's reason with a fixed list of sentences, so it hangs on their exact
 * wording: a reworded reason no longer matches and is notified.
 */
#include "native/inbox_event.hpp"

#include <array>

#include <fmt/format.h>

namespace tovrel::desktop::inbox {

namespace {

// Denials the owner caused, or that came from the app stopping or the vault closing.
constexpr std::array<std::string_view, 8> kQuietDenials = {
    "The vault was locked while Tovrel checked this request.",
    "The owner denied this run.",
    "The owner did not decide in",
    "Tovrel stopped before the owner decided. The run did not start.",
    "The vault was locked, or Tovrel stopped, before the run started.",
    "The owner locked the vault before a decision. The run did not start.",
    "The owner switched to another vault before a decision. The run did not start.",
    "Ended by restart: Tovrel stopped, or the vault was locked, before the owner decided. The run did not start.",
};

}  // namespace

std::string EventKey::notification_id() const {
  switch (kind) {
    case Kind::Run: return fmt::format("run-{}", n);
    case Kind::Request: return fmt::format("request-{}", n);
    case Kind::Correction: return fmt::format("correction-{}", n);
    case Kind::Activity: return fmt::format("activity-{}", n);
  }
  // Reached only when kind holds a value outside the enumeration.
  return fmt::format("activity-{}", n);
}

bool needs_notification(std::string_view decision, std::string_view reason) {
  if (decision != "deny") return false;
  for (std::string_view quiet : kQuietDenials) {
    // A matching beginning is enough: "The owner did not decide in" stays quiet whatever follows
    // it.
    if (reason.starts_with(quiet)) return false;
  }
  return true;
}

}  // namespace tovrel::desktop::inbox
