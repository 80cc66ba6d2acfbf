// The window's sets of credentials that look like the same account: the duplicates sheet's
// state, with the copy the owner chose to keep in each set, and the credentials list's cache
// of the sets' member ids. Finding the sets is the vault's work.
//
// Thread-safety: GUI thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "owner/store_session/owner_session.hpp"
#include "vault/dedup/groups.hpp"

namespace tovrel::desktop::ui::duplicates {

inline constexpr std::string_view kReadFailed = "Tovrel could not read the vault.";

using vault::dedup::DuplicateGroup;

// A group's key: the item id of its first member (0 for a group without members).
std::int64_t group_key(const DuplicateGroup& group);

struct State {
  std::vector<DuplicateGroup> groups;
  std::optional<std::string> error;
  std::map<std::int64_t, std::int64_t> chosen;  // group key to the id chosen to keep
  std::optional<vault::Epoch> epoch;            // at the last refresh; none when locked

  // Re-reads the groups; a failed read leaves none and the error. Chosen copies that stop
  // making sense are dropped.
  void refresh(owner::owner_store::OwnerSession& session);
  // Refreshes when the session's epoch is not the one of the last refresh.
  void refresh_if_epoch_changed(owner::owner_store::OwnerSession& session);
  // The copy to keep, or none when the group has no keep candidates.
  std::optional<std::int64_t> chosen_of(const DuplicateGroup& group) const;
};

// Whether the vault has at least one duplicate group; a failed read counts as none.
bool any(owner::owner_store::OwnerSession& session);

// The member ids of every duplicate group, read again only when the key changes.
class ListCache {
 public:
  const std::vector<std::vector<std::uint64_t>>& groups(owner::owner_store::OwnerSession& session, std::uint64_t key);
  std::optional<std::uint64_t> key() const { return key_; }

 private:
  std::optional<std::uint64_t> key_;
  std::vector<std::vector<std::uint64_t>> sets_;
};

}  // namespace tovrel::desktop::ui::duplicates
