/*
 * Merges duplicates into one kept item. select checks that the requested items form part of one
 * duplicate set, plan works out the joined draft or a refusal without touching the database, and
 * merge_duplicates writes the plan in one transaction and archives the merged items. Planning
 * happens before the transaction begins, so revisions are compared once against the loaded members
 * and again inside it. merge_refusal runs the same steps up to the plan, to tell the owner why a
 * merge is not possible.
 */
#include "vault/dedup/merge.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "common/site.hpp"
#include "common/text.hpp"
#include "vault/access/custom_label.hpp"
#include "vault/importers/builder.hpp"
#include "vault/items_store/draft.hpp"
#include "vault/items_store/history.hpp"
#include "vault/items_store/items.hpp"
#include "vault/items_store/passkey_fields.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault::dedup {
namespace {

constexpr std::size_t kMaxLabelBytes = 31;
// Limit on custom details after a merge. plan lets a kept item that is already above it pass, as
// long as the merge adds no detail.
constexpr std::size_t kMaxDetails = 10;

std::unexpected<MergeRefusal> refuse(MergeRefusal r) { return std::unexpected(r); }

std::string lower(std::string_view text) { return text::to_lower(text); }

// Trims after cutting, so a cut that falls just behind a word leaves no trailing space in the
// label.
std::string cut_label(std::string_view text, std::size_t limit) {
  return std::string(text::trim_end_white_space(text::cut_to(text, limit)));
}

Field field_named(std::string name, const Field& from, bool secret) {
  return Field{std::move(name), from.value.clone(), secret};
}

// Fields are copied one at a time through clone; the empty braces hold the place of the field list
// that the loop fills.
ItemDraft clone_draft(const ItemDraft& d) {
  ItemDraft out{d.title, d.notes, d.tags, {}, d.kind};
  for (const Field& f : d.fields) out.fields.push_back(f.clone());
  return out;
}

// True when the detail label, lower-cased, is the candidate or the candidate, a space and
// digits: that previous value is already kept.
bool previous_label_matches(std::string_view label, std::string_view candidate) {
  if (label == candidate) return true;
  // The minimum of two extra bytes demands a space and at least one digit. Without it, a label
  // ending in the space would pass, because all_of is true for an empty range. For "previous
  // password", the label "previous password 2" matches and "previous password old" does not.
  if (!label.starts_with(candidate) || label.size() < candidate.size() + 2 || label[candidate.size()] != ' ') return false;
  const std::string_view digits = label.substr(candidate.size() + 1);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Folds one field of a merged item into the list and leaves the values already there unchanged.
// The cases run from special to general: websites, a field that exists under the same name, a
// second main field on a Custom item, and last a plain append. Returning success without adding
// anything means the value is already present.
Expected<void, MergeRefusal> merge_field(std::vector<Field>& list, const Field& f, CredentialKind kept_kind) {
  if (is_website(f)) {
    const std::string key = website_key(f.value.view());
    if (std::any_of(list.begin(), list.end(), [&](const Field& g) { return is_website(g) && website_key(g.value.view()) == key; })) {
      return {};
    }
    // The site is new but its field name is taken, so it becomes a custom detail labelled
    // "Website", or "Website 2" and so on when that label is in use.
    if (find_same(list, f.name)) {
      auto label = unique_label(list, "Website");
      if (!label) return refuse(MergeRefusal::TooManyFields);
      list.push_back(field_named(import::detail_field_name(*label), f, false));
      return {};
    }
    list.push_back(f.clone());
    return {};
  }
  if (const auto same = find_same(list, f.name)) {
    if (list[*same].value.view() == f.value.view()) return {};
    // The differing value is kept beside the current one as a detail. A detail's own label is used
    // as written and a standard label is lower-cased, so "password" leads to "Previous password"
    // and a detail "PIN" to "Previous PIN".
    const auto own = label_of(f.name);
    const std::string base = own ? *own : lower(field_label(f.name));
    const std::string candidate = cut_label("Previous " + base, kMaxLabelBytes);
    const std::string wanted = lower(candidate);
    // Looks for the same value, equally secret, under such a label, with or without a number. This
    // keeps two merged items that share an old password from adding it twice.
    for (const Field& g : list) {
      if (g.secret != f.secret || g.value.view() != f.value.view()) continue;
      if (const auto l = label_of(g.name); l && previous_label_matches(lower(*l), wanted)) return {};
    }
    auto label = unique_label(list, candidate);
    if (!label) return refuse(MergeRefusal::TooManyFields);
    list.push_back(field_named(import::detail_field_name(*label), f, f.secret));
    return {};
  }
  // A Custom item takes over no second main field from a merge: when the list already has one, the
  // incoming field turns into a detail named after it.
  if (kept_kind == CredentialKind::Custom && is_main(f.name)) {
    if (std::any_of(list.begin(), list.end(), [](const Field& g) { return is_main(g.name); })) {
      auto label = unique_label(list, field_label(f.name));
      if (!label) return refuse(MergeRefusal::TooManyFields);
      list.push_back(field_named(import::detail_field_name(*label), f, f.secret));
      return {};
    }
  }
  list.push_back(f.clone());
  return {};
}

// Lets select tell an id that does not exist (NotFound) from an existing item that is not a
// duplicate of the kept one (InvalidInput).
Result<std::int64_t> count_of(sql::Connection& conn, std::int64_t id) {
  auto st = conn.prepare("SELECT count(*) FROM item WHERE id = ?1");
  if (!st) return storage();
  st->bind(1, id);
  auto row = st->step();
  if (!row || !*row) return storage();
  return st->column_int(0);
}

// The useful result is `chosen`, which is written only on success. The returned Plan is empty and
// merely signals that the selection worked; callers run plan themselves.
Result<Plan> plan_for(Vault& vault, std::int64_t kept_id, std::span<const std::int64_t> merged_ids, Selection& chosen) {
  auto conn = vault.connection();
  if (!conn) return std::unexpected(conn.error());
  auto sets = duplicate_sets(vault);
  if (!sets) return std::unexpected(sets.error());
  auto selection = select(**conn, std::move(*sets), kept_id, merged_ids);
  if (!selection) return std::unexpected(selection.error());
  chosen = std::move(*selection);
  return Plan{};
}

}  // namespace

// The texts are literals, so the returned view stays valid for the life of the program. A value
// outside the enum gives an empty view.
std::string_view refusal_text(MergeRefusal refusal) {
  switch (refusal) {
    case MergeRefusal::DifferentPasskeys: return "Two different passkeys";
    case MergeRefusal::KeepPasskeyItem: return "Keep the item with the passkey";
    case MergeRefusal::PasskeyElsewhere: return "The passkey is on another item";
    case MergeRefusal::UsedByAgents: return "Used by agents";
    case MergeRefusal::TooManyFields: return "Too many fields";
  }
  return {};
}

std::string website_key(std::string_view value) {
  std::string key = lower(text::trim_white_space(value));
  std::string_view v = key;
  if (v.starts_with("https://")) v.remove_prefix(8);
  else if (v.starts_with("http://")) v.remove_prefix(7);
  if (v.starts_with("www.")) v.remove_prefix(4);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

// Tries the standard names first, then a custom detail's own label, and falls back to the raw
// field name, so a non-empty name gives a non-empty label.
std::string field_label(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"host", "Host"},           {"token", "Token"},       {"website", "Website"},
      {"service", "Service"},     {"project", "Project"},   {"password", "Password"},
      {"username", "Username"},   {"database", "Database"}, {"passphrase", "Key passphrase"},
      {"public_key", "Public key"}, {"private_key", "Private key"},
  };
  for (const auto& [n, label] : kLabels) {
    if (n == name) return std::string(label);
  }
  if (auto label = label_of(name)) return *label;
  return std::string(name);
}

