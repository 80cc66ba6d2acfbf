/*
 * Pins down the exact messages of the list checks as well as which inputs pass, so a change of
 * wording or of the order of checks shows up here.
 */
#include "broker/packs/list_checks.hpp"

#include <gtest/gtest.h>

namespace tovrel::broker::packs {
namespace {

using Texts = std::vector<std::string>;

TEST(PackListChecks, ListsAreNonEmptyLowercaseAndMayAllowEmptyTexts) {
  struct Case {
    Texts list;
    bool lowercase, allow_empty;
    Message want;
  };
  const std::vector<Case> cases = {
      {{}, true, true, "`k` is an empty list"},
      {{""}, true, true, std::nullopt},
      {{""}, true, false, "`k` has an empty text"},
      {{"a", "Git"}, false, false, std::nullopt},
      {{"a", "Git", "NPM"}, true, false, "`k` has `Git`: the analysis compares lowercase text, so use lowercase"},
      {{"ÄRGER"}, true, false, "`k` has `ÄRGER`: the analysis compares lowercase text, so use lowercase"},
      {{"ärger"}, true, false, std::nullopt},
  };
  // The case with both `Git` and `NPM` expects only `Git` in the message, since checking stops at
  // the first bad entry. The two umlaut cases show that lowering covers more than ASCII.
  for (const auto& c : cases) EXPECT_EQ(check_list(c.list, "k", c.lowercase, c.allow_empty), c.want);
}

TEST(PackListChecks, LetterIsExactlyOneLowercaseAsciiLetter) {
  EXPECT_EQ(check_letter("f", "option_letter"), std::nullopt);
  // "é" fails on length, being two bytes in UTF-8, while "F" and "1" have the right length but lie
  // outside a to z.
  for (const char* bad : {"F", "ff", "", "1", "é"}) {
    EXPECT_EQ(check_letter(bad, "option_letter"), "`option_letter` must be one lowercase letter") << bad;
  }
}

TEST(PackListChecks, ProgramsMustBelongToThePackUnlessItIsAWildcardPack) {
  const ProgramScope git_gh{{"git", "gh"}, false};
  const ProgramScope every{{"*"}, true};
  EXPECT_EQ(check_programs(Texts{"git", "hub"}, "program", git_gh),
            "`program` names `hub`, which is not in the programs of the pack");
  EXPECT_EQ(check_programs(Texts{"gh", "git"}, "program", git_gh), std::nullopt);
  EXPECT_EQ(check_programs(Texts{"anything"}, "roles", every), std::nullopt);
  // The wildcard lifts only the membership test; capitals and empty texts are still refused.
  EXPECT_EQ(check_programs(Texts{"Git"}, "roles", every),
            "`roles` has `Git`: the analysis compares lowercase text, so use lowercase");
  EXPECT_EQ(check_programs(Texts{""}, "program", every), "`program` has an empty text");
}

}  // namespace
}  // namespace tovrel::broker::packs
