/*
 * Reads and stamps cloud agents with prepared statements on the vault's own connection. A lookup
 * joins the agent row to its cloud_agent row and turns it into a summary only after the numbers
 * pass a range check. Any failing database step becomes the same storage error, so callers cannot
 * tell which step failed.
 */
#include "broker/run/cloud.hpp"

namespace tovrel::broker::run {

namespace {

Error read_failed() { return Error{"storage", "The broker cannot read the vault."}; }

}  // namespace

Result<std::optional<vault::agents::AgentSummary>> cloud_agent_summary(vault::Vault& vault, std::int64_t agent_id) {
  if (agent_id <= 0) return std::unexpected(Error{"invalid_input", "the input is invalid"});
  auto conn = vault.connection();
  if (!conn) return std::unexpected(read_failed());
  auto stmt = (*conn)->prepare(
      "SELECT a.id, a.name, a.created_at, a.token_issued_at, c.token_expires_at FROM agent a "
      "JOIN cloud_agent c ON c.agent_id = a.id WHERE a.id = ?1 AND a.kind = 'cloud' AND a.revoked_at IS NULL");
  if (!stmt) return std::unexpected(read_failed());
  stmt->bind(1, agent_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(read_failed());
  // A step without a row is an answer, not a failure: no such cloud agent, or one that is revoked.
  if (!*row) return std::optional<vault::agents::AgentSummary>();
  vault::agents::AgentSummary s;
  const auto id = stmt->column_int(0);
  const auto created = stmt->column_int(2);
  const auto issued = stmt->column_int(3);
  const auto expires = stmt->column_int(4);
  // The casts below go to unsigned types, where a stored -1 would become a huge time; such a row
  // counts as unreadable.
  if (id <= 0 || created < 0 || issued < 0 || expires < 0) return std::unexpected(read_failed());
  s.id = static_cast<std::uint64_t>(id);
  s.name = stmt->column_text(1);
  s.created_at = static_cast<std::uint64_t>(created);
  s.token_issued_at = static_cast<std::uint64_t>(issued);
  s.token_expires_at = static_cast<std::uint64_t>(expires);
  return std::optional(std::move(s));
}

// The update looks at neither kind nor revocation; that filter is in cloud_agent_summary.
Status touch_cloud_agent(vault::Vault& vault, std::int64_t agent_id, std::uint64_t at) {
  auto conn = vault.connection();
  if (!conn) return std::unexpected(read_failed());
  auto stmt = (*conn)->prepare("UPDATE cloud_agent SET last_used_at = ?2 WHERE agent_id = ?1");
  if (!stmt) return std::unexpected(read_failed());
  stmt->bind(1, agent_id).bind(2, static_cast<std::int64_t>(at));
  if (!stmt->run()) return std::unexpected(read_failed());
  return {};
}

}  // namespace tovrel::broker::run
