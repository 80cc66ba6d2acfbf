/*
 * Turns the credentials read for one frame into what the list draws, as free functions that keep
 * no state between calls. look_alike_groups and group_rows keep the order they are given, so
 * sort_by_name belongs before them. Duplicate hints go on top of the look-alike hints, because
 * they fill in only the ids that have no entry yet. activate changes a selection and an anchor
 * that its caller owns, and duplicate_key condenses its inputs into one number by which cached
 * duplicate sets can be told to be out of date.
 */
#include "desktop/ui/item_screens/list_model.hpp"

#include <algorithm>
#include <bit>
#include <charconv>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/ui/item_names.hpp"
#include "desktop/ui/item_screens/looks.hpp"
#include "vault/providers/urls.hpp"

namespace tovrel::desktop::ui::items {
namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Changes ASCII letters alone, so the bytes of a multi-byte character pass through for host_of to
// refuse.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Members' entries: with their folder labels when these differ, without when all agree.
void mark(LookAlikes& hints, std::span<const std::uint64_t> members, const FolderLabel& label, bool keep_existing) {
  std::vector<std::string> labels;
  labels.reserve(members.size());
  for (const auto id : members) labels.push_back(label(id));
  // One unequal neighbour pair is enough to show that the labels are not all the same: Work, Work,
  // Home differs at the second pair.
  const bool differ = std::adjacent_find(labels.begin(), labels.end(), std::not_equal_to<>()) != labels.end();
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Labels are compared over the whole set even when members are skipped here, so a new entry
    // may carry a label because it differs from a member that already had a hint.
    if (keep_existing && hints.contains(members[i])) continue;
    hints[members[i]] = differ ? std::optional<std::string>(labels[i]) : std::nullopt;
  }
}

// Writes the low byte first whatever the machine's byte order, so equal values hash alike: 258
// becomes 2, 1 and six zeros.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

bool kept_by(ListFilter filter, bool archived, bool conflict_copy, bool query) {
  switch (filter) {
    case ListFilter::All:
    case ListFilter::Duplicates: return !archived || query;
    // This case and the next split the archived credentials between them, so none shows under
    // both, and a query makes no difference here.
    case ListFilter::Conflicts: return archived && conflict_copy;
    case ListFilter::Archived: return archived && !conflict_copy;
  }
  return false;
}

void sort_by_name(std::vector<OwnerSummary>& items) {
  std::vector<std::pair<std::string, OwnerSummary>> keyed;
  keyed.reserve(items.size());
  // std::move is only a cast: the lowered key is a finished temporary before the summary is moved
  // into the pair, so s.name is still intact when it is read. Lowering here also spares doing it
  // again in each comparison.
  for (auto& s : items) keyed.emplace_back(text::to_lower(s.name), std::move(s));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  items.clear();
  for (auto& [_, s] : keyed) items.push_back(std::move(s));
}

LookAlikes look_alike_groups(std::span<const OwnerSummary> sorted, const FolderLabel& label) {
  std::vector<std::pair<std::pair<std::string_view, std::string>, std::vector<std::uint64_t>>> groups;
  std::map<std::pair<std::string_view, std::string>, std::size_t> index;
  for (const auto& s : sorted) {
    auto key = std::pair(kind_label(s.kind), untagged_name(text::to_lower(text::trim_white_space(s.name))));
    // The index holds a group's position in the vector, which keeps the order of first appearance.
    // try_emplace stores groups.size() only for a new key, and the push_back below makes that
    // position valid before it is used.
    auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) groups.push_back({key, {}});
    groups[it->second].second.push_back(static_cast<std::uint64_t>(s.id));
  }
  LookAlikes hints;
  for (const auto& [_, members] : groups) {
    if (members.size() >= 2) mark(hints, members, label, false);
  }
  return hints;
}

std::vector<std::vector<std::uint64_t>> sets_among(std::span<const std::vector<std::uint64_t>> sets,
                                                   const std::set<std::uint64_t>& ids) {
  std::vector<std::vector<std::uint64_t>> out;
  for (const auto& set : sets) {
    std::vector<std::uint64_t> kept;
    for (const auto id : set) {
      if (ids.contains(id)) kept.push_back(id);
    }
    if (kept.size() >= 2) out.push_back(std::move(kept));
  }
  return out;
}

