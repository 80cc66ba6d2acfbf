// Which items an agent sees and how each stands for it: the `see_all` flag, the agent's
// per-item exceptions ("never", "always_ask", "only") and its grants. A view is a
// snapshot; build a new one for each check. Connection functions run inside the
// caller's hold of the vault (and transaction, for the writers).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::exceptions {

enum class ExceptionKind : std::uint8_t { Never = 0, AlwaysAsk = 1, Only = 2 };

std::string_view as_str(ExceptionKind kind);
std::optional<ExceptionKind> parse_exception_kind(std::string_view text);

struct AgentException {
  std::int64_t agent_id = 0;
  std::uint64_t item_id = 0;
  ExceptionKind kind = ExceptionKind::Never;
  std::uint64_t created_at = 0;
  friend bool operator==(const AgentException&, const AgentException&) = default;
};

enum class Standing : std::uint8_t { Normal = 0, AlwaysAsk = 1, Never = 2 };

struct AgentView {
  std::set<std::uint64_t> visible;
  std::set<std::uint64_t> never;
  std::set<std::uint64_t> always_ask;
  bool restricted = true;

  bool is_visible(std::uint64_t item_id) const;
  Standing standing(std::uint64_t item_id) const;
};

// The restriction marker: an "only" row for item 0, which keeps the agent restricted
// after its listed items are removed one by one.
inline constexpr std::uint64_t kMarkerItem = 0;
inline constexpr std::size_t kMaxNoteBytes = 500;

// The exception listings, both selecting agent_id, item_id, kind, created_at; ?1 is the
// agent id or the item id.
inline constexpr std::string_view kExceptionsByAgent =
    "SELECT agent_id, item_id, kind, created_at FROM agent_exception "
    "WHERE agent_id = ?1 AND item_id <> 0 ORDER BY item_id, kind";
inline constexpr std::string_view kExceptionsByItem =
    "SELECT agent_id, item_id, kind, created_at FROM agent_exception WHERE item_id = ?1 ORDER BY agent_id, kind";

// A missing or revoked agent gets the empty restricted view.
Result<AgentView> view_in(sql::Connection& conn, std::uint64_t agent_id);
Status restrict_in(sql::Connection& conn, std::int64_t agent_id);
Status unrestrict_in(sql::Connection& conn, std::int64_t agent_id);
// Lets the agent see every item (and lifts its restriction); inside the caller's transaction.
Status see_all_in(sql::Connection& conn, std::int64_t agent_id);

}  // namespace tovrel::vault::exceptions
