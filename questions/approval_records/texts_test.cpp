/*
 * Checks the text rules with tables of inputs and exact results, the folder rule against real
 * directories and links in a temporary folder, and the digest by comparing pairs of renderings.
 * The folder tests share a fixture that builds a home with a project inside and links leading to
 * it from outside.
 */
#include "questions/approval_records/texts.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace tovrel::broker::approvals {
namespace {

namespace fs = std::filesystem;

TEST(ShownPath, CleansAndShortensByCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string shown;
  };
  // Five two-byte letters with limit 4 keep one in front and two behind, which shows that
  // characters are counted, not bytes. Limits 0 and 1 both leave the bare ellipsis, while the
  // empty text already fits 0 and stays empty. The direction override, zero-width, soft hyphen and
  // tag characters each become a single question mark.
  const std::vector<Case> cases = {
      {"abcdef", 4, "a\u2026ef"},
      {"abcdef", 6, "abcdef"},
      {"abcdef", 60, "abcdef"},
      {"abcdef", 1, "\u2026"},
      {"abcdef", 0, "\u2026"},
      {"abcdef", 2, "\u2026f"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", 4, "\u00e9\u2026\u00e9\u00e9"},
      {"a\u202eb", 3, "a?b"},
      {"a\u200bb\u00adc\ufeffd", kNoLimit, "a?b?c?d"},
      {"tab\there\x7f", kNoLimit, "tab?here?"},
      {"\U000e0041tag", kNoLimit, "?tag"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_path(c.text, c.max), c.shown) << c.text << " max " << c.max;
}

TEST(OwnerRefusal, NamesTheCommentWhenThereIsOne) {
  EXPECT_EQ(owner_refusal(std::nullopt), "The owner denied this run.");
  // An empty comment is still a comment; only a missing one selects the plain denial.
  EXPECT_EQ(owner_refusal(std::string()), "The owner refused: ");
  EXPECT_EQ(owner_refusal(std::string("not on prod")), "The owner refused: not on prod");
}

TEST(RefusalComment, DropsControlsCutsAndTrims) {
  std::string long_comment;
  // Each letter takes two bytes, so a cut at 500 bytes would keep only 250 of them and fail the
  // first case.
  for (int i = 0; i < 600; ++i) long_comment += "\u00e9";
  std::string kept;
  for (int i = 0; i < 500; ++i) kept += "\u00e9";
  struct Case {
    std::string text;
    std::string comment;
  };
  // Separators vanish without leaving a space, hence "notnow". U+0085 is a control outside ASCII,
  // and U+00A0 and U+3000 are trimmed as white space. The literal after \x01 is split because the
  // hex escape would otherwise take in the b.
  const std::vector<Case> cases = {
      {long_comment, kept},
      {" \n\t \n ", ""},
      {"not\u2028now\u2029", "notnow"},
      {"a\x01" "b\u0085c", "abc"},
      {"\u00a0 keep the middle  \u3000", "keep the middle"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_comment(c.text), c.comment);
}

class BroadFolder : public ::testing::Test {
 protected:
  BroadFolder() {
    // The temporary folder's own path may contain links, and folder_is_broad_with expects a
    // canonical home.
    home_ = fs::canonical(dir_.path()) / "users" / "owner";
    fs::create_directories(home_ / "project" / "sub");
    fs::create_symlink(home_, dir_.path() / "home-link");
    fs::create_symlink(home_.parent_path(), dir_.path() / "users-link");
  }
  testing::TempDir dir_;
  fs::path home_;
};

TEST_F(BroadFolder, CoversTheRootTheHomeAndWhatContainsIt) {
  struct Case {
    fs::path folder;
    bool broad;
  };
  // The two links are broad because they resolve to the home and its parent. The "missing" and
  // "elsewhere" folders do not exist, so they cannot be resolved and pass through the file
  // identity search without a match.
  const std::vector<Case> cases = {
      {"/", true},
      {home_, true},
      {home_.string() + "/", true},
      {home_ / ".", true},
      {home_.parent_path(), true},
      {fs::path(home_.parent_path().string() + "//"), true},
      {dir_.path() / "home-link", true},
      {dir_.path() / "users-link", true},
      {home_ / "project", false},
      {home_ / "project" / "sub", false},
      {home_ / "missing", false},
      {dir_.path() / "elsewhere", false},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_is_broad_with(c.folder, home_), c.broad) << c.folder;
}

TEST_F(BroadFolder, WithoutAHomeOnlyTheRootIsBroad) {
  EXPECT_TRUE(folder_is_broad_with("/", std::nullopt));
  // Even the folder that serves as home elsewhere is not broad when no home is given.
  EXPECT_FALSE(folder_is_broad_with(home_, std::nullopt));
  EXPECT_FALSE(folder_is_broad_with(dir_.path(), std::nullopt));
}

TEST_F(BroadFolder, ReadsHomeFromTheEnvironment) {
  {
    // HOME names the link while the checked folders are real paths, so a match shows that both
    // spellings lead to the same place.
    testing::ScopedEnv home("HOME", (dir_.path() / "home-link").string());  // canonicalised
    EXPECT_TRUE(folder_is_broad(home_));
    EXPECT_TRUE(folder_is_broad(home_.parent_path()));
    EXPECT_FALSE(folder_is_broad(home_ / "project"));
  }
  {
    testing::ScopedEnv home("HOME", std::nullopt);
    EXPECT_FALSE(folder_is_broad(home_));
    EXPECT_TRUE(folder_is_broad("/"));
  }
}

TEST(Baseline, EveryFieldAndBoundaryCounts) {
  // Each rendering gets a fresh builder, so nothing carries over between the digests compared.
  auto digest = [](auto build) {
    Baseline b;
    build(b);
    return b.digest();
  };
  const auto base = digest([](Baseline& b) { b.field("cwd", "/p").field("items", std::vector<std::uint64_t>{1, 2}); });
  // Equal calls must give equal digests; without this check, the inequalities below would also
  // hold for a digest that varied at random.
  EXPECT_EQ(base, digest([](Baseline& b) { b.field("cwd", "/p").field("items", std::vector<std::uint64_t>{1, 2}); }));
  EXPECT_NE(base, digest([](Baseline& b) { b.field("cwd", "/q").field("items", std::vector<std::uint64_t>{1, 2}); }));
  EXPECT_NE(base, digest([](Baseline& b) { b.field("cwd", "/p").field("items", std::vector<std::uint64_t>{2, 1}); }));
  // Moving bytes between neighbouring fields changes the digest.
  EXPECT_NE(digest([](Baseline& b) { b.field("a", "xy").field("b", "z"); }),
            digest([](Baseline& b) { b.field("a", "x").field("b", "yz"); }));
  // One element is rendered as "l1:1" and "s3:a,b", two as "l1:2", "s1:a" and "s1:b".
  EXPECT_NE(digest([](Baseline& b) { b.field("hosts", std::vector<std::string>{"a,b"}); }),
            digest([](Baseline& b) { b.field("hosts", std::vector<std::string>{"a", "b"}); }));
  // The optional overload sends the missing value to absent and the empty one to the text
  // overload.
  EXPECT_NE(digest([](Baseline& b) { b.field("result", std::optional<std::string>()); }),
            digest([](Baseline& b) { b.field("result", std::optional<std::string>("")); }));
}

}  // namespace
}  // namespace tovrel::broker::approvals