// Plain fields match by exact name. Details also match by label regardless of case, so a detail
// "PIN" finds an existing "pin". The first match in list order is returned.
std::optional<std::size_t> find_same(const std::vector<Field>& fields, std::string_view name) {
  const auto own = label_of(name);
  const std::string wanted = own ? lower(*own) : std::string();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return i;
    if (own) {
      if (const auto l = label_of(fields[i].name); l && lower(*l) == wanted) return i;
    }
  }
  return std::nullopt;
}

// A main field is one that is neither a custom detail nor in this list of standard names.
bool is_main(std::string_view name) {
  static constexpr std::string_view kKnown[] = {"host", "token", "service", "project", "password", "username",
                                                "database", "passphrase", "public_key", "private_key"};
  if (label_of(name)) return false;
  return std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown);
}

// Only custom details are compared, so a plain field does not block a detail from having the same
// label.
bool label_taken(const std::vector<Field>& fields, std::string_view label) {
  const std::string wanted = lower(label);
  return std::any_of(fields.begin(), fields.end(), [&](const Field& f) {
    const auto l = label_of(f.name);
    return l && lower(*l) == wanted;
  });
}

// Returns the base label if it is free, else the first free one numbered from 2 to 65. It fails
// when the base is empty after trimming or when these numbers are used up, which merge_field
// reports as TooManyFields.
Result<std::string> unique_label(const std::vector<Field>& fields, std::string_view base) {
  const std::string label = cut_label(base, kMaxLabelBytes);
  if (label.empty()) return fail(VaultErrorKind::InvalidInput);
  if (!label_taken(fields, label)) return label;
  for (int n = 2; n <= 65; ++n) {
    const std::string suffix = fmt::format(" {}", n);
    // The base is shortened to make room for the number, so the result stays within 31 bytes: " 2"
    // leaves 29 bytes for the base and " 10" leaves 28.
    const std::string candidate = cut_label(base, kMaxLabelBytes - suffix.size()) + suffix;
    if (!label_taken(fields, candidate)) return candidate;
  }
  return fail(VaultErrorKind::InvalidInput);
}

