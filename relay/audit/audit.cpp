#include "relay/audit/audit.hpp"

#include "relay/store/store.hpp"

namespace tovrel_relay::server::audit {
namespace {

constexpr std::string_view kMask = "[secret]";

void mask_in(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size())) {
    text.replace(at, secret.size(), kMask);
  }
}

}  // namespace

void Audit::add_secret(std::string_view secret) { secrets_.emplace_back(secret); }

error::RelayResult<ids::AuditId> Audit::write_on(tovrel::sql::Connection& conn, std::uint64_t at,
                                                 std::string_view actor, std::string_view action,
                                                 std::optional<ids::RunId> run,
                                                 const tovrel::json::Json& detail) const {
  std::string text;
  try {
    text = detail.dump();
  } catch (const tovrel::json::Json::exception&) {
    return tovrel::fail("relay_error", "The audit detail cannot be written.");
  }
  for (const auto& secret : secrets_) mask_in(text, secret.view());
  auto stmt = conn.prepare("INSERT INTO audit (at, actor, action, run_id, detail) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!stmt) return std::unexpected(store::db(stmt.error()));
  stmt->bind(1, clamp_i64(at)).bind(2, actor).bind(3, action).bind(5, text);
  if (run) {
    stmt->bind(4, clamp_i64(run->value));
  } else {
    stmt->bind_null(4);
  }
  if (auto ok = stmt->run(); !ok) return std::unexpected(store::db(ok.error()));
  return ids::AuditId(unsigned_of(conn.last_insert_rowid()));
}

}  // namespace tovrel_relay::server::audit
