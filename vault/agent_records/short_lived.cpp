#include "vault/agent_records/short_lived.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "common/text.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agent_sql.hpp"
#include "vault/agent_records/bindings.hpp"
#include "vault/agent_records/lease_service_account_key.hpp"
#include "vault/items_store/history.hpp"
#include "vault/storage/write.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::short_lived {
namespace {

namespace sqlx = agents::detail;

struct NeededField {
  std::string_view name;
  bool secret;
  bool required;
};

constexpr std::array<NeededField, 2> kAwsFields{{{"access_key_id", false, true}, {"secret_access_key", true, true}}};
constexpr std::array<NeededField, 3> kGithubFields{
    {{"app_id", false, true}, {"installation_id", false, true}, {"private_key", true, true}}};
constexpr std::array<NeededField, 1> kGoogleFields{{{"key_json", true, true}}};
constexpr std::array<NeededField, 3> kOauthFields{
    {{"client_id", false, true}, {"client_secret", true, false}, {"refresh_token", true, true}}};

std::span<const NeededField> needed_fields(ShortLivedKind kind) {
  switch (kind) {
    case ShortLivedKind::AwsSts:
      return kAwsFields;
    case ShortLivedKind::GithubApp:
      return kGithubFields;
    case ShortLivedKind::GoogleServiceAccount:
      return kGoogleFields;
    case ShortLivedKind::OauthRefresh:
      return kOauthFields;
    default:
      return {};
  }
}

// The long-term and the temporary prefixes AWS gives access key ids.
constexpr std::string_view kLongTermKeyPrefix = "AKIA";
constexpr std::string_view kTemporaryKeyPrefix = "ASIA";

struct StaticBinding {
  std::string_view variable;
  std::string_view field;
  std::string_view temporary_variable;
};

std::optional<StaticBinding> static_binding_of(ShortLivedKind kind) {
  if (kind == ShortLivedKind::AwsSts)
    return StaticBinding{"AWS_SECRET_ACCESS_KEY", "secret_access_key", "AWS_ACCESS_KEY_ID"};
  if (kind == ShortLivedKind::GoogleServiceAccount) {
    return StaticBinding{"GOOGLE_API_KEY", "key_json", "CLOUDSDK_AUTH_ACCESS_TOKEN"};
  }
  return std::nullopt;
}

bool is_positive_u64(std::string_view text) {
  if (text.empty() || text.size() > 20) return false;
  if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= 1;
}

bool pem_block(std::string_view text, std::string_view label) {
  const std::string begin = fmt::format("-----BEGIN {}-----", label);
  const std::string end = fmt::format("-----END {}-----", label);
  return text.size() > begin.size() + end.size() && text.starts_with(begin) && text.ends_with(end);
}

}  // namespace

