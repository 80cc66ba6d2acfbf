/*
 * Checks lists and letters from rule packs and words the complaint for the first problem found; an
 * empty optional means the value passed. The program check runs the general list check first, then
 * looks up each entry among the pack's own programs.
 */
#include "broker/packs/list_checks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"

namespace tovrel::broker::packs {

Message check_list(std::span<const std::string> list, std::string_view key, bool lowercase, bool allow_empty) {
  if (list.empty()) return fmt::format("`{}` is an empty list", key);
  for (const auto& entry : list) {
    if (!allow_empty && entry.empty()) return fmt::format("`{}` has an empty text", key);
    // Comparing with the lowered copy rejects an entry that lowering would change, non-ASCII
    // capitals included.
    if (lowercase && text::to_lower(entry) != entry) {
      return fmt::format("`{}` has `{}`: the analysis compares lowercase text, so use lowercase", key, entry);
    }
  }
  return std::nullopt;
}

Message check_letter(std::string_view text, std::string_view key) {
  if (text.size() == 1 && text[0] >= 'a' && text[0] <= 'z') return std::nullopt;
  return fmt::format("`{}` must be one lowercase letter", key);
}

Message check_programs(std::span<const std::string> list, std::string_view key, const ProgramScope& scope) {
  if (auto m = check_list(list, key, true, false)) return m;
  // A wildcard pack has no list of real names to compare with, so only the form of the entries is
  // checked.
  if (scope.wildcard) return std::nullopt;
  for (const auto& entry : list) {
    if (std::find(scope.programs.begin(), scope.programs.end(), entry) == scope.programs.end()) {
      return fmt::format("`{}` names `{}`, which is not in the programs of the pack", key, entry);
    }
  }
  return std::nullopt;
}

}  // namespace tovrel::broker::packs
