// The words about a device that left: named from the account's removed devices, else from
// the devices of the people who share the vault, else not at all.
#include "desktop/sync_worker/departed.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::ui::sync::relay {
namespace {

// A fixed present, so the expected ages do not depend on when the test runs.
constexpr std::int64_t kNow = 1'800'000'000;

TEST(DepartedWords, TheDeviceIsNamedByTheFirstListThatKnowsItsKey) {
  const SignerKey key(65, 0x04);
  // Signed 7200 seconds before kNow, which is where "2 hours ago" in each expected sentence comes
  // from.
  const DepartedHead head{key, std::string(64, 'a'), 9, 12, static_cast<std::uint64_t>(kNow - 7200)};
  const std::map<SignerKey, std::string> removed = {{key, "Work Mac"}};
  const std::map<SignerKey, std::pair<std::string, std::string>> others = {{key, {"Kim's Mac", "Kim"}}};
  // The key is known here but its device name is empty. `of` then treats the signer as unknown and
  // leaves out Kim as well, so the third case expects the wording without any name.
  const std::map<SignerKey, std::pair<std::string, std::string>> unnamed = {{key, {"", "Kim"}}};
  // One key serves all the maps, so the rows differ just in which maps `of` receives. The first
  // row passes both and shows that the removed devices take precedence.
  const struct {
    std::string name;
    Departed departed;
    std::string who, who_in, words, label;
  } cases[] = {
      {"removed from the account", Departed::of(head, removed, others), "\u201cWork Mac\u201d", "\u201cWork Mac\u201d",
       "\u201cWork Mac\u201d saved the last copy 2 hours ago and then left the account.",
       "Use the Copy That \u201cWork Mac\u201d Left\u2026"},
      {"a device of someone who shared the vault", Departed::of(head, {}, others), "\u201cKim's Mac\u201d of Kim",
       "\u201cKim's Mac\u201d of Kim", "\u201cKim's Mac\u201d of Kim saved the last copy 2 hours ago and then stopped sharing this vault.",
       "Use the Copy That \u201cKim's Mac\u201d of Kim Left\u2026"},
      {"known to nobody", Departed::of(head, {}, unnamed), "A device that left the account",
       "a device that left the account", "A device that left the account saved the last copy 2 hours ago.",
       "Use the Copy That a Removed Device Left\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `of` moves the head into its result, so this checks that every field arrives unchanged.
    EXPECT_EQ(c.departed.head, head);
    EXPECT_EQ(c.departed.who(), c.who);
    EXPECT_EQ(c.departed.who_in(), c.who_in);
    EXPECT_EQ(c.departed.words(kNow), c.words);
    EXPECT_EQ(c.departed.use_label(), c.label);
  }
}

}  // namespace
}  // namespace tovrel::desktop::ui::sync::relay