bool is_aws_access_key_id(std::string_view text) {
  if (text.size() != 20 || !text.starts_with(kLongTermKeyPrefix)) return false;
  return std::ranges::all_of(text.substr(4), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

bool is_aws_secret_access_key(std::string_view text) {
  return text.size() == 40 && std::ranges::all_of(text, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '+';
         });
}

bool is_private_key_pem(std::string_view text) {
  const std::string_view trimmed = tovrel::text::trim_white_space(text);
  return pem_block(trimmed, "RSA PRIVATE KEY") || pem_block(trimmed, "PRIVATE KEY");
}

std::optional<std::string> field_value_problem(ShortLivedKind kind, std::string_view field, std::string_view value) {
  switch (kind) {
    case ShortLivedKind::AwsSts:
      if (field == "access_key_id") {
        if (value.substr(0, 4) == kTemporaryKeyPrefix) {
          return "the field access_key_id is already a temporary key id (ASIA); use the IAM user's long-lived key.";
        }
        if (!is_aws_access_key_id(value)) {
          return "the field access_key_id is not an IAM user key (AKIA and 16 characters A-Z, 0-9).";
        }
        return std::nullopt;
      }
      if (field == "secret_access_key") {
        if (!is_aws_secret_access_key(value)) {
          return "the field secret_access_key is not 40 characters of A-Z, a-z, 0-9, / and +.";
        }
        return std::nullopt;
      }
      break;
    case ShortLivedKind::GithubApp:
      if (field == "private_key") {
        if (!is_private_key_pem(value)) return "the field private_key is not a PEM RSA PRIVATE KEY or PRIVATE KEY.";
        return std::nullopt;
      }
      if (field == "app_id" || field == "installation_id") {
        if (!is_positive_u64(value)) return fmt::format("the field {} is not a decimal number of at least 1.", field);
        return std::nullopt;
      }
      break;
    case ShortLivedKind::GoogleServiceAccount:
      if (field == "key_json") {
        auto key = lease::google::ServiceAccountKey::read(value);
        if (!key) return fmt::format("the field key_json is not a service-account key: {}", key.error());
        return std::nullopt;
      }
      break;
    case ShortLivedKind::OauthRefresh:
      if (field == "client_id" || field == "client_secret") {
        if (value.empty() || value.size() > 512) return fmt::format("the field {} is not 1 to 512 bytes.", field);
        return std::nullopt;
      }
      if (field == "refresh_token") {
        if (value.empty() || value.size() > 4096) return "the field refresh_token is not 1 to 4096 bytes.";
        return std::nullopt;
      }
      break;
    default:
      break;
  }
  return fmt::format("the field {} is not a field of the kind {}.", field, word(kind));
}

Status check_draft_fields(ShortLivedKind kind, std::span<const Field> fields) {
  if (is_reserved(kind)) return fail(VaultErrorKind::InvalidInput);
  for (const NeededField& need : needed_fields(kind)) {
    const auto first = std::ranges::find(fields, need.name, &Field::name);
    if (first == fields.end()) {
      if (need.required) return fail(VaultErrorKind::InvalidInput);
      continue;
    }
    if (std::ranges::find(std::next(first), fields.end(), need.name, &Field::name) != fields.end()) {
      return fail(VaultErrorKind::InvalidInput);
    }
    if (first->secret != need.secret) return fail(VaultErrorKind::InvalidInput);
    if (field_value_problem(kind, need.name, first->value.view())) return fail(VaultErrorKind::InvalidInput);
  }
  return {};
}

Result<ShortLived> short_lived_from_row(std::int64_t item_id, std::string_view kind, std::string settings,
                                        std::int64_t enabled, std::int64_t created_at, std::int64_t updated_at) {
  const auto parsed = parse_kind(kind);
  if (item_id < 1 || !parsed || created_at < 0 || updated_at < 0) return fail(VaultErrorKind::Storage);
  return ShortLived{item_id, *parsed, std::move(settings), enabled == 1, created_at, updated_at};
}

Status static_binding(sql::Connection& conn, std::int64_t item_id, ShortLivedKind kind) {
  const auto target = static_binding_of(kind);
  if (!target) return {};
  auto current = sqlx::prepare(conn, "SELECT env_name FROM env_binding WHERE item_id = ?1");
  if (!current) return std::unexpected(current.error());
  current->bind(1, item_id);
  auto row = sqlx::step(*current);
  if (!row) return std::unexpected(row.error());
  if (*row && current->column_text(0) != target->temporary_variable) return {};

  auto taken_row = agents::env_name_taken(conn, target->variable, item_id);
  if (!taken_row) return std::unexpected(taken_row.error());
  // An empty name is the item's default name; it must be bound as text, not as NULL.
  const std::string_view name = *taken_row ? std::string_view("") : target->variable;

  auto write = sqlx::prepare(conn,
                             "INSERT INTO env_binding (item_id, env_name, field, placeholder_hosts) "
                             "VALUES (?1, ?2, ?3, NULL) ON CONFLICT(item_id) DO UPDATE SET "
                             "env_name = excluded.env_name, field = excluded.field, placeholder_hosts = NULL");
  if (!write) return std::unexpected(write.error());
  write->bind(1, item_id).bind(2, name).bind(3, target->field);
  if (auto done = sqlx::run_changes(conn, *write); !done) return std::unexpected(done.error());
  return history::record(conn, item_id, ItemEventKind::Variable, name.empty() ? std::string_view("Automatic") : name);
}

Status owner_activity(sql::Connection& conn, std::int64_t at, std::int64_t item_id, std::string_view reason) {
  auto insert = sqlx::prepare(conn,
                              "INSERT INTO activity (at, agent_id, agent_name, item_id, operation, decision, reason) "
                              "VALUES (?1, NULL, 'Owner', ?2, 'change delivery', 'allow', ?3)");
  if (!insert) return std::unexpected(insert.error());
  insert->bind(1, at).bind(2, item_id).bind(3, reason);
  if (auto done = sqlx::run_changes(conn, *insert); !done) return std::unexpected(done.error());
  return agents::prune_activity(conn);
}

}  // namespace tovrel::vault::short_lived

