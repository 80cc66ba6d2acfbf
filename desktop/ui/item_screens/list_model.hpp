// The credentials list's per-frame model, as pure steps over what the frame read from the
// owner session: which credentials a filter keeps, their order, the look-alike hints that
// tell similar rows apart, the duplicate sets among the shown rows, the groups under their
// headers, the empty note, the selection after a click, and the key of the cached
// duplicate sets. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/item_screens/list_state.hpp"
#include "desktop/ui/kit/icons.hpp"
#include "owner/model/item_draft.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop::ui::items {

using owner::owner_store::OwnerSummary;

// One row of the list, built afresh every frame.
struct ListedItem {
  std::string title;
  std::string subtitle;
  std::string badge;  // "Archived", "Conflict copy" or empty
  kit::Tile tile;
  std::uint64_t id = 0;
  bool production = false;
};

struct ListGroup {
  std::string title;
  std::vector<ListedItem> items;
};

struct ListGroups {
  std::vector<ListGroup> groups;
  bool headers = false;
};

// Credential id to the folder label that tells it apart (none: the look-alikes share one).
using LookAlikes = std::map<std::uint64_t, std::optional<std::string>>;
// The folder label of a credential: its folder's path label, "No folder" when none.
using FolderLabel = std::function<std::string(std::uint64_t id)>;

// Whether the filter keeps a credential in its archive state.
bool kept_by(ListFilter filter, bool archived, bool conflict_copy, bool query);
// By lower-cased name (bytes), ties in the order given.
void sort_by_name(std::vector<OwnerSummary>& items);
// Groups of at least two credentials of one kind whose untagged lower-cased names match.
LookAlikes look_alike_groups(std::span<const OwnerSummary> sorted, const FolderLabel& label);
// Each set with only the members among `ids`, kept when at least two remain.
std::vector<std::vector<std::uint64_t>> sets_among(std::span<const std::vector<std::uint64_t>> sets,
                                                   const std::set<std::uint64_t>& ids);
// Under the duplicates filter: each member of a set without a look-alike entry gets one.
void add_duplicate_hints(LookAlikes& hints, std::span<const std::vector<std::uint64_t>> sets, const FolderLabel& label);
// The host a website or host value names, lower-cased, or none.
std::optional<std::string> host_of(std::string_view value);
// The second line: the base (username or kind label) with the host or folder label added.
std::string subtitle_of(std::string_view base, const std::optional<std::string>& addition);

// The groups of the shown rows: per duplicate set, one group of conflict copies, or per
// folder (headers only with two or more).
struct ShownRow {
  ListedItem item;
  std::optional<std::string> folder;  // the uuid of the folder that files it
  std::string folder_label;
  std::string name;  // as stored, for duplicate group titles
};
ListGroups group_rows(ListFilter filter, std::vector<ShownRow> rows, std::span<const std::vector<std::uint64_t>> sets);

// The note drawn where rows would be when nothing is shown; none otherwise.
std::optional<std::string> empty_note(ListFilter filter, std::string_view query, bool folder_chosen,
                                      std::uint64_t scope_count);
// "1 item", "{} items".
std::string item_count(std::uint64_t n);
// "1 archived credential is hidden.", "{} archived credentials are hidden."
std::string hidden_archived_note(std::uint64_t n);

// The key of the duplicate sets' cache: SipHash-1-3 (both keys zero) over the epoch, each
// credential's id and revision, and the archived ids.
std::uint64_t duplicate_key(const std::optional<vault::Epoch>& epoch, std::span<const OwnerSummary> all,
                            const std::set<std::uint64_t>& archived);
// SipHash-1-3 with both keys zero.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes);

// A click (or Shift-arrow) on the row of `id`. Gives the credential to select, or none to
// clear the selection.
struct Activation {
  std::optional<std::uint64_t> select;
};
Activation activate(std::set<std::int64_t>& selected, std::optional<std::uint64_t>& anchor,
                    std::span<const std::uint64_t> shown, std::uint64_t id, bool shift, bool command);

// A selected-credential id text as a number: digits after an optional "+", within 64 bits.
std::optional<std::uint64_t> parse_item_id(std::string_view text);

}  // namespace tovrel::desktop::ui::items
