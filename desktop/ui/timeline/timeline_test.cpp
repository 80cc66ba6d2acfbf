/*
 * Checks the wording of timeline rows through the two functions that need neither a window nor a
 * vault. Each test walks a table of inputs and expected results, so a new event kind or edit part
 * is covered by adding a row.
 */
#include "desktop/ui/timeline/timeline.hpp"

#include <gtest/gtest.h>

namespace tovrel::desktop::ui::timeline {
namespace {

using Kind = vault::ItemEventKind;

// Leaves the other members at their defaults, because `event_text` reads just the kind and the
// detail.
vault::ItemEvent event(Kind kind, std::string detail) {
  vault::ItemEvent e;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

TEST(Timeline, EditedEventsNameWhatChangedWithoutRepeatingServiceAsTags) {
  struct Case {
    std::string_view detail, want;
  };
  // Field labels come from `field_label` and are capitalised, while "name" and "tags" are fixed
  // lower-case words. The last two cases yield no known change and fall back to the bare "Edited".
  for (const Case& c : {Case{"title,field:username,secret:password,tags", "Edited name, Username, Password (secret), tags"},
                        Case{"field:service,tags", "Edited Service"}, Case{"field:project,tags", "Edited Project"},
                        Case{"tags", "Edited tags"}, Case{"merged:1", "Merged 1 duplicate"},
                        Case{"merged:3,title", "Merged 3 duplicates"}, Case{"nonsense,other", "Edited"}, Case{"", "Edited"}}) {
    EXPECT_EQ(edit_text(c.detail), c.want) << c.detail;
  }
}

TEST(Timeline, EventTextsFollowTheKindAndTheDetail) {
  struct Case {
    Kind kind;
    std::string detail;
    EventText want;
  };
  // The two Revealed rows differ by the space after "browser", which decides whether the prefix
  // matches.
  const Case cases[] = {
      {Kind::Created, "ignored", {"Added", std::nullopt, kit::Tone::Info}},
      {Kind::Revealed, "browser github.com", {"You filled it in your browser", "github.com", kit::Tone::Warn}},
      {Kind::Revealed, "browser", {"You showed the secret", std::nullopt, kit::Tone::Warn}},
      {Kind::Archived, "merged", {"Merged into another item", "Agents cannot use it.", kit::Tone::Neutral}},
      {Kind::Archived, "other", {"Archived", "Agents cannot use it.", kit::Tone::Neutral}},
      {Kind::Declaration, "", {"Declaration saved", std::nullopt, kit::Tone::Info}},
      {Kind::Declaration, "production, high risk", {"Declaration saved", "production, high risk", kit::Tone::Info}},
      {Kind::Restored, "", {"Restored from a backup", "Its agent settings wait for your review.", kit::Tone::Warn}},
      {Kind::ReviewConfirmed, "", {"Agent settings confirmed", std::nullopt, kit::Tone::Good}},
      {Kind::Moved, "Work", {"Moved", "Work", kit::Tone::Neutral}},
  };
  // Compares sentence, detail and tone together, so a wrong colour fails as well.
  for (const Case& c : cases) EXPECT_EQ(event_text(event(c.kind, c.detail)), c.want) << c.want.sentence;
}

}  // namespace
}  // namespace tovrel::desktop::ui::timeline
