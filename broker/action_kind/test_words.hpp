// Test helpers for the action rules: argument lists, a readable trace of them, and the
// table loops that check a tool's pair of rules.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/action_kind/kind.hpp"

namespace tovrel::broker::action_kind {

using Words = std::vector<std::string>;

inline constexpr auto R = ActionKind::Read;
inline constexpr auto C = ActionKind::Change;
inline constexpr auto P = ActionKind::Deploy;
inline constexpr auto D = ActionKind::Delete;

inline std::string shown(const Words& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? ", " : "") + words[i];
  return out + "]";
}

inline void PrintTo(ActionKind kind, std::ostream* os) { *os << kind_name(kind); }

// A kind rule and its certainty rule, for one argument list.
struct KindCase {
  Words args;
  ActionKind kind;
  bool certain;
};

// A read rule and a second rule (a known change or the certainty rule).
struct BoolCase {
  Words args;
  bool read;
  bool other;
};

template <class KindRule, class CertainRule>
void expect_rules(const std::vector<KindCase>& cases, KindRule kind, CertainRule certain) {
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    EXPECT_EQ(kind(c.args), c.kind);
    EXPECT_EQ(certain(c.args), c.certain);
  }
}

template <class ReadRule, class OtherRule>
void expect_rules(const std::vector<BoolCase>& cases, ReadRule read, OtherRule other) {
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    EXPECT_EQ(read(c.args), c.read);
    EXPECT_EQ(other(c.args), c.other);
  }
}

}  // namespace tovrel::broker::action_kind
