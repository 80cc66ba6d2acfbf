// The owner's grant on this computer also answers the agent's open scoped requests for the
// granted items: each gets a receipt "granted_on_mac". The receipts are built before the
// grant's transaction (the scoped records are read under the same hold of the vault) and
// stored inside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault {
class Vault;
}  // namespace tovrel::vault

namespace tovrel::vault::agents {

struct PendingReceipt {
  std::uint64_t request_id = 0;
  std::string receipt_json;
};

// Sweeps expired scoped requests, then builds a receipt for each open scoped request of
// the agent whose card names one of the items.
Result<std::vector<PendingReceipt>> scoped_grant_receipts(Vault& vault, std::int64_t agent_id,
                                                          const std::vector<std::uint64_t>& item_ids);
// The expiry sweep of scoped requests, run after an agent is restricted again.
Status expire_scoped_requests(Vault& vault);

// Stores the receipts with check method "fresh_local_grant"; inside the grant's transaction.
Status store_grant_receipts(sql::Connection& conn, const std::vector<PendingReceipt>& receipts);

}  // namespace tovrel::vault::agents