// Takes the sets by value because the chosen members are moved out of them. Bad or repeated ids
// are rejected first, then unknown ones, and last those that do not share a set with the kept
// item.
Result<Selection> select(sql::Connection& conn, std::vector<DuplicateSet> sets, std::int64_t kept_id,
                         std::span<const std::int64_t> merged_ids) {
  if (merged_ids.empty() || kept_id < 1) return fail(VaultErrorKind::InvalidInput);
  auto kept_count = count_of(conn, kept_id);
  if (!kept_count) return std::unexpected(kept_count.error());
  if (*kept_count == 0) return fail(VaultErrorKind::NotFound);
  // Starting with the kept id means that one check rejects both a repeated merged id and an
  // attempt to merge the kept item into itself.
  std::set<std::int64_t> seen{kept_id};
  for (std::int64_t id : merged_ids) {
    if (id < 1 || !seen.insert(id).second) return fail(VaultErrorKind::InvalidInput);
    auto n = count_of(conn, id);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail(VaultErrorKind::NotFound);
  }
  auto holds = [](const DuplicateSet& set, std::int64_t id) {
    return std::any_of(set.begin(), set.end(), [&](const Member& m) { return m.item.id == id; });
  };
  const auto set = std::find_if(sets.begin(), sets.end(), [&](const DuplicateSet& s) { return holds(s, kept_id); });
  if (set == sets.end()) return fail(VaultErrorKind::InvalidInput);
  for (std::int64_t id : merged_ids) {
    if (!holds(*set, id)) return fail(VaultErrorKind::InvalidInput);
  }
  // Moving out is possible because the ids were checked to be distinct, so no member is taken
  // twice. A moved-from member still has its integer id, so later searches through the set keep
  // working.
  auto take = [&](std::int64_t id) {
    auto it = std::find_if(set->begin(), set->end(), [&](const Member& m) { return m.item.id == id; });
    return std::move(*it);
  };
  Selection out{take(kept_id), {}};
  // The order of merged_ids is preserved; merge_duplicates pairs these members with the requested
  // revisions by index.
  for (std::int64_t id : merged_ids) out.merged.push_back(take(id));
  return out;
}

