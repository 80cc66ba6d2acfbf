// The duplicates sheet: the vault's sets of items that look like the same account, the
// copy to keep in each, and the merge of one set or of every identical set. Finding and
// merging is the vault's work; the sheet keeps its state in `duplicates::State`.
// GUI thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "desktop/ui/duplicates/duplicate_sets.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::duplicates {

// Merges the group's other members into `keep`; the number merged, or the message.
std::expected<std::size_t, std::string> merge(owner::owner_store::OwnerSession& session, const DuplicateGroup& group,
                                              std::int64_t keep);
// The groups "Merge All Identical" takes: same values and mergeable.
std::vector<const DuplicateGroup*> merge_identical(std::span<const DuplicateGroup> groups);
// The keep picker's choices.
std::vector<std::pair<std::int64_t, std::string>> keep_options(const DuplicateGroup& group);
// The second line of a group's row.
std::string summary(const DuplicateGroup& group);

// Draws the sheet and acts on it; true when Escape asked to close it.
bool sheet(AppHost& app);

}  // namespace tovrel::desktop::ui::duplicates
