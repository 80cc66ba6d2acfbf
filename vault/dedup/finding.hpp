// Finding duplicate items in the open vault: two logins with a website host and a user
// name in common, or two items of another kind with the same secret values, both shared
// into the same shared vaults, are duplicates; sets are the connected groups of that
// relation, found with a union-find table in one pass. Finding only reads. It runs on the
// caller's thread while the caller holds the vault's lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault {
class Vault;
}

namespace tovrel::vault::dedup {

// One live item as finding reads it; passkey fields are not in `fields`.
struct Item {
  std::int64_t id = 0;
  std::string title;
  CredentialKind kind = CredentialKind::Custom;
  std::string notes;
  std::int64_t revision = 0;
  std::vector<std::string> tags;
  std::vector<Field> fields;
  std::string shares;  // each shared vault uuid and "\n", in ascending uuid order
  bool has_passkey = false;
};

struct Declaration {
  std::string project, environment, risk, scope, reversibility;
  friend bool operator==(const Declaration&, const Declaration&) = default;
};

// How agents use one item.
struct AgentUse {
  std::optional<std::pair<std::string, std::string>> env_binding;  // (env_name, field)
  std::optional<Declaration> declaration;
  std::optional<std::string> process_field;
  bool has_grants = false;
  bool always_ask = false;

  bool used_by_agents() const { return env_binding || declaration || has_grants; }
};

// A passkey's (relying-party id, credential id as stored, base64url text).
using PasskeyPair = std::pair<std::string, std::string>;

// One item of a duplicate set, with what the merge and the review need.
struct Member {
  Item item;
  std::optional<std::int64_t> changed_at;
  std::vector<Field> passkey_fields;
  bool passkey_valid = false;
  std::optional<PasskeyPair> passkey;
  bool listed_passkey = false;
  AgentUse use;
};

using DuplicateSet = std::vector<Member>;

// Live items (not archived, not held for a shared vault) in ascending id, from four bulk
// reads.
[[nodiscard]] Result<std::vector<Item>> load_items(sql::Connection& conn);
// The label of a custom detail's field name, and whether a plain field names a website.
std::optional<std::string> label_of(std::string_view name);
bool is_website(const Field& f);
// The bare lower-case website host of a value, without scheme, user, "www.", port or path.
std::optional<std::string> normalize_host(std::string_view value);
// SHA-256 over the kind and the sorted non-empty secret (name, value) pairs; none without
// such a pair. Kept in memory only.
std::optional<std::array<std::uint8_t, 32>> secret_digest(CredentialKind kind, const std::vector<Field>& fields);
// Joins the sets of a and b; the representative of a set is its smallest index.
void unite(std::vector<std::size_t>& parent, std::size_t a, std::size_t b);
std::size_t representative(std::vector<std::size_t>& parent, std::size_t a);
[[nodiscard]] Result<AgentUse> agent_use(sql::Connection& conn, std::int64_t item_id);

// The passkey details of a login: NotFound when its passkey fields form no passkey.
[[nodiscard]] Result<PasskeyPair> passkey_pair(sql::Connection& conn, std::int64_t item_id);
// The item that the vault lists for each passkey: the lowest id among live logins with a
// usable passkey, leaving out conflict copies whose credential another login claims.
[[nodiscard]] Result<std::vector<std::int64_t>> listed_passkey_holders(sql::Connection& conn);

// The duplicate sets ordered by smallest item id, members in ascending id; "the vault is
// locked" while locked.
[[nodiscard]] Result<std::vector<DuplicateSet>> duplicate_sets(Vault& vault);

}  // namespace tovrel::vault::dedup