// Works only on the loaded members and changes none of them. The order of the checks decides which
// refusal the owner sees when several apply: passkeys, then agent use, then size limits. The
// environment binding is checked in two steps, because the second needs the merged field list.
Expected<Plan, MergeRefusal> plan(const Member& kept, std::span<const Member* const> merged) {
  // Passkeys: every one among the items must be the same, held by the kept item in the list.
  std::vector<const Member*> with_passkey;
  if (kept.item.has_passkey) with_passkey.push_back(&kept);
  for (const Member* m : merged) {
    if (m->item.has_passkey) with_passkey.push_back(m);
  }
  if (!with_passkey.empty()) {
    const auto& first = with_passkey.front()->passkey;
    for (const Member* m : with_passkey) {
      // An item whose passkey fields form no usable passkey has an empty `passkey` and is refused
      // here too, even when it is the only one with such fields.
      if (!first || !m->passkey || *m->passkey != *first) return refuse(MergeRefusal::DifferentPasskeys);
    }
    // Reached when the passkeys agree but the vault lists another item for them. If that item is
    // in this merge, the owner can keep it instead; otherwise no choice among these items helps.
    if (!kept.listed_passkey) {
      const bool elsewhere = std::any_of(with_passkey.begin(), with_passkey.end(), [](const Member* m) { return m->listed_passkey; });
      return refuse(elsewhere ? MergeRefusal::KeepPasskeyItem : MergeRefusal::PasskeyElsewhere);
    }
  }
  // Agent use that cannot be joined.
  for (const Member* m : merged) {
    if (m->use.has_grants) return refuse(MergeRefusal::UsedByAgents);
  }
  for (const Member* m : merged) {
    if (!m->use.declaration) continue;
    // A merged item's declaration must equal the kept item's. One that the kept item lacks is
    // refused, not copied over; a declaration on the kept item alone is fine.
    if (!kept.use.declaration || *kept.use.declaration != *m->use.declaration) return refuse(MergeRefusal::UsedByAgents);
  }
  const Member* binding_source = nullptr;
  for (const Member* m : merged) {
    if (!m->use.env_binding) continue;
    // At most one binding may exist among the items, since only one can end up on the kept item. A
    // binding that the kept item already has stays where it is.
    if (binding_source != nullptr || kept.use.env_binding) return refuse(MergeRefusal::UsedByAgents);
    binding_source = m;
  }

  std::vector<Field> list;
  for (const Field& f : kept.item.fields) list.push_back(f.clone());
  const auto detail_count = [&] {
    return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [](const Field& f) { return label_of(f.name).has_value(); }));
  };
  const std::size_t kept_count = detail_count();
  for (const Member* m : merged) {
    for (const Field& f : m->item.fields) {
      if (auto ok = merge_field(list, f, kept.item.kind); !ok) return std::unexpected(ok.error());
    }
  }
  // With 12 details on the kept item, a merge that adds none passes although 12 is above 10, while
  // one that brings the count to 13 is refused.
  if (const std::size_t n = detail_count(); n > kMaxDetails && n > kept_count) return refuse(MergeRefusal::TooManyFields);

  Plan out;
  if (binding_source != nullptr) {
    const auto& [env_name, bound_field] = *binding_source->use.env_binding;
    // Moving the binding must not change what the variable delivers. The kept item therefore needs
    // the bound field as its process field, and the lines below require a secret field of that
    // name with the same value on both sides. A kept item with grants is refused as well.
    if (kept.use.has_grants || !kept.use.process_field || *kept.use.process_field != bound_field) {
      return refuse(MergeRefusal::UsedByAgents);
    }
    auto secret_value = [&](const std::vector<Field>& fields) -> const Field* {
      const auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.secret && f.name == bound_field; });
      return it == fields.end() ? nullptr : &*it;
    };
    const Field* theirs = secret_value(binding_source->item.fields);
    // Searches the merged list, not the kept item's own fields, so a field that has just been
    // taken over from the source counts.
    const Field* ours = secret_value(list);
    if (theirs == nullptr || ours == nullptr || theirs->value.view() != ours->value.view()) {
      return refuse(MergeRefusal::UsedByAgents);
    }
    out.binding_move.emplace(binding_source->item.id, env_name);
  }

  std::string notes = kept.item.notes;
  // Notes are compared as whole trimmed texts, so each distinct one is added once. Kept notes "A"
  // with merged notes "A ", "B" and "B" become "A", a blank line and "B". If nothing is added, the
  // kept notes stay exactly as they were.
  std::vector<std::string> remembered{std::string(text::trim_white_space(kept.item.notes))};
  for (const Member* m : merged) {
    const std::string_view add = text::trim_white_space(m->item.notes);
    if (add.empty() || std::find(remembered.begin(), remembered.end(), add) != remembered.end()) continue;
    if (!text::trim_white_space(notes).empty()) {
      notes = std::string(text::trim_end_white_space(notes)) + "\n\n" + std::string(add);
    } else {
      notes = std::string(add);
    }
    remembered.emplace_back(add);
  }
  // Notes that are too long, too many tags and a draft that fails validation have no refusal of
  // their own; they share TooManyFields.
  if (notes.size() > kNotesMaxBytes) return refuse(MergeRefusal::TooManyFields);

  std::vector<std::string> tags = kept.item.tags;
  for (const Member* m : merged) {
    for (const std::string& t : m->item.tags) {
      if (std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(t);
    }
  }
  if (tags.size() > kMaxTags) return refuse(MergeRefusal::TooManyFields);

  ItemDraft draft{kept.item.title, std::move(notes), std::move(tags), std::move(list), kept.item.kind};
  const bool passkey_valid = kept.item.kind == CredentialKind::Login && kept.passkey_valid;
  // The passkey fields are passed separately because Item leaves them out of `fields`, and
  // validation needs to see them.
  auto validated = validate_draft_with(std::move(draft), kept.passkey_fields, passkey_valid);
  if (!validated) return refuse(MergeRefusal::TooManyFields);
  out.draft = std::move(*validated);
  // The stricter setting wins: if any merged item always asks, the kept one will too. The flag
  // stays false when the kept item already does, so no needless write follows.
  out.set_always_ask = !kept.use.always_ask &&
                       std::any_of(merged.begin(), merged.end(), [](const Member* m) { return m->use.always_ask; });
  return out;
}

