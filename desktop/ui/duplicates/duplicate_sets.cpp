/*
 * Reads the vault's duplicate groups and serves them in two shapes: whole groups with the owner's
 * choices for the sheet, and bare member ids for the credentials list. Both come from one reader,
 * and a failed read leaves either one empty. The sheet's state is renewed when the session's epoch
 * moves, the list's cache when its caller passes another key.
 */
#include "desktop/ui/duplicates/duplicate_sets.hpp"

#include <algorithm>

namespace tovrel::desktop::ui::duplicates {
namespace {

std::optional<vault::Result<std::vector<DuplicateGroup>>> read_groups(owner::owner_store::OwnerSession& session) {
  return session.with_vault([](vault::Vault& v) { return vault::dedup::duplicate_groups(v); });
}

bool keepable(const DuplicateGroup& group, std::int64_t id) {
  return std::find(group.keepable.begin(), group.keepable.end(), id) != group.keepable.end();
}

}  // namespace

std::int64_t group_key(const DuplicateGroup& group) { return group.members.empty() ? 0 : group.members.front().id; }

void State::refresh(owner::owner_store::OwnerSession& session) {
  error.reset();
  // Recorded even when the read below fails, so refresh_if_epoch_changed does not read again until
  // the epoch moves.
  epoch = session.epoch();
  auto read = read_groups(session);
  if (read && *read) {
    groups = std::move(**read);
  } else {
    groups.clear();
    error = std::string(kReadFailed);
  }
  // For a group with key 5 that may keep 6 or 7, the choice 5 to 6 stays. It goes once 6 is no
  // candidate, or once item 5 is no longer the first member and the key changes with it.
  std::erase_if(chosen, [&](const auto& entry) {
    for (const auto& g : groups) {
      if (group_key(g) == entry.first) return !keepable(g, entry.second);
    }
    return true;
  });
}

void State::refresh_if_epoch_changed(owner::owner_store::OwnerSession& session) {
  if (session.epoch() != epoch) refresh(session);
}

std::optional<std::int64_t> State::chosen_of(const DuplicateGroup& group) const {
  if (group.keepable.empty()) return std::nullopt;
  const auto it = chosen.find(group_key(group));
  const std::int64_t wanted = it != chosen.end() ? it->second : group.suggested;
  if (keepable(group, wanted)) return wanted;
  return group.keepable.front();
}

bool any(owner::owner_store::OwnerSession& session) {
  auto read = read_groups(session);
  return read && *read && !(*read)->empty();
}

const std::vector<std::vector<std::uint64_t>>& ListCache::groups(owner::owner_store::OwnerSession& session,
                                                                  std::uint64_t key) {
  if (key_ == key) return sets_;
  // Set before the read, so a failed read is held as an empty list until the key changes.
  key_ = key;
  sets_.clear();
  auto read = read_groups(session);
  if (read && *read) {
    for (const auto& g : **read) {
      std::vector<std::uint64_t> ids;
      ids.reserve(g.members.size());
      for (const auto& m : g.members) ids.push_back(static_cast<std::uint64_t>(m.id));
      sets_.push_back(std::move(ids));
    }
  }
  return sets_;
}

}  // namespace tovrel::desktop::ui::duplicates