void add_duplicate_hints(LookAlikes& hints, std::span<const std::vector<std::uint64_t>> sets, const FolderLabel& label) {
  // A credential in several sets keeps the entry from the first of them, just as it keeps one from
  // look_alike_groups.
  for (const auto& set : sets) mark(hints, set, label, true);
}

std::optional<std::string> host_of(std::string_view value) {
  const std::string_view v = text::trim_white_space(value);
  std::string_view host;
  if (auto url = vault::providers::split_url(v)) {
    host = url->host_part;
  } else {
    // A scheme that split_url did not take would otherwise be cut at the slash and the colon until
    // its own name passed for a host.
    if (v.find("://") != std::string_view::npos || v.find('@') != std::string_view::npos) return std::nullopt;
    host = v.substr(0, v.find_first_of("/?#"));
  }
  // Only the first of several hosts counts, and then its port goes: "a.com:1,b.com:2" becomes
  // "a.com:1" and then "a.com".
  host = host.substr(0, host.find(','));
  host = host.substr(0, host.find(':'));
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::string lower = ascii_lower(host);
  // std::all_of is true for an empty string, so this check is what refuses a value such as "...",
  // whose dots have all been stripped.
  const bool any_alnum = std::any_of(lower.begin(), lower.end(), ascii_alnum);
  const bool only_host = std::all_of(lower.begin(), lower.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '.'; });
  if (!any_alnum || !only_host) return std::nullopt;
  return lower;
}

std::string subtitle_of(std::string_view base, const std::optional<std::string>& addition) {
  if (!addition) return std::string(base);
  if (base.empty()) return *addition;
  return fmt::format("{} \u00B7 {}", base, *addition);
}

ListGroups group_rows(ListFilter filter, std::vector<ShownRow> rows, std::span<const std::vector<std::uint64_t>> sets) {
  ListGroups out;
  if (filter == ListFilter::Duplicates) {
    out.headers = true;
    for (const auto& set : sets) {
      ListGroup g;
      std::optional<std::string> first_name;
      for (const auto id : set) {
        const auto it = std::find_if(rows.begin(), rows.end(), [&](const ShownRow& r) { return r.item.id == id; });
        if (it == rows.end()) continue;
        // The title comes from the first member in the set's own order that has a row, not from
        // the first row.
        if (!first_name) first_name = it->name;
        // Copied, not moved as in the branches below: a credential may belong to several sets, and
        // its row is then needed again.
        g.items.push_back(it->item);
      }
      g.title = first_name ? untagged_name(*first_name) : std::string();
      out.groups.push_back(std::move(g));
    }
    return out;
  }
  if (filter == ListFilter::Conflicts) {
    out.headers = true;
    // Without this an empty list would get a header reading "Conflicting changes (0)".
    if (rows.empty()) return out;
    ListGroup g;
    g.title = fmt::format("Conflicting changes ({})", rows.size());
    for (auto& r : rows) g.items.push_back(std::move(r.item));
    out.groups.push_back(std::move(g));
    return out;
  }
  // Unfiled first, then by the folder's path label (bytes).
  std::map<std::pair<bool, std::string>, ListGroup> by_folder;
  for (auto& r : rows) {
    // false sorts before true, so the unfiled group leads even a folder called "Home". The uuid is
    // not part of the key: folders with equal labels share a group.
    const std::pair<bool, std::string> key(r.folder.has_value(), r.folder ? r.folder_label : std::string("No folder"));
    auto& g = by_folder[key];
    g.title = key.second;
    g.items.push_back(std::move(r.item));
  }
  for (auto& [_, g] : by_folder) out.groups.push_back(std::move(g));
  out.headers = out.groups.size() >= 2;
  return out;
}

