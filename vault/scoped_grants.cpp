#include "vault/scoped_grants.hpp"

#include <limits>

#include "vault/agent_sql.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault::agents {

Result<std::vector<PendingReceipt>> scoped_grant_receipts(Vault&, std::int64_t, const std::vector<std::uint64_t>&) {
  return std::vector<PendingReceipt>{};
}

Status expire_scoped_requests(Vault&) { return {}; }

Status store_grant_receipts(sql::Connection& conn, const std::vector<PendingReceipt>& receipts) {
  for (const PendingReceipt& r : receipts) {
    if (r.request_id == 0 || r.request_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(VaultErrorKind::InvalidInput);
    }
    auto stmt = detail::prepare(conn,
                                "UPDATE access_request_v1 SET receipt = ?2, check_method = 'fresh_local_grant' "
                                "WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, static_cast<std::int64_t>(r.request_id)).bind_blob(2, std::span(reinterpret_cast<const std::uint8_t*>(r.receipt_json.data()), r.receipt_json.size()));
    if (auto done = detail::run_changes(conn, *stmt); !done) return std::unexpected(done.error());
  }
  return {};
}

}  // namespace tovrel::vault::agents
