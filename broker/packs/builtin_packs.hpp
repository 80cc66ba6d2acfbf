// The built-in rule packs, compiled into the program from broker/packs/builtin/*.json:
// (file name, pack text) pairs in the alphabetical order of the file names, which is
// the order in which they enter the rule set.
#pragma once

#include <span>
#include <string_view>

namespace tovrel::broker::packs {

struct BuiltinPackText {
  std::string_view file;
  std::string_view text;
};

std::span<const BuiltinPackText> builtin_pack_table();

}  // namespace tovrel::broker::packs