// The caller passes the revisions the owner saw. Any difference ends in Conflict, and a refusal
// from plan is reduced to InvalidInput; merge_refusal gives the reason.
Result<MergeOutcome> merge_duplicates(Vault& vault, std::int64_t kept_id, std::uint64_t kept_revision,
                                      std::span<const std::pair<std::int64_t, std::uint64_t>> merged) {
  if (vault.is_locked()) return fail(VaultErrorKind::Locked);
  std::vector<std::int64_t> ids;
  for (const auto& [id, revision] : merged) ids.push_back(id);
  Selection chosen;
  if (auto found = plan_for(vault, kept_id, ids, chosen); !found) return std::unexpected(found.error());
  if (static_cast<std::uint64_t>(chosen.kept.item.revision) != kept_revision) return fail(VaultErrorKind::Conflict);
  for (std::size_t i = 0; i < merged.size(); ++i) {
    if (static_cast<std::uint64_t>(chosen.merged[i].item.revision) != merged[i].second) return fail(VaultErrorKind::Conflict);
  }
  std::vector<const Member*> merged_members;
  for (const Member& m : chosen.merged) merged_members.push_back(&m);
  auto planned = plan(chosen.kept, merged_members);
  if (!planned) return fail(VaultErrorKind::InvalidInput);
  constexpr auto kMaxRevision = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (kept_revision > kMaxRevision ||
      std::any_of(merged.begin(), merged.end(), [](const auto& m) { return m.second > kMaxRevision; })) {
    return fail(VaultErrorKind::InvalidInput);
  }

  auto conn_result = vault.connection();
  if (!conn_result) return std::unexpected(conn_result.error());
  sql::Connection& conn = **conn_result;
  // From here to the commit all reads and writes belong to one transaction, and the early returns
  // leave without committing.
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return storage();
  // The plan was made without a transaction: every item must still be as the owner saw it.
  auto current = current_revision(conn, kept_id);
  if (!current) return std::unexpected(current.error());
  if (static_cast<std::uint64_t>(*current) != kept_revision) return fail(VaultErrorKind::Conflict);
  for (const auto& [id, revision] : merged) {
    auto rev = current_revision(conn, id);
    if (!rev) return std::unexpected(rev.error());
    if (static_cast<std::uint64_t>(*rev) != revision) return fail(VaultErrorKind::Conflict);
  }
  // Must be read before the DELETE on item_field below, which removes every field row of the kept
  // item. They are written back after the draft's fields, and the draft is validated again against
  // this fresh copy.
  auto stored = passkey::stored_fields(conn, kept_id);
  if (!stored) return std::unexpected(stored.error());
  const bool passkey_valid = planned->draft.kind == CredentialKind::Login && passkey::is_valid_passkey(*stored);
  auto validated = validate_draft_with(clone_draft(planned->draft), *stored, passkey_valid);
  if (!validated) return std::unexpected(validated.error());
  const auto kept_rev = static_cast<std::int64_t>(kept_revision);
  // The new revision is this one plus 1, which would overflow at the maximum.
  if (kept_rev == std::numeric_limits<std::int64_t>::max()) return storage();
  // Runs before the first write, while the database still holds the old content that the draft is
  // to be compared with.
  auto changes = edit_changes(conn, kept_id, *validated);
  if (!changes) return std::unexpected(changes.error());

  // Binds the arguments to ?1, ?2 and so on in the order given; the comma fold evaluates from left
  // to right, so the index and the argument stay in step.
  auto run = [&](std::string_view sql, auto&&... binds) -> Status {
    auto st = conn.prepare(sql);
    if (!st) return storage();
    int i = 0;
    (st->bind(++i, binds), ...);
    if (!st->run()) return storage();
    return {};
  };
  // Raising the revision makes a later request that still carries the old one end in Conflict.
  if (auto ok = run("UPDATE item SET title = ?1, notes = ?2, revision = ?3 WHERE id = ?4", std::string_view(validated->title),
                    std::string_view(validated->notes), kept_rev + 1, kept_id);
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = run("DELETE FROM item_tag WHERE item_id = ?1", kept_id); !ok) return std::unexpected(ok.error());
  if (auto ok = run("DELETE FROM item_field WHERE item_id = ?1", kept_id); !ok) return std::unexpected(ok.error());
  if (auto ok = insert_tags_and_fields(conn, kept_id, *validated); !ok) return std::unexpected(ok.error());
  // The number of draft fields is passed as the starting position, so that with four of them the
  // passkey fields follow from position 4.
  if (auto ok = insert_fields(conn, kept_id, static_cast<std::int64_t>(validated->fields.size()), *stored); !ok) {
    return std::unexpected(ok.error());
  }
  if (planned->binding_move) {
    const auto& [source, env_name] = *planned->binding_move;
    if (auto ok = run("UPDATE env_binding SET item_id = ?1 WHERE item_id = ?2", kept_id, source); !ok) {
      return std::unexpected(ok.error());
    }
    // Both items get a history entry, one for gaining the variable and one for losing it. An empty
    // variable name is recorded as "Automatic".
    if (auto ok = history::record(conn, kept_id, ItemEventKind::Variable, env_name.empty() ? "Automatic" : env_name); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = history::record(conn, source, ItemEventKind::VariableRemoved, ""); !ok) return std::unexpected(ok.error());
  }
  if (planned->set_always_ask) {
    // The upsert covers both an item without a policy row and one whose row has the flag off.
    if (auto ok = run("INSERT INTO item_policy (item_id, always_ask) VALUES (?1, 1) "
                      "ON CONFLICT (item_id) DO UPDATE SET always_ask = 1",
                      kept_id);
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  const std::int64_t now = now_unix();
  for (const auto& [id, revision] : merged) {
    // Only the 'never' and 'always_ask' exceptions are carried over; other kinds stay with the
    // merged item. On a conflict, OR IGNORE leaves the row that is already there.
    if (auto ok = run("INSERT OR IGNORE INTO agent_exception (agent_id, item_id, kind, created_at) "
                      "SELECT agent_id, ?1, kind, created_at FROM agent_exception "
                      "WHERE item_id = ?2 AND kind IN ('never', 'always_ask')",
                      kept_id, id);
        !ok) {
      return std::unexpected(ok.error());
    }
    // Merged items are archived, not deleted, and their own fields, notes and tags are left as
    // they were.
    if (auto ok = run("INSERT OR IGNORE INTO item_archive (item_id, archived_at) VALUES (?1, ?2)", id, now); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = history::record(conn, id, ItemEventKind::Archived, "merged"); !ok) return std::unexpected(ok.error());
  }
  // merged_count reads this text back, so the prefix and the comma have to match what it expects.
  // Two merged items give "merged:2", followed by a comma and the edit changes if there are any.
  std::string detail = fmt::format("merged:{}", merged.size());
  if (!changes->empty()) detail += "," + EditChange::detail(*changes);
  if (auto ok = history::record(conn, kept_id, ItemEventKind::Edited, detail); !ok) return std::unexpected(ok.error());
  if (!tx->commit()) return storage();
  return MergeOutcome{ids, kept_id, kept_rev + 1};
}

// The outer error means the question could not be answered, for example because the vault is
// locked or the ids are not duplicates. An empty optional means that plan accepts the merge.
// Nothing is written.
Result<std::optional<MergeRefusal>> merge_refusal(Vault& vault, std::int64_t kept_id, std::span<const std::int64_t> merged_ids) {
  if (vault.is_locked()) return fail(VaultErrorKind::Locked);
  Selection chosen;
  if (auto found = plan_for(vault, kept_id, merged_ids, chosen); !found) return std::unexpected(found.error());
  std::vector<const Member*> merged;
  for (const Member& m : chosen.merged) merged.push_back(&m);
  auto planned = plan(chosen.kept, merged);
  std::optional<MergeRefusal> refusal;
  if (!planned) refusal = planned.error();
  return refusal;
}

// Searches the comma-separated pieces of a history detail for the first valid count. "merged:3"
// and "merged:+3" both give 3 wherever the piece stands, while "merged:" and "merged:3x" are
// passed over.
std::optional<std::uint64_t> merged_count(std::string_view detail) {
  constexpr std::string_view kPrefix = "merged:";
  for (std::size_t start = 0;;) {
    const std::size_t comma = detail.find(',', start);
    std::string_view piece = detail.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (piece.starts_with(kPrefix)) {
      piece.remove_prefix(kPrefix.size());
      if (piece.starts_with('+')) piece.remove_prefix(1);
      std::uint64_t n = 0;
      const bool digits = !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits) {
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        // A number too large for 64 bits sets `ec`, so the search goes on with the next piece
        // instead of returning a wrong count.
        if (ec == std::errc() && end == piece.data() + piece.size()) return n;
      }
    }
    if (comma == std::string_view::npos) return std::nullopt;
    start = comma + 1;
  }
}

// Seconds since 1970; a system clock set before that gives 0, not a negative time.
std::int64_t now_unix() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

}  // namespace tovrel::vault::dedup
