// Merging duplicates: the owner keeps one item of a duplicate set and merges others into
// it. `plan` works out what the kept item becomes (every value, note and tag it lacks,
// an environment binding that may move) or refuses with one of five reasons; the merge
// rechecks every revision inside its one BEGIN IMMEDIATE transaction, writes the kept
// item and archives the merged ones. Runs on the caller's thread under the vault's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault/dedup/finding.hpp"

namespace tovrel::vault::dedup {

enum class MergeRefusal : std::uint8_t {
  DifferentPasskeys = 0,
  KeepPasskeyItem = 1,
  PasskeyElsewhere = 2,
  UsedByAgents = 3,
  TooManyFields = 4,
};

// "Two different passkeys", "Keep the item with the passkey", ...
std::string_view refusal_text(MergeRefusal refusal);

struct Plan {
  ItemDraft draft;  // validated
  std::optional<std::pair<std::int64_t, std::string>> binding_move;  // (source id, env_name)
  bool set_always_ask = false;
};

struct MergeOutcome {
  std::vector<std::int64_t> merged;
  std::int64_t kept = 0;
  std::int64_t revision = 0;
  friend bool operator==(const MergeOutcome&, const MergeOutcome&) = default;
};

struct Selection {
  Member kept;
  std::vector<Member> merged;  // in the order of the request
};

// The kept and merged members, all of one duplicate set.
[[nodiscard]] Result<Selection> select(sql::Connection& conn, std::vector<DuplicateSet> sets, std::int64_t kept_id,
                                       std::span<const std::int64_t> merged_ids);
// What merging `merged` into `kept` writes, or why it may not be done. Reads nothing.
[[nodiscard]] Expected<Plan, MergeRefusal> plan(const Member& kept, std::span<const Member* const> merged);

// The revisions are those the owner saw; one that is no longer current refuses the merge.
[[nodiscard]] Result<MergeOutcome> merge_duplicates(Vault& vault, std::int64_t kept_id, std::uint64_t kept_revision,
                                                    std::span<const std::pair<std::int64_t, std::uint64_t>> merged);
// The refusal a merge would meet, or none when it would be allowed. Writes nothing.
[[nodiscard]] Result<std::optional<MergeRefusal>> merge_refusal(Vault& vault, std::int64_t kept_id,
                                                                std::span<const std::int64_t> merged_ids);

// The count of an "edited" detail written by a merge ("merged:3,title").
std::optional<std::uint64_t> merged_count(std::string_view detail);
std::int64_t now_unix();

// The field helpers of `plan`.
std::string website_key(std::string_view value);
std::string field_label(std::string_view name);
std::optional<std::size_t> find_same(const std::vector<Field>& fields, std::string_view name);
bool is_main(std::string_view name);
bool label_taken(const std::vector<Field>& fields, std::string_view label);
[[nodiscard]] Result<std::string> unique_label(const std::vector<Field>& fields, std::string_view base);

}  // namespace tovrel::vault::dedup
