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
};

// The clauses that callers may pass to Vault::query_credential_requests; never caller text.
enum class RequestClause {
  ById,       // "WHERE id = ?1"
  Open,       // "WHERE state = 'open'"
  ByAgent,    // "WHERE agent_id = ?1"
};

// Controls become spaces, White_Space is trimmed at both ends; too long, or empty when
// empty is not allowed, is InvalidInput.
Result<std::string> checked_line(std::string_view text, std::size_t limit, bool allow_empty);

// Words split at White_Space, lower-cased (full Unicode) and joined by one space.
std::string request_name_key(std::string_view name);

// The registrable domain (public suffix plus one label) of the first token in `text` that
// names a host; a bare name needs one of a few common top-level domains to count.
std::optional<std::string> registrable_domain(std::string_view text);

}  // namespace tovrel::vault::agent_items
