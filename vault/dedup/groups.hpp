// Duplicate groups for the owner's review: each duplicate set with the item suggested to
// keep, the items that could be kept, what differs between them, and whether the
// suggested merge is possible or why not. Plain values for the window; nothing is stored.
// Runs on the caller's thread under the vault's lock; reads through finding only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vault/dedup/finding.hpp"

namespace tovrel::vault::dedup {

// A member without field values.
struct DuplicateMember {
  std::optional<std::int64_t> changed_at;
  std::string title;
  std::int64_t id = 0;
  std::int64_t revision = 0;
  bool with_passkey = false;
  CredentialKind kind = CredentialKind::Custom;
  friend bool operator==(const DuplicateMember&, const DuplicateMember&) = default;
};

struct DuplicateGroup {
  std::vector<DuplicateMember> members;
  std::vector<std::string> labels;  // field labels, then "Notes", "Tags", "Title"
  std::vector<std::int64_t> keepable;
  std::int64_t suggested = 0;
  std::optional<std::string> refusal;
  bool mergeable = false;
  bool identical = true;
};

struct Differences {
  std::vector<std::string> labels;
  bool identical = true;
};

std::int64_t suggest_keep(std::span<const Member> members);
Differences differences(std::span<const Member> members);
void push_label(std::vector<std::string>& labels, std::string label);
std::vector<const Member*> rest(std::span<const Member> members, std::int64_t id);
DuplicateGroup describe(std::span<const Member> members);

// One group per duplicate set, in the order of the sets; "the vault is locked" while locked.
[[nodiscard]] Result<std::vector<DuplicateGroup>> duplicate_groups(Vault& vault);

}  // namespace tovrel::vault::dedup
