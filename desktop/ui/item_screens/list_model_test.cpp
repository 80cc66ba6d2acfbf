/*
 * Checks the list model with small hand-made credentials and rows, along with untagged_name, on
 * which look-alike keys and duplicate titles depend. Most tests call one function and compare its
 * whole result, while the selection test carries one selection and anchor through a chain of
 * clicks, so its steps depend on their order. Folder labels come from a lambda or from the rows
 * themselves, so no vault or window is needed.
 */
#include "desktop/ui/item_screens/list_model.hpp"

#include <gtest/gtest.h>

#include "desktop/ui/item_names.hpp"

namespace tovrel::desktop::ui::items {
namespace {

using vault::CredentialKind;

// Kind and revision get fixed defaults, so that a test varies only what it is about; the key test
// raises a revision from 1 to 2.
OwnerSummary summary(std::int64_t id, std::string name, CredentialKind kind = CredentialKind::Login) {
  OwnerSummary s;
  s.id = id;
  s.name = std::move(name);
  s.kind = kind;
  s.revision = 1;
  return s;
}

// A tag goes only when text stands before it, so "[work]" stays whole, and only the last one goes,
// so "Mail [a][b]" keeps "[a]".
TEST(UntaggedName, DropsATrailingTagAfterOtherText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  GitHub [work] ", "GitHub"}, {"GitHub", "GitHub"},     {"[work]", "[work]"},
      {"a [b] c]", "a [b] c]"},       {"x]", "x]"},             {"Mail [a][b]", "Mail [a]"},
      {"   ", ""},                    {"Deploy  [ci]", "Deploy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(untagged_name(in), out) << in;
}

// The first case passes through each step at once: user info, port, trailing dot and capitals all
// go. The refused ones include an address without a scheme, an underscore, and dots that strip
// down to nothing.
TEST(LookAlikeHost, TakesTheHostOfAWebsiteOrHostValue) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"https://ann:pw@Login.Example.COM.:8443/path?q=1", "login.example.com"},
      {"ann@example.com", std::nullopt},
      {"example.com/login", "example.com"},
      {"exa_mple.com", std::nullopt},
      {"db.internal:5432", "db.internal"},
      {"a.com,b.com", "a.com"},
      {"", std::nullopt},
      {"ftp ://x", std::nullopt},
      {"...", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(host_of(in), out) << in;
}

TEST(LookAlikeGroups, SameKindAndUntaggedNameWithFolderLabelsWhenTheyDiffer) {
  std::vector<OwnerSummary> list{summary(1, "Mail"), summary(2, "mail [old]"), summary(3, "Mail", CredentialKind::ApiKey),
                                 summary(4, "Bank"), summary(5, "Bank")};
  sort_by_name(list);
  const auto hints = look_alike_groups(list, [](std::uint64_t id) { return id == 2 ? std::string("Old") : std::string("No folder"); });
  // Logins 1 and 2 share the key "mail" and 4 and 5 share "bank", which makes four entries.
  EXPECT_EQ(hints.size(), 4u) << "an API key is no look-alike of a login";
  EXPECT_EQ(hints.at(1), "No folder");
  EXPECT_EQ(hints.at(2), "Old");
  // An entry without a label differs from no entry: at() would throw for credential 3, which has
  // no look-alike.
  EXPECT_EQ(hints.at(4), std::nullopt) << "one folder for both: no label";
  EXPECT_FALSE(hints.contains(3));
}

TEST(ListOrder, ByLowerCasedNameThenAscendingId) {
  std::vector<OwnerSummary> list{summary(3, "beta"), summary(1, "Beta"), summary(2, "alpha"), summary(4, "b")};
  sort_by_name(list);
  std::vector<std::int64_t> ids;
  for (const auto& s : list) ids.push_back(s.id);
  // "b" precedes "beta" as its prefix. Credential 3 stays ahead of 1 because it was given first,
  // which shows that ties follow the input and not the id.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 4, 3, 1})) << "equal keys keep the ids' order as given";
}

TEST(ListFilterTable, KeepsByArchiveStateAndQuery) {
  struct Case {
    ListFilter filter;
    bool archived, conflict, query, kept;
  };
  // Each filter has at least one combination that it keeps and one that it refuses.
  const Case cases[] = {
      {ListFilter::All, false, false, false, true},        {ListFilter::All, true, false, false, false},
      {ListFilter::All, true, true, true, true},           {ListFilter::Conflicts, false, false, false, false},
      {ListFilter::Conflicts, true, true, false, true},    {ListFilter::Conflicts, true, false, false, false},
      {ListFilter::Archived, true, false, false, true},    {ListFilter::Archived, true, true, false, false},
      {ListFilter::Duplicates, true, false, true, true},   {ListFilter::Duplicates, true, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kept_by(c.filter, c.archived, c.conflict, c.query), c.kept)
        << static_cast<int>(c.filter) << c.archived << c.conflict << c.query;
  }
}

TEST(ListGroupsAndNotes, FolderGroupsPutNoFolderFirstAndDrawHeadersFromTwo) {
  auto row = [](std::uint64_t id, std::optional<std::string> folder, std::string label) {
    ShownRow r;
    r.item.id = id;
    r.folder = std::move(folder);
    r.folder_label = std::move(label);
    r.name = "n";
    return r;
  };
  // "Home" is less than "No folder" in bytes, so the expected order holds only if the unfiled
  // group is placed first by its flag. The uuids f1 and f2 play no part in it.
  auto g = group_rows(ListFilter::All, {row(1, "f2", "Work"), row(2, std::nullopt, "No folder"), row(3, "f1", "Home")}, {});
  ASSERT_EQ(g.groups.size(), 3u);
  EXPECT_TRUE(g.headers);
  EXPECT_EQ(g.groups[0].title, "No folder");
  EXPECT_EQ(g.groups[1].title, "Home");
  EXPECT_EQ(g.groups[2].title, "Work");
  // Two rows of one folder make a single group, so no header is wanted.
  EXPECT_FALSE(group_rows(ListFilter::All, {row(1, "f", "Work"), row(2, "f", "Work")}, {}).headers);

  auto conflicts = group_rows(ListFilter::Conflicts, {row(1, std::nullopt, ""), row(2, std::nullopt, "")}, {});
  ASSERT_EQ(conflicts.groups.size(), 1u);
  EXPECT_EQ(conflicts.groups[0].title, "Conflicting changes (2)");
  EXPECT_TRUE(group_rows(ListFilter::Conflicts, {}, {}).groups.empty());

  auto dup = row(7, std::nullopt, "");
  dup.name = "Mail [old]";
  // The set names 7 before 1 while the rows come the other way round, so the title "Mail" and the
  // first item both prove that the set's order decides.
  const std::vector<std::vector<std::uint64_t>> sets{{7, 1}};
  auto dups = group_rows(ListFilter::Duplicates, {row(1, std::nullopt, ""), std::move(dup)}, sets);
  ASSERT_EQ(dups.groups.size(), 1u);
  EXPECT_EQ(dups.groups[0].title, "Mail");
  EXPECT_EQ(dups.groups[0].items[0].id, 7u);

  // The search note wins although the scope still holds three credentials.
  EXPECT_EQ(empty_note(ListFilter::All, "x y", false, 3), "No credential matches \u201Cx y\u201D.");
  EXPECT_EQ(empty_note(ListFilter::All, "", true, 0), "No credentials in this folder.");
  // With no folder chosen, an empty scope gets the general note, unlike the case above.
  EXPECT_EQ(empty_note(ListFilter::All, "", false, 0), "No credential matches the filter.");
  EXPECT_EQ(empty_note(ListFilter::Conflicts, "", false, 0), "No archived conflict copy needs review.");
  EXPECT_EQ(empty_note(ListFilter::Archived, "", false, 0), "No credential is archived.");
  EXPECT_EQ(empty_note(ListFilter::Duplicates, "", false, 0), "No possible duplicates.");
  EXPECT_EQ(item_count(0), "0 items");
  EXPECT_EQ(item_count(1), "1 item");
  EXPECT_EQ(hidden_archived_note(1), "1 archived credential is hidden.");
  EXPECT_EQ(hidden_archived_note(2), "2 archived credentials are hidden.");
  EXPECT_EQ(subtitle_of("ann", std::string("example.com")), "ann \u00B7 example.com");
  EXPECT_EQ(subtitle_of("", std::string("Work")), "Work");
  EXPECT_EQ(subtitle_of("Login", std::nullopt), "Login");
}

TEST(SetsAmong, KeepsSetsWithTwoShownMembers) {
  const std::vector<std::vector<std::uint64_t>> sets{{1, 2, 3}, {4, 5}, {6, 7}};
  // The first set loses 2 and keeps its order, {4, 5} is down to one member and goes, and {6, 7}
  // passes unchanged.
  EXPECT_EQ(sets_among(sets, {1, 3, 4, 6, 7}), (std::vector<std::vector<std::uint64_t>>{{1, 3}, {6, 7}}));
}

TEST(Selection, ClicksCommandClicksAndShiftRanges) {
  const std::vector<std::uint64_t> shown{10, 20, 30, 40};
  std::set<std::int64_t> sel;
  std::optional<std::uint64_t> anchor;
  // The anchor starts empty, so this call also sets it to 20 for the two ranges that follow.
  EXPECT_EQ(activate(sel, anchor, shown, 20, true, false).select, 20u) << "Shift without an anchor is a click";
  EXPECT_EQ(sel, (std::set<std::int64_t>{20}));
  EXPECT_EQ(anchor, 20u);
  activate(sel, anchor, shown, 40, true, false);
  EXPECT_EQ(sel, (std::set<std::int64_t>{20, 30, 40}));
  EXPECT_EQ(anchor, 20u) << "the anchor stays";
  // The range from anchor 20 up to 10 runs backwards, which exercises the swap of its ends.
  // Without Command the result would be 10 and 20 alone.
  activate(sel, anchor, shown, 10, true, true);
  EXPECT_EQ(sel, (std::set<std::int64_t>{10, 20, 30, 40})) << "Command keeps the earlier selection";
  sel = {30};
  EXPECT_FALSE(activate(sel, anchor, shown, 30, false, true).select) << "Command-click on the only row empties it";
  EXPECT_TRUE(sel.empty());
  // Taking 40 out leaves only 30, so the result names a row other than the one clicked.
  sel = {30, 40};
  EXPECT_EQ(activate(sel, anchor, shown, 40, false, true).select, 30u) << "the lowest left is selected";
}

TEST(SelectedId, ParsesDigitsWithAnOptionalPlus) {
  EXPECT_EQ(parse_item_id("+42"), 42u);
  EXPECT_EQ(parse_item_id("18446744073709551615"), 18446744073709551615u);
  // 18446744073709551616 is one more than the largest 64-bit value accepted above, so the pair
  // pins the overflow limit from both sides.
  for (const auto* bad : {"-1", "+", "-", "4x", "18446744073709551616", "", "++1", " 1"}) {
    EXPECT_FALSE(parse_item_id(bad)) << bad;
  }
}

TEST(DuplicateKey, ChangesWithEpochRevisionAndArchive) {
  std::vector<OwnerSummary> all{summary(1, "a"), summary(2, "b")};
  const vault::Epoch epoch{};
  const auto base = duplicate_key(epoch, all, {});
  EXPECT_EQ(base, duplicate_key(epoch, all, {}));
  // Only the epoch's presence differs here, which the leading tag word records.
  EXPECT_NE(base, duplicate_key(std::nullopt, all, {}));
  EXPECT_NE(base, duplicate_key(epoch, all, {2}));
  // Raises one revision and leaves the ids as they were, as an edit of a stored credential would.
  all[1].revision = 2;
  EXPECT_NE(base, duplicate_key(epoch, all, {}));
  // The reference vectors of SipHash-1-3 with zero keys.
  EXPECT_EQ(siphash13({}), 0xd1fba762150c532cULL);
}

}  // namespace
}  // namespace tovrel::desktop::ui::items
