// Credentials that agents create and later use but never see: the checked context of one
// such request (`Caller`), the checks of its arguments, the generator of new values, and
// the storing of a value as the agent's item with the answer the agent receives, which
// never carries the value.
//
// Runs on broker connection threads. `begin` takes and releases the vault slot itself;
// `resume`, `deny`, `store`, `item_answer` and `own_and_usable` run with it held.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/wire.hpp"
#include "broker/decide/decide.hpp"
#include "broker/actions/protected_paths.hpp"
#include "common/json.hpp"
#include "common/secret.hpp"
#include "questions/approval_records/project.hpp"
#include "vault/items_store/add.hpp"
#include "vault/detect/detected.hpp"

namespace tovrel::broker::agent_items {

using agent::wire::WireResponse;

inline constexpr std::size_t kMaxNameBytes = 128;
inline constexpr std::size_t kMaxValueBytes = 65536;
inline constexpr std::int64_t kMaxChangesPerHour = 10;

struct Caller {
  vault::agents::AgentSummary agent;
  std::filesystem::path vault_path;
  Protected protected_paths;
  std::optional<project::Project> project;
  std::optional<std::string> folder;  // the uuid new items go into
  std::optional<std::filesystem::path> cwd;
  vault::Epoch vault_epoch{};

  // " in <project label>", or "" without a labelled project.
  std::string place() const;
};

// Authenticates the agent and checks the cwd and the target folder, under the vault slot.
std::expected<Caller, WireResponse> begin(const vault::SharedVaultSlot& slot, std::string_view token,
                                          std::string_view label, const std::optional<std::string>& cwd,
                                          const std::optional<std::string>& folder);
// With the slot held again: the same vault is open and the token still names the agent.
std::expected<vault::Vault*, WireResponse> resume(const vault::SharedVaultSlot& slot, const Caller& caller,
                                                  std::string_view token, std::string_view label);
// Records the refusal as a deny activity and gives it back.
WireResponse deny(vault::Vault& vault, const Caller& caller, std::optional<std::uint64_t> item_id,
                  std::string_view label, WireResponse failure);

std::expected<std::string, WireResponse> checked_name(std::string_view name);
// A random value of `length` characters of `alphabet`; none when the random source fails.
std::optional<SecretText> generate_value(std::uint32_t length, std::string_view alphabet);

// "stripe key" gives STRIPE_KEY; none when no acceptable variable name results.
std::optional<std::string> env_from_name(std::string_view name);
// The value as one detected credential, titled by `name` when one is given.
std::expected<vault::detect::Detected, WireResponse> detected(const SecretText& value,
                                                              const std::optional<std::string>& name);

// Adds the credential as the caller's item (or finds the one it made with the same value)
// and answers with the item, never the value.
WireResponse store(vault::Vault& vault, const Caller& caller, std::string_view label, vault::detect::Detected item,
                   vault::add::OriginTool how, bool owner_allowed);
json::Json item_answer(vault::Vault& vault, std::uint64_t item_id, bool created, std::string_view note);
WireResponse too_many_items();
// Nothing when the agent created the item and may still use it; else the refusal.
std::expected<void, WireResponse> own_and_usable(vault::Vault& vault, std::uint64_t agent_id, std::uint64_t item_id);
// The credentials the agent added and changed in the last hour; none when unreadable.
std::optional<std::int64_t> changes_in_last_hour(vault::Vault& vault, std::int64_t agent_id);

}  // namespace tovrel::broker::agent_items
