// Test helpers for the action rules: argument lists and a readable trace of them.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/action_kind/kind.hpp"

namespace tovrel::broker::action_kind {

using Words = std::vector<std::string>;

inline std::string shown(const Words& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? ", " : "") + words[i];
  return out + "]";
}

inline void PrintTo(ActionKind kind, std::ostream* os) { *os << kind_name(kind); }

}  // namespace tovrel::broker::action_kind
