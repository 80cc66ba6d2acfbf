/*
 * Checks the in-memory folder tree and the name rule without a vault or database. Each tree test
 * builds rows by hand, passes them through Tree::from_rows, which repairs bad parents, and then
 * queries the result. The last test runs a table of names through clean_name, where an empty
 * expected value means the name is refused.
 */
#include <gtest/gtest.h>

#include "vault/items_store/folders.hpp"

namespace tovrel::vault {
namespace {

Folder row(std::string uuid, std::optional<std::string> parent, std::string name, std::int64_t position = 0) {
  return Folder{std::move(uuid), std::move(parent), std::move(name), position};
}

// Copies the uuids out, because the pointers lead into the tree and tests compare plain lists.
std::vector<std::string> uuids(const std::vector<const Folder*>& fs) {
  std::vector<std::string> out;
  for (const Folder* f : fs) out.push_back(f->uuid);
  return out;
}

TEST(FolderTree, SiblingsOrderByPositionThenNameThenUuid) {
  Tree t = Tree::from_rows({row("c", {}, "alpha", 1), row("b", {}, "Beta", 1), row("a", {}, "Beta", 1),
                            row("d", {}, "zeta", 0)});
  // `d` comes first by its position 0. The others share position 1, and names compare by bytes, so
  // Beta precedes alpha. The two folders named Beta fall back to their uuids.
  EXPECT_EQ(uuids(t.children(std::nullopt)), (std::vector<std::string>{"d", "a", "b", "c"}));
}

TEST(FolderTree, RepairsDanglingSelfAndLoopedParents) {
  Tree t = Tree::from_rows({
      row("a1", std::string("gone"), "Orphan"),
      row("a2", std::string("a2"), "Self"),
      row("b1", std::string("b2"), "Left"),
      row("b2", std::string("b1"), "Right"),
      row("c1", std::string("c3"), "X"),
      row("c2", std::string("c1"), "Y"),
      row("c3", std::string("c2"), "Z"),
  });
  EXPECT_FALSE(t.find("a1")->parent_uuid);
  EXPECT_FALSE(t.find("a2")->parent_uuid);
  EXPECT_FALSE(t.find("b1")->parent_uuid);
  // In the loop of b1 and b2, b1 loses its parent and b2 keeps its own, so nothing else in the
  // loop changes.
  EXPECT_EQ(t.find("b2")->parent_uuid, "b1");
  // A three-folder loop is cut at its smallest uuid.
  EXPECT_FALSE(t.find("c1")->parent_uuid);
  // With c1 at the top, c2 hangs under c1 and c3 under c2, which makes three levels.
  EXPECT_EQ(t.depth("c3"), 3);
}

TEST(FolderTree, DepthHeightSubtreeAndPath) {
  Tree t = Tree::from_rows({row("w", {}, "Work"), row("c", std::string("w"), "Cloud"), row("k", std::string("c"), "Keys"),
                            row("p", {}, "Personal")});
  EXPECT_EQ(t.depth("w"), 1);
  EXPECT_EQ(t.depth("k"), 3);
  // An unknown uuid has no parent to follow and gets 1, the same as a top-level folder, so callers
  // must check that the folder exists.
  EXPECT_EQ(t.depth("missing"), 1);
  EXPECT_EQ(t.height("w"), 3);
  EXPECT_EQ(t.height("k"), 1);
  EXPECT_EQ(t.subtree("c"), (std::set<std::string>{"c", "k"}));
  EXPECT_EQ(t.path("k"), (std::vector<std::string>{"Work", "Cloud", "Keys"}));
  EXPECT_TRUE(t.path("missing").empty());
  EXPECT_EQ(folders::path_text(t, std::string_view("c")), "Work / Cloud");
  std::vector<std::string> order;
  for (const Folder& f : t.ordered()) order.push_back(f.uuid);
  // Both top-level folders have position 0, so Personal comes before Work by name, and each folder
  // is followed by its subtree.
  EXPECT_EQ(order, (std::vector<std::string>{"p", "w", "c", "k"}));
}

TEST(FolderTree, NextPositionAndNameTaken) {
  Tree empty = Tree::from_rows({});
  EXPECT_EQ(empty.next_position(std::nullopt), 0);
  Tree t = Tree::from_rows({row("a", {}, "Work", 0), row("b", {}, "\xc3\x84rger", 5), row("c", {}, "x", 2),
                            row("m", std::string("a"), "max", INT64_MAX)});
  // The top level holds positions 0, 5 and 2, so the next is 5 + 1 = 6. The gaps are not filled.
  EXPECT_EQ(t.next_position(std::nullopt), 6);
  // Already at the largest value, so it stays there and does not overflow.
  EXPECT_EQ(t.next_position(std::string_view("a")), INT64_MAX);
  EXPECT_TRUE(t.name_taken(std::nullopt, "WORK", std::nullopt));
  EXPECT_FALSE(t.name_taken(std::nullopt, "WORK", std::string_view("a")));
  // The letter case of non-ASCII letters is ignored as well.
  EXPECT_TRUE(t.name_taken(std::nullopt, "\xc3\xa4RGER", std::nullopt));
  // The same name is free inside `a`, since names are compared among siblings alone.
  EXPECT_FALSE(t.name_taken(std::string_view("a"), "Work", std::nullopt));
}

TEST(FolderNames, CleaningRule) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // The limit counts bytes after trimming: 32 two-byte characters make 64 and pass, while 33 make
  // 66 and fail. A control character is refused inside a name but trimmed away at its ends when it
  // counts as white space.
  const std::vector<Case> cases = {
      {"  Work \t", "Work"},
      {std::string(64, 'n'), std::string(64, 'n')},
      {std::string(65, 'n'), std::nullopt},
      {"", std::nullopt},
      {" \u3000 ", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\u0085b", std::nullopt},
      {"\u0085a\u0085", "a"},
      {[] { std::string s; for (int i = 0; i < 32; ++i) s += "\xc3\xa4"; return s; }(),
       [] { std::string s; for (int i = 0; i < 32; ++i) s += "\xc3\xa4"; return s; }()},
      {[] { std::string s; for (int i = 0; i < 33; ++i) s += "\xc3\xa4"; return s; }(), std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = folders::clean_name(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, *c.out);
    } else {
      EXPECT_FALSE(r) << c.in;
    }
  }
}

}  // namespace
}  // namespace tovrel::vault
