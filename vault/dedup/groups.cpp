/*
 * Turns duplicate sets into plain values for display. duplicate_groups loads the sets and hands
 * each one to describe, which picks the item to suggest, compares the members and then runs plan
 * with every member in turn as the kept one. merge_duplicates relies on the same plan, so what is
 * reported here as mergeable follows the rules of the real merge.
 */
#include "vault/dedup/groups.hpp"

#include <algorithm>
#include <set>

#include "common/text.hpp"
#include "vault/dedup/merge.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault::dedup {

// The first member with a listed passkey wins outright. Otherwise the latest change decides, a
// missing time counts as 0, and a tie goes to the lower id: times 50, 80, 80 on ids 3, 7, 9 give
// 7. An empty span gives 0.
std::int64_t suggest_keep(std::span<const Member> members) {
  for (const Member& m : members) {
    if (m.listed_passkey) return m.item.id;
  }
  const bool any_used = std::any_of(members.begin(), members.end(), [](const Member& m) { return m.use.used_by_agents(); });
  const Member* best = nullptr;
  for (const Member& m : members) {
    // One member used by agents is enough to rule out the unused ones, even newer ones, since plan
    // refuses to merge away an item that has grants.
    if (any_used && !m.use.used_by_agents()) continue;
    const std::int64_t t = m.changed_at.value_or(0);
    if (best == nullptr || t > best->changed_at.value_or(0) ||
        (t == best->changed_at.value_or(0) && m.item.id < best->item.id)) {
      best = &m;
    }
  }
  return best == nullptr ? 0 : best->item.id;
}

void push_label(std::vector<std::string>& labels, std::string label) {
  if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
}

Differences differences(std::span<const Member> members) {
  Differences out;
  std::vector<std::string> names;
  for (const Member& m : members) {
    for (const Field& f : m.item.fields) {
      if (std::find(names.begin(), names.end(), f.name) == names.end()) names.push_back(f.name);
    }
  }
  auto value_of = [](const Member& m, std::string_view name) -> const Field* {
    const auto it = std::find_if(m.item.fields.begin(), m.item.fields.end(), [&](const Field& f) { return f.name == name; });
    return it == m.item.fields.end() ? nullptr : &*it;
  };
  for (const std::string& name : names) {
    // Comparing neighbours is enough: if two members differ anywhere in the set, some adjacent
    // pair between them differs too.
    for (std::size_t i = 1; i < members.size(); ++i) {
      const Field* a = value_of(members[i - 1], name);
      const Field* b = value_of(members[i], name);
      // A field present on one side only counts as a difference; the null test also guards the
      // dereference that follows it.
      if ((a == nullptr) != (b == nullptr) || (a != nullptr && a->value.view() != b->value.view())) {
        push_label(out.labels, field_label(name));
        out.identical = false;
        break;
      }
    }
  }
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (text::trim_white_space(members[i - 1].item.notes) != text::trim_white_space(members[i].item.notes)) {
      push_label(out.labels, "Notes");
      out.identical = false;
      break;
    }
  }
  for (std::size_t i = 1; i < members.size(); ++i) {
    const std::set<std::string> a(members[i - 1].item.tags.begin(), members[i - 1].item.tags.end());
    const std::set<std::string> b(members[i].item.tags.begin(), members[i].item.tags.end());
    if (a != b) {
      push_label(out.labels, "Tags");
      out.identical = false;
      break;
    }
  }
  for (std::size_t i = 1; i < members.size(); ++i) {
    // A different title gets a label but leaves `identical` true, unlike fields, notes and tags.
    if (members[i - 1].item.title != members[i].item.title) {
      push_label(out.labels, "Title");
      break;
    }
  }
  return out;
}

// The pointers refer into the caller's span, so they are usable only while its members stay in
// place.
std::vector<const Member*> rest(std::span<const Member> members, std::int64_t id) {
  std::vector<const Member*> out;
  for (const Member& m : members) {
    if (m.item.id != id) out.push_back(&m);
  }
  return out;
}

DuplicateGroup describe(std::span<const Member> members) {
  DuplicateGroup group;
  group.suggested = suggest_keep(members);
  Differences diff = differences(members);
  group.labels = std::move(diff.labels);
  group.identical = diff.identical;
  for (const Member& m : members) {
    if (plan(m, rest(members, m.item.id))) group.keepable.push_back(m.item.id);
  }
  const auto suggested = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.item.id == group.suggested; });
  if (suggested != members.end()) {
    if (auto planned = plan(*suggested, rest(members, group.suggested)); !planned) {
      group.refusal = std::string(refusal_text(planned.error()));
    }
  }
  group.mergeable = !group.refusal.has_value();
  for (const Member& m : members) {
    group.members.push_back(DuplicateMember{m.changed_at, m.item.title, m.item.id, m.item.revision, m.passkey.has_value(),
                                            m.item.kind});
  }
  return group;
}

Result<std::vector<DuplicateGroup>> duplicate_groups(Vault& vault) {
  if (vault.is_locked()) return fail(VaultErrorKind::Locked);
  auto sets = duplicate_sets(vault);
  if (!sets) return std::unexpected(sets.error());
  std::vector<DuplicateGroup> groups;
  groups.reserve(sets->size());
  for (const DuplicateSet& set : *sets) groups.push_back(describe(set));
  return groups;
}

}  // namespace tovrel::vault::dedup
