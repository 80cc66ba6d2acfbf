#include "vault/agent_records/run_bindings.hpp"

#include <fmt/format.h>

#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_sql.hpp"
#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/agent_records/short_lived_settings.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace run_bindings {

std::string RunBindingError::message(std::uint64_t item_id) const {
  if (std::holds_alternative<ShortLivedEnabled>(kind)) {
    return fmt::format(
        "Item {} gives temporary credentials, and this version of Tovrel does not make them in runs yet. The run "
        "did not start; the long-lived key is not given instead. The owner can stop temporary credentials for the "
        "item in Tovrel.",
        item_id);
  }
  if (const auto* unusable = std::get_if<Unusable>(&kind)) {
    return fmt::format("Item {} cannot be used as it is: {}", item_id, unusable->reason);
  }
  return fmt::format("The broker cannot read the temporary credentials of item {}.", item_id);
}

}  // namespace run_bindings

namespace {

using run_bindings::RunBindingError;
namespace sqlx = agents::detail;
namespace sl = short_lived;

std::unexpected<RunBindingError> vault_failure(VaultError error) {
  return std::unexpected(RunBindingError{RunBindingError::VaultFailure{error}});
}

std::unexpected<RunBindingError> unusable(std::string_view reason) {
  return std::unexpected(RunBindingError{RunBindingError::Unusable{reason}});
}

struct LeaseRow {
  std::string kind;
  bool enabled;
};

Result<std::optional<LeaseRow>> lease_row(sql::Connection& conn, std::int64_t item_id) {
  auto stmt_row = sqlx::first_row(conn, "SELECT kind, enabled FROM short_lived WHERE item_id = ?1", item_id);
  if (!stmt_row) return std::unexpected(stmt_row.error());
  if (!*stmt_row) return std::nullopt;
  sql::Statement& stmt = **stmt_row;
  return LeaseRow{stmt.column_text(0), stmt.column_int(1) == 1};
}

Result<bool> has_value(sql::Connection& conn, std::int64_t item_id, std::string_view field) {
  return sqlx::exists(conn,
                      "SELECT 1 FROM item_field WHERE item_id = ?1 AND name = ?2 "
                      "AND length(CAST(value AS BLOB)) > 0 LIMIT 1",
                      item_id, field);
}

}  // namespace

// Reached by the node's cloud-agent runs, which are not built yet.
Result<bool> Vault::run_needs_lease(std::int64_t item_id) {
  if (item_id <= 0) return fail(VaultErrorKind::InvalidInput);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto row = lease_row(**conn, item_id);
  if (!row) return std::unexpected(row.error());
  return row->has_value() && (*row)->enabled;
}

std::expected<std::vector<agents::EnvBinding>, RunBindingError> Vault::run_extra_bindings(std::int64_t item_id) {
  if (item_id <= 0) return vault_failure(VaultError(VaultErrorKind::InvalidInput));
  auto conn = connection();
  if (!conn) return vault_failure(conn.error());
  auto row = lease_row(**conn, item_id);
  if (!row) return vault_failure(row.error());
  if (!*row) return std::vector<agents::EnvBinding>{};
  if ((*row)->enabled) return std::unexpected(RunBindingError{RunBindingError::ShortLivedEnabled{}});

  auto main = agents::process_binding_in(**conn, item_id);
  if (!main) return vault_failure(main.error());
  const auto bound_to = [&](std::string_view name) { return main->has_value() && (*main)->env_name == name; };

  // A kind word that does not parse asks for nothing extra, like the kinds without variables.
  switch (sl::parse_kind((*row)->kind).value_or(sl::ShortLivedKind::NeonRole)) {
    case sl::ShortLivedKind::AwsSts: {
      if (bound_to("AWS_ACCESS_KEY_ID")) return unusable(run_bindings::kAwsKeyIdTakesSecret);
      auto present = has_value(**conn, item_id, "access_key_id");
      if (!present) return vault_failure(present.error());
      if (!*present) return unusable(run_bindings::kAwsNoKeyId);
      return std::vector<agents::EnvBinding>{
          agents::EnvBinding{item_id, "AWS_ACCESS_KEY_ID", "access_key_id", agents::EnvDelivery::value()}};
    }
    case sl::ShortLivedKind::GoogleServiceAccount:
      if (bound_to("CLOUDSDK_AUTH_ACCESS_TOKEN")) return unusable(run_bindings::kGoogleTokenTakesKey);
      return std::vector<agents::EnvBinding>{};
    default:
      return std::vector<agents::EnvBinding>{};
  }
}

}  // namespace tovrel::vault
