#include "vault/device_records/question_keys.hpp"

#include <algorithm>
#include <limits>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/random.hpp"
#include "vault/device_records/relay_device.hpp"
#include "vault/items_store/item_sql.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {

namespace questions {

namespace {

using detail::storage;

constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();

Result<QuestionKey> random_key() {
  std::array<std::uint8_t, kKeySize> bytes{};
  if (!fill_random(bytes)) return storage();
  QuestionKey key(bytes);
  wipe(bytes.data(), bytes.size());
  return key;
}

}  // namespace

QuestionKey::QuestionKey(std::span<const std::uint8_t, kKeySize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

QuestionKey::QuestionKey(QuestionKey&& other) noexcept : bytes_(other.bytes_) {
  wipe(other.bytes_.data(), other.bytes_.size());
}

QuestionKey& QuestionKey::operator=(QuestionKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    wipe(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

QuestionKey::~QuestionKey() { wipe(bytes_.data(), bytes_.size()); }

std::string QuestionKey::key_id() const {
  const auto digest = crypto::sha256(bytes_);
  return codec::hex_encode(std::span(digest).first(8));
}

Result<std::optional<StoredKey>> read_key(sql::Connection& conn) {
  auto row = detail::first_row(conn, "SELECT value, updated_at FROM vault_secret WHERE name = ?1", kKeyRow);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<StoredKey>();
  // The engine copies the value straight into a wiped buffer.
  const SecretBytes value = (*row)->column_secret(0);
  if (value.size() != kKeySize) return storage();
  return std::optional<StoredKey>(
      StoredKey{QuestionKey(value.bytes().first<kKeySize>()), (*row)->column_int(1)});
}

Status write_secret(sql::Connection& conn, std::string_view name, std::span<const std::uint8_t> value,
                    std::optional<std::int64_t> after) {
  auto device = detail::first_row(conn, "SELECT device_id FROM sync_device WHERE id = 1");
  if (!device) return std::unexpected(device.error());
  const std::string writer = *device ? (*device)->column_text(0) : std::string();

  std::int64_t at = detail::now_millis();
  // A replacing row is always stamped later than the row it replaces, even when the clock
  // has gone back, so that copies that merge keep the newer row.
  if (after) at = std::max(at, *after == kLatest ? kLatest : *after + 1);

  auto stmt = detail::prepare(conn,
                              "INSERT INTO vault_secret (name, value, updated_at, updated_by) VALUES (?1, ?2, ?3, ?4) "
                              "ON CONFLICT(name) DO UPDATE SET value = excluded.value, "
                              "updated_at = excluded.updated_at, updated_by = excluded.updated_by");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, name).bind_blob(2, value).bind(3, at).bind(4, writer);
  return detail::stored(stmt->run());
}

}  // namespace questions

using questions::QuestionKey;

Result<std::optional<QuestionKey>> Vault::question_key() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto stored = questions::read_key(**conn);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<QuestionKey>();
  return std::optional<QuestionKey>(std::move((*stored)->key));
}

// Reached by the owner-question workers and their relay team, which are not built yet.
Result<QuestionKey> Vault::ensure_question_key() {
  return store::write(connection(), [&](sql::Connection& conn) -> Result<QuestionKey> {
    auto stored = questions::read_key(conn);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) return std::move((*stored)->key);  // nothing was written
    auto key = questions::random_key();
    if (!key) return key;
    if (auto ok = questions::write_secret(conn, questions::kKeyRow, key->bytes(), std::nullopt); !ok) {
      return std::unexpected(ok.error());
    }
    return key;
  });
}

Result<QuestionKey> Vault::rotate_question_key() {
  return store::write(connection(), [&](sql::Connection& conn) -> Result<QuestionKey> {
    std::optional<std::int64_t> after;
    {
      auto stored = questions::read_key(conn);
      if (!stored) return std::unexpected(stored.error());
      if (*stored) after = (*stored)->updated_at;
    }
    auto key = questions::random_key();
    if (!key) return key;
    if (auto ok = questions::write_secret(conn, questions::kKeyRow, key->bytes(), after); !ok) {
      return std::unexpected(ok.error());
    }
    return key;
  });
}

// Reached by the owner-question workers and their relay team, which are not built yet.
Result<questions::QuestionKeyHandoff> Vault::question_key_for_handoff() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto stored = questions::read_key(**conn);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return fail(VaultErrorKind::NotFound);
  auto row = detail::first_row(**conn, "SELECT updated_at, updated_by FROM vault_secret WHERE name = ?1",
                               questions::kKeyRow);
  if (!row || !*row) return detail::storage();
  return questions::QuestionKeyHandoff{std::move((*stored)->key), (*row)->column_int(0), (*row)->column_text(1)};
}

Result<std::optional<std::string>> Vault::questions_team() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto row = detail::first_row(**conn, "SELECT value FROM vault_secret WHERE name = ?1", questions::kTeamRow);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  const auto value = (*row)->column_blob(0);
  std::string id(value.begin(), value.end());
  // An unreadable row is no team; the next set_questions_team repairs it.
  if (!relay_device::valid_team_id(id)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(id));
}

// Reached by the owner-question workers and their relay team, which are not built yet.
Status Vault::set_questions_team(std::string_view team_id) {
  if (!relay_device::valid_team_id(team_id)) return fail(VaultErrorKind::InvalidInput);
  auto current = questions_team();
  if (!current) return std::unexpected(current.error());
  if (*current == team_id) return {};
  return store::write(connection(), [&](sql::Connection& conn) -> Status {
    auto row = detail::first_row(conn, "SELECT updated_at FROM vault_secret WHERE name = ?1", questions::kTeamRow);
    if (!row) return std::unexpected(row.error());
    const std::optional<std::int64_t> after = *row ? std::optional((*row)->column_int(0)) : std::nullopt;
    if (auto ok = questions::write_secret(conn, questions::kTeamRow, codec::as_bytes(team_id), after); !ok) {
      return ok;
    }
    return {};
  });
}

// Reached by the owner-question workers and their relay team, which are not built yet.
Result<bool> Vault::remove_trusted_device_and_rotate(std::string_view uuid) {
  auto removed = remove_trusted_device(uuid);
  if (!removed) return removed;
  if (!*removed) return false;
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto stored = questions::read_key(**conn);
  if (!stored) return std::unexpected(stored.error());
  // The removed device may hold the old key: from now on nothing is sealed with it. The
  // removal stays even when the rotation fails.
  if (*stored) {
    if (auto rotated = rotate_question_key(); !rotated) return std::unexpected(rotated.error());
  }
  return true;
}

}  // namespace tovrel::vault