#include "vault/agent_records/agent_token.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exec_rule.hpp"
#include "vault/agent_records/grants.hpp"
#include "vault/agent_records/short_lived_settings.hpp"
#include "vault/items_store/item_times.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

namespace sl = short_lived;

}  // namespace

Result<std::optional<sl::ShortLived>> Vault::short_lived(std::int64_t item_id) {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  if (item_id <= 0) return fail(VaultErrorKind::InvalidInput);
  auto stmt_row = agents::detail::first_row(
      **conn, "SELECT item_id, kind, settings, enabled, created_at, updated_at FROM short_lived WHERE item_id = ?1",
      item_id);
  if (!stmt_row) return std::unexpected(stmt_row.error());
  if (!*stmt_row) return std::nullopt;
  sql::Statement& stmt = **stmt_row;
  auto record = sl::short_lived_from_row(stmt.column_int(0), stmt.column_text(1), stmt.column_text(2),
                                         stmt.column_int(3), stmt.column_int(4), stmt.column_int(5));
  if (!record) return std::unexpected(record.error());
  return std::move(*record);
}

Status Vault::set_short_lived_enabled(std::int64_t item_id, bool enabled, std::int64_t now) {
  if (item_id <= 0) return fail(VaultErrorKind::InvalidInput);
  if (now < 0) return fail(VaultErrorKind::Storage);
  return store::write(connection(), [&](sql::Connection& conn) -> Status {
    auto read_row = agents::detail::first_row(conn, "SELECT kind FROM short_lived WHERE item_id = ?1", item_id);
    if (!read_row) return std::unexpected(read_row.error());
    if (!*read_row) return fail(VaultErrorKind::NotFound);
    sql::Statement& read = **read_row;
    const auto kind = sl::parse_kind(read.column_text(0));
    if (!kind) return fail(VaultErrorKind::Storage);

    auto update =
        agents::detail::prepare(conn, "UPDATE short_lived SET enabled = ?2, updated_at = ?3 WHERE item_id = ?1");
    if (!update) return std::unexpected(update.error());
    update->bind(1, item_id).bind(2, enabled).bind(3, now);
    if (auto done = agents::detail::run_changes(conn, *update); !done) return std::unexpected(done.error());
    if (!enabled) {
      if (auto s = sl::static_binding(conn, item_id, *kind); !s) return s;
    }
    const std::string reason =
        enabled ? fmt::format("Temporary credentials on ({}).", sl::label(*kind))
                : fmt::format("Temporary credentials off ({}): the item is a static key.", sl::label(*kind));
    if (auto s = sl::owner_activity(conn, now, item_id, reason); !s) return s;
    return {};
  });
}

}  // namespace tovrel::vault
