/*
 * Finds out whose key signed a departed head and words the sentences and the button label from
 * that. `of` fills `name` and perhaps `person`; the other methods choose among three wordings: no
 * name, a name alone, or a name with a person. `of` sets a person only along with a name, so
 * testing `name` first is enough.
 */
#include "desktop/sync_worker/departed.hpp"

#include <fmt/format.h>

#include "desktop/sync_worker/status.hpp"

namespace tovrel::desktop::ui::sync::relay {

Departed Departed::of(DepartedHead head, const std::map<SignerKey, std::string>& removed,
                      const std::map<SignerKey, std::pair<std::string, std::string>>& others) {
  Departed out{std::move(head), std::nullopt, std::nullopt};
  // The lookup goes through `out.head` because `head` has been moved from. The account's own
  // removed devices win when both maps hold the key.
  if (auto found = removed.find(out.head.public_key); found != removed.end()) {
    out.name = found->second;
  } else if (auto other = others.find(out.head.public_key); other != others.end() && !other->second.first.empty()) {
    out.name = other->second.first;
    out.person = other->second.second;
  }
  return out;
}

std::string Departed::who() const {
  if (!name) return "A device that left the account";
  if (!person) return fmt::format("\u201c{}\u201d", *name);
  return fmt::format("\u201c{}\u201d of {}", *name, *person);
}

std::string Departed::who_in() const { return name ? who() : "a device that left the account"; }

std::string Departed::words(std::int64_t now_unix) const {
  const auto at = static_cast<std::int64_t>(head.signed_at);
  // A save time ahead of this computer's clock counts as 0 seconds ago, not as a negative age.
  const std::string when = sync_worker::ago(now_unix > at ? now_unix - at : 0);
  if (!name) return fmt::format("{} saved the last copy {}.", who(), when);
  if (!person) return fmt::format("{} saved the last copy {} and then left the account.", who(), when);
  return fmt::format("{} saved the last copy {} and then stopped sharing this vault.", who(), when);
}

std::string Departed::use_label() const {
  if (!name) return "Use the Copy That a Removed Device Left\u2026";
  return fmt::format("Use the Copy That {} Left\u2026", who());
}

}  // namespace tovrel::desktop::ui::sync::relay
