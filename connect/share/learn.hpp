// Bringing the sharing part of the account state up to date from verified lists: the own
// list's share state and the lists of the pinned accounts as the service hands them out.
// A list that does not verify, does not extend the head this computer saw, or starts at another
// root changes nothing this computer believes (a new root only suspends the pin). The limits of
// the state hold here: 64 direct and 256 indirect pins, 192 stores, 64 ended accounts.
// Pure functions of their arguments; callers serialise use of the account state.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connect/share/pins.hpp"
#include "connect/share/shares.hpp"
#include "connect/trust/list.hpp"

namespace tovrel::connect::share {

inline constexpr std::string_view kSelf = "self";

// The sharing part of an account state: its own id, its pins and its stores.
struct SharingState {
  std::string_view account_id;
  std::vector<PeerPin>& peers;
  std::vector<StoreShare>& stores;
};

// The verification of each (account, root) list within one pass.
class ListCache {
 public:
  std::optional<trust::Verified> verify(std::string_view origin, std::string_view account_id,
                                        std::span<const std::uint8_t> root_key, std::span<const ListEntry> list);

 private:
  std::map<std::pair<std::string, trust::Key>, std::optional<trust::Verified>> results_;
};

struct Learned {
  std::vector<std::pair<std::string, std::string>> dropped;  // (team, account) left out at the pin limit
  std::map<std::string, trust::Verified> pinned_lists;
  std::map<std::string, std::pair<std::string, std::string>> device_names;  // key -> (account, name)
  std::set<std::string> verified_accounts;
};

using Lists = std::map<std::string, std::vector<ListEntry>, std::less<>>;
using VoidMarks = std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>>;

// The own list's pins and stores into the state; whether they changed.
bool learn_own(SharingState state, const ListShares& own);
void set_store(SharingState state, std::string_view team, std::string_view owner, std::vector<std::string> members,
               std::vector<std::string> ended);
void drop_unused_pins(SharingState state, const ListShares& own);
bool store_needs(const std::vector<StoreShare>& stores, std::string_view account, const std::optional<std::string>& via);
// The pinned account's list when it verifies from the pin and extends its head, and whether
// the pin changed.
std::pair<std::optional<trust::Verified>, bool> take_peer_list(PeerPin& pin, std::string_view origin,
                                                               std::span<const ListEntry> list, ListCache& cache);
void note_names(std::map<std::string, std::pair<std::string, std::string>>& names, std::string_view account,
                const trust::Verified& list);
// Whether this account's join of the owner's store still refers to the share the owner grants.
bool join_counts(const ListShares& own, const ListShares& owner_state, const VoidMarks& voids, std::string_view team,
                 std::string_view owner, std::string_view own_account);
Learned learn_lists_with(SharingState state, const ListShares& own, std::string_view origin, const Lists& lists,
                         const Lists& resets, const VoidMarks& voids, ListCache& cache);

}  // namespace tovrel::connect::share
