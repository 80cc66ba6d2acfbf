// The agent_items folder holds what agents add to the vault: their own items, value
// replacements, credential requests, corrections and their rates.
//
// Records that agents leave in the vault about credentials: requests for credentials the
// vault lacks, the origin of items that agents made, corrections of declarations, and
// the text rules they share. The Vault operations on them run under the vault slot's
// mutex like every store operation; the free functions here are pure and thread-safe
// unless they take a connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/secret.hpp"
#include "common/sqlite.hpp"
#include "vault/items_store/add.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::agent_items {

// ---- credential requests ----

inline constexpr std::size_t kMaxRequestName = 128;
inline constexpr std::size_t kMaxRequestPurpose = 500;
inline constexpr std::size_t kMaxWhereToGet = 500;

enum class CredentialRequestState { Open, Saved, Dismissed };

std::string_view state_text(CredentialRequestState state);

struct NewCredentialRequest {
  std::string agent_name;
  std::string project_key;
  std::string project_label;
  std::string name;
  std::string purpose;
  std::string where_to_get;
  std::optional<std::string> folder_uuid;
  std::int64_t agent_id = 0;

  // name, purpose and where_to_get through checked_line; other fields copied.
  Result<NewCredentialRequest> normalized() const;
};

struct CredentialRequest {
  std::int64_t id = 0;
  std::int64_t agent_id = 0;
  std::string agent_name;
  std::string project_key;
  std::string project_label;
  std::string name;
  std::string purpose;
  std::string where_to_get;
  std::optional<std::string> folder_uuid;
  std::int64_t created_at = 0;
  CredentialRequestState state = CredentialRequestState::Open;
  std::optional<std::int64_t> item_id;
  std::optional<std::int64_t> decided_at;
  // The registrable domain of where_to_get, computed on every read and never stored.
  std::optional<std::string> domain;

  // True when `asked` asks again for this request: same agent, same project key byte for
  // byte, and the same name key.
  bool same_as(const NewCredentialRequest& asked) const;
  // The origin of items the owner saves for this request (tool AskOwner).
  add::ItemOrigin origin() const;
};

// The clauses that callers may pass to Vault::query_credential_requests; never caller text.
enum class RequestClause {
  ById,       // "WHERE id = ?1"
  Open,       // "WHERE state = 'open'"
  ByAgent,    // "WHERE agent_id = ?1"
};

// The state change of settling, inside the caller's transaction: dismiss, or save with
// `item_id`, making `item_ids` visible to a restricted agent. Conflict when the request is
// no longer open.
Status settle_in(sql::Connection& conn, const CredentialRequest& request, bool dismiss, std::int64_t item_id,
                 const std::vector<std::int64_t>& item_ids);

// The interaction detail recorded when a request is settled.
std::string question_detail(const CredentialRequest& request);

// Controls become spaces, White_Space is trimmed at both ends; too long, or empty when
// empty is not allowed, is InvalidInput.
Result<std::string> checked_line(std::string_view text, std::size_t limit, bool allow_empty);

// Words split at White_Space, lower-cased (full Unicode) and joined by one space.
std::string request_name_key(std::string_view name);

// The registrable domain (public suffix plus one label) of the first token in `text` that
// names a host; a bare name needs one of a few common top-level domains to count.
std::optional<std::string> registrable_domain(std::string_view text);

// ---- agent-made items ----

inline constexpr std::size_t kMaxTitle = 128;
inline constexpr std::size_t kMaxNotes = 8192;
inline constexpr std::size_t kMaxDescribedHosts = 16;

// One item_origin row as read back.
struct AgentItem {
  add::ItemOrigin origin;
  std::int64_t item_id = 0;
  std::int64_t created_at = 0;
};

// What an agent may change on its own item; at least one part is given.
struct ItemDescription {
  std::optional<std::string> title;
  std::optional<std::string> notes;
  std::optional<std::string> env_name;
  std::optional<std::vector<std::string>> placeholder_hosts;
};

// The item_origin columns item_id, agent_id, agent_name, project_key, project_label, tool,
// created_at, in this order.
inline constexpr std::string_view kOriginColumns =
    "item_id, agent_id, agent_name, project_key, project_label, tool, created_at";
Result<AgentItem> origin_row(const sql::Statement& row);
// The origins of the items made for the agent at or after `since`, newest first.
Result<std::vector<AgentItem>> origins_since_in(sql::Connection& conn, std::int64_t agent_id, std::int64_t since);

// The tool of an existing item that the agent made itself (capture, generate or save);
// none for anything else, items saved by the owner for a request included.
Result<std::optional<add::OriginTool>> own_origin(sql::Connection& conn, std::int64_t agent_id, std::int64_t item_id);

// The process binding (or none) of an item that the agent made itself; NotFound for any
// other item, so that an agent learns nothing of items it did not make.
Result<std::optional<agents::EnvBinding>> own_item_binding(sql::Connection& conn, std::int64_t agent_id,
                                                          std::int64_t item_id);

// 1 to 16 placeholder hosts as "host" (port 443) or "host:port", first of duplicates kept.
Result<std::vector<std::string>> normal_hosts(const std::vector<std::string>& hosts);

// Whether `name` is bound by another item, is an automatic "TOVREL_ITEM_<digits>" name, or
// is the usual variable of a provider declared on another item.
Result<bool> env_name_taken(sql::Connection& conn, std::int64_t item_id, std::string_view name);

// `title`, or the first "title 2", "title 3", ... (within 128 bytes) that no other item
// uses in any letter case.
Result<std::string> free_title_for(sql::Connection& conn, std::int64_t item_id, std::string_view title);

// A replaced value is kept at most this long, and only until the new value's first use.
inline constexpr std::int64_t kPreviousValueSeconds = 604'800;

// Merges the declaration suggested for a new value into the item's declaration and
// sources, inside the caller's transaction.
Status redeclare_in(sql::Connection& conn, std::int64_t item_id, std::string_view value);

// ---- corrections ----

inline constexpr std::size_t kMaxProposed = 500;

enum class CorrectionKind { Environment, Project };
enum class CorrectionState { Open, Accepted, Ignored };

struct Correction {
  std::int64_t id = 0;
  std::int64_t item_id = 0;
  CorrectionKind kind = CorrectionKind::Environment;
  std::string proposed;
  nlohmann::json facts;
  std::int64_t created_at = 0;
  CorrectionState state = CorrectionState::Open;
  std::optional<std::int64_t> decided_at;
};

// The clauses that callers may pass to Vault::query_corrections.
enum class CorrectionClause {
  ById,  // "WHERE id = ?1"
  Open,  // "WHERE state = 'open'"
};

// ---- rate counters ----

inline constexpr std::int64_t kRateWindowSeconds = 3600;

// The start of the last hour; 0 before the epoch or in the first hour after it.
std::int64_t rate_window_start();
// The counts of the last hour, on the caller's connection (inside its transaction when
// the count and the write it guards must be one step).
Result<std::int64_t> items_since_in(sql::Connection& conn, std::int64_t agent_id, std::int64_t since);
Result<std::int64_t> updates_since_in(sql::Connection& conn, std::int64_t agent_id, std::int64_t since);
Result<std::int64_t> requests_since_in(sql::Connection& conn, std::int64_t agent_id, std::int64_t since);

}  // namespace tovrel::vault::agent_items
