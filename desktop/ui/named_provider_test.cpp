/*
 * Checks the lookup through a table of text pairs, then looks closely at one letter tile and one
 * icon tile.
 */
#include "desktop/ui/named_provider.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::ui {
namespace {

TEST(NamedProvider, TheFirstMatchingRowWinsOverBothTexts) {
  struct Case {
    std::string_view first, second;
    std::optional<std::string_view> name;
  } cases[] = {
      {"Amazon S3", "", "AWS"},
      {"github deploy", "STRIPE_KEY", "GitHub"},  // the earlier row wins
      {"Laws of motion", "", "AWS"},              // no word boundaries
      {"", "", std::nullopt},
      {"stri", "pe", std::nullopt},               // never across the two texts
      {"My Postgres", "", "Postgres"},
  };
  for (const auto& c : cases) {
    const auto found = named_provider(c.first, c.second);
    // The assert ends the test when only one side has a value, so reading c.name below is sound
    // once a match was found.
    ASSERT_EQ(found.has_value(), c.name.has_value()) << c.first;
    if (found) {
      EXPECT_EQ(found->first, *c.name) << c.first;
    }
  }
  const auto aws = named_provider("Amazon S3", "");
  EXPECT_EQ(aws->second.fill, kit::rgb(0x232F3E));
  EXPECT_EQ(aws->second.letter, "A");
  const auto pg = named_provider("postgres", "");
  // The icon branch fills in a default tile by hand, so letter and round keep their defaults here.
  EXPECT_FALSE(pg->second.letter);
  EXPECT_EQ(pg->second.icon, kit::Icon::Database);
  EXPECT_FALSE(pg->second.round);
}

}  // namespace
}  // namespace tovrel::desktop::ui
