// The list checks that pack reading and condition validation share. Each returns nothing
// when the list passes, or exactly one message; the caller names the pack entry in front
// of it. Pure functions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::broker::packs {

// What a condition is validated and scoped against: the pack's programs, and whether the
// pack is about every program (`programs` exactly ["*"]).
struct ProgramScope {
  std::vector<std::string> programs;
  bool wildcard = false;
};

using Message = std::optional<std::string>;

Message check_list(std::span<const std::string> list, std::string_view key, bool lowercase, bool allow_empty);
Message check_letter(std::string_view text, std::string_view key);
Message check_programs(std::span<const std::string> list, std::string_view key, const ProgramScope& scope);

}  // namespace tovrel::broker::packs
