/*
 * Turns raw relay values into the wording that the device sheets share, and draws safety words
 * large between an intro and a quieter note.
 */
#include "desktop/ui/sync_screens/relay_sync/device_words.hpp"

#include <fmt/format.h>

#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/notices.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "questions/device_link.hpp"
#include "vault/agent_records/agents.hpp"

namespace tovrel::desktop::ui::sync::relay {

std::string ago(std::uint64_t then, std::uint64_t now) {
  // The guard keeps the unsigned subtraction from wrapping when `then` lies ahead of `now`.
  const std::uint64_t s = now > then ? now - then : 0;
  if (s < 60) return "just now";
  if (s < 120) return "1 minute ago";
  // Units are rounded down: 179 seconds gives 2 minutes, and 86399 gives 23 hours.
  if (s < 3600) return fmt::format("{} minutes ago", s / 60);
  if (s < 7200) return "1 hour ago";
  if (s < 86400) return fmt::format("{} hours ago", s / 3600);
  // The first ten characters of the UTC text are the date.
  return fmt::format("on {}", vault::agents::format_utc(then).substr(0, 10));
}

std::string link_device_label(std::string_view registered) {
  const auto split = questions::device_link::split_linked_device_name(registered);
  if (split.key && split.watch) return questions::device_link::watch_label(split.name);
  return split.name;
}

void safety_lines(std::string_view intro, std::string_view words, std::string_view note) {
  kit::paragraph(intro, kit::Type::Body, kit::colour::text);
  kit::space(4);
  auto big = kit::text(words, kit::Type::Title).color(kit::colour::text);
  big.size = 22;
  big.weight = 700;
  kit::label_wrapped(big);
  kit::space(4);
  kit::paragraph(note, kit::Type::Callout, kit::colour::secondary);
}

}  // namespace tovrel::desktop::ui::sync::relay
