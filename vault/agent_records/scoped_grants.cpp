#include "vault/agent_records/scoped_grants.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "vault/access/access_once.hpp"
#include "vault/access/access_request_card.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_sql.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault::agents {

namespace {

// An unsigned decimal number with at most one leading "+", as older cards write item ids.
std::optional<std::uint64_t> card_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

access_request::Receipt granted_on_mac(const access_once::AccessRecord& record) {
  const access_request::Card& card = record.card;
  access_request::Receipt r;
  r.vault_id = card.vault_id;
  r.team_id = card.team_id;
  r.qid = card.qid;
  r.request_id = card.request_id;
  r.asker = card.asker.device;
  r.digest = record.digest;
  r.outcome = access_request::Outcome::GrantedOnMac;
  r.answered_by = card.asker.device;
  r.device_name = card.asker.name;
  r.device_kind = access_request::DeviceKind::Mac;
  r.kind = access_request::ReceiptChoice::GrantOnMac;
  r.at = access_once::now();
  r.expires_at = card.expires_at;
  return r;
}

}  // namespace

Result<std::vector<PendingReceipt>> scoped_grant_receipts(Vault& vault, std::int64_t agent_id,
                                                          const std::vector<std::uint64_t>& item_ids) {
  if (auto swept = vault.expire_scoped_access_requests(); !swept) return std::unexpected(swept.error());
  auto records = vault.query_scoped_access(std::nullopt);
  if (!records) return std::unexpected(records.error());
  const std::string agent = std::to_string(agent_id);
  std::vector<PendingReceipt> out;
  for (const access_once::AccessRecord& record : *records) {
    if (record.state != "open" || record.card.agent.id != agent) continue;
    const auto item = card_number(record.card.item.local_id);
    if (!item || std::ranges::find(item_ids, *item) == item_ids.end()) continue;
    out.push_back(PendingReceipt{record.id, access_request::write_receipt(granted_on_mac(record))});
  }
  return out;
}

Status expire_scoped_requests(Vault& vault) { return vault.expire_scoped_access_requests(); }

Status store_grant_receipts(sql::Connection& conn, const std::vector<PendingReceipt>& receipts) {
  for (const PendingReceipt& r : receipts) {
    if (r.request_id == 0 || r.request_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(VaultErrorKind::InvalidInput);
    }
    auto stmt = detail::prepare(conn,
                                "UPDATE access_request_v1 SET receipt = ?2, check_method = 'fresh_local_grant' "
                                "WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(r.receipt_json.data()),
                                              r.receipt_json.size());
    stmt->bind(1, static_cast<std::int64_t>(r.request_id)).bind_blob(2, bytes);
    if (auto done = detail::run_changes(conn, *stmt); !done) return std::unexpected(done.error());
  }
  return {};
}

}  // namespace tovrel::vault::agents