std::optional<std::string> empty_note(ListFilter filter, std::string_view query, bool folder_chosen,
                                      std::uint64_t scope_count) {
  if (!query.empty()) return fmt::format("No credential matches \u201C{}\u201D.", query);
  switch (filter) {
    case ListFilter::All:
      if (folder_chosen && scope_count == 0) return std::string("No credentials in this folder.");
      return std::string("No credential matches the filter.");
    case ListFilter::Conflicts: return std::string("No archived conflict copy needs review.");
    case ListFilter::Archived: return std::string("No credential is archived.");
    case ListFilter::Duplicates: return std::string("No possible duplicates.");
  }
  return std::nullopt;
}

std::string item_count(std::uint64_t n) { return n == 1 ? std::string("1 item") : fmt::format("{} items", n); }

std::string hidden_archived_note(std::uint64_t n) {
  return fmt::format("{} {}", n, n == 1 ? "archived credential is hidden." : "archived credentials are hidden.");
}

std::uint64_t siphash13(std::span<const std::uint8_t> bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;  // both keys zero
  auto round = [&] {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  };
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // Written as i + 8 <= n because n - 8 would wrap around for inputs shorter than eight bytes.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= static_cast<std::uint64_t>(bytes[i + k]) << (8 * k);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The last word holds the length modulo 256 in its top byte and the up to seven leftover bytes
  // below it, so the two cannot overlap. An 11-byte input leaves three bytes here.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
  for (std::size_t k = 0; i + k < n; ++k) last |= static_cast<std::uint64_t>(bytes[i + k]) << (8 * k);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xFF;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t duplicate_key(const std::optional<vault::Epoch>& epoch, std::span<const OwnerSummary> all,
                            const std::set<std::uint64_t>& archived) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(48 + all.size() * 16 + archived.size() * 8);
  // The leading 0 or 1 keeps a missing epoch apart from one that is present, whatever its bytes
  // are.
  if (!epoch) {
    put_u64(bytes, 0);
  } else {
    put_u64(bytes, 1);
    put_u64(bytes, epoch->size());
    bytes.insert(bytes.end(), epoch->begin(), epoch->end());
  }
  // Order counts: the same credentials listed differently give another key, whereas the archived
  // ids come from a set and are always ascending.
  for (const auto& s : all) {
    put_u64(bytes, static_cast<std::uint64_t>(s.id));
    put_u64(bytes, static_cast<std::uint64_t>(s.revision));
  }
  for (const auto id : archived) put_u64(bytes, id);
  return siphash13(bytes);
}

Activation activate(std::set<std::int64_t>& selected, std::optional<std::uint64_t>& anchor,
                    std::span<const std::uint64_t> shown, std::uint64_t id, bool shift, bool command) {
  const auto pos = [&](std::uint64_t x) { return std::find(shown.begin(), shown.end(), x); };
  const auto as_key = [](std::uint64_t x) { return static_cast<std::int64_t>(x); };
  // A range needs both ends among the shown rows. If the anchor has been filtered away, Shift
  // falls through to the click branch, which sets a new anchor.
  if (shift && anchor && pos(*anchor) != shown.end() && pos(id) != shown.end()) {
    if (!command) selected.clear();
    auto a = pos(*anchor), b = pos(id);
    if (a > b) std::swap(a, b);
    // Both ends are included and the anchor stays put, so with rows 10 to 40 and anchor 20, Shift
    // on 40 selects 20, 30, 40 and a following Shift on 30 shrinks that to 20, 30.
    for (auto it = a; it <= b; ++it) selected.insert(as_key(*it));
  } else {
    if (command) {
      if (!selected.erase(as_key(id))) selected.insert(as_key(id));
    } else {
      selected = {as_key(id)};
    }
    anchor = id;
  }
  if (selected.contains(as_key(id))) return {id};
  if (selected.empty()) return {};
  // The clicked row was just taken out of the selection, so the lowest id left, compared as a
  // signed number, takes its place.
  return {static_cast<std::uint64_t>(*selected.begin())};
}

std::optional<std::uint64_t> parse_item_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // For an unsigned target from_chars takes no sign and skips no spaces, so "-1" and "++1" fail.
  // Overflow comes back in ec, and the end check refuses trailing text such as "4x".
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace tovrel::desktop::ui::items
