/*
 * Keeps the vault's relay identity as the relay_membership row whose purposes include sync, next
 * to rows that serve other purposes. Writes move the sync purpose between team rows inside one
 * write transaction, so that one team carries it and the others keep their remaining purposes.
 * Reads find that row, check it again and hand it out as a RelayDevice. The same identity check
 * guards both directions, so a change to it affects which stored rows can still be read as well as
 * which new ones are accepted.
 */
#include "vault/device_records/relay_device.hpp"

#include <algorithm>

#include "vault/device_records/trusted_device.hpp"
#include "vault/device_records/trusted_device_membership.hpp"
#include "vault/items_store/item_sql.hpp"
#include "vault/storage/record_sql.hpp"
#include "vault/storage/write.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault {
namespace {

using detail::first_row;
using detail::storage;
using relay_device::RelayDevice;
using trusted_device::MembershipPurpose;
using trusted_device::RelayMembership;

// Narrows the load to one team. A failed read stays an error and is not turned into "no row",
// since the callers choose between insert and update by this answer.
Result<std::optional<RelayMembership>> membership_of(sql::Connection& conn, std::string_view team_id) {
  auto rows = trusted_device::load_memberships(conn, team_id);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<RelayMembership>();
  return std::optional<RelayMembership>(std::move(rows->front()));
}

}  // namespace

namespace relay_device {

bool valid_team_id(std::string_view team_id) {
  // The length test comes first: 2 characters of prefix plus 10 of id make 12, so "t_abc" with 5
  // stops here.
  if (team_id.size() != 12 || !team_id.starts_with("t_")) return false;
  return std::ranges::all_of(team_id.substr(2), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

bool valid_relay_identity(std::string_view relay_url, std::string_view team_id, std::int64_t device_id,
                          std::span<const std::uint8_t> public_key, std::size_t key_length) {
  const bool url_ok = !relay_url.empty() && relay_url.size() <= kMaxRelayUrlBytes &&
                      std::ranges::all_of(relay_url, [](char c) {
                        // Whether char is signed depends on the platform; the cast makes bytes
                        // from 0x80 up compare as large values, so 0xC3 is 195 and fails the upper
                        // bound.
                        const auto b = static_cast<unsigned char>(c);
                        return b >= 0x20 && b < 0x7F;
                      });
  // The size is tested before the first byte is read, so an empty key is never indexed. 65 bytes
  // starting 0x04 is an uncompressed point: the prefix and two coordinates of 32 bytes.
  return url_ok && valid_team_id(team_id) && public_key.size() == 65 && public_key[0] == 0x04 && device_id >= 1 &&
         key_length >= 1 && key_length <= kMaxKeyBytes;
}

Result<std::optional<RelayMembership>> sync_membership(sql::Connection& conn) {
  // All teams are loaded, so a load error is returned even when it has nothing to do with the sync
  // row.
  auto all = trusted_device::load_memberships(conn, std::nullopt);
  if (!all) return std::unexpected(all.error());
  for (RelayMembership& m : *all) {
    if (m.has(MembershipPurpose::Sync)) return std::optional<RelayMembership>(std::move(m));
  }
  return std::optional<RelayMembership>();
}

Status drop_sync(sql::Connection& conn, const RelayMembership& membership) {
  // Works on a copy of the set, so the caller's membership keeps its purposes. {Sync, Questions}
  // becomes an update to {Questions}; {Sync} alone becomes empty and the row is deleted.
  auto left = membership.purposes;
  left.erase(MembershipPurpose::Sync);
  if (left.empty()) return detail::run(conn, "DELETE FROM relay_membership WHERE team_id = ?1", membership.team_id);
  return detail::run(conn, "UPDATE relay_membership SET purposes = ?2 WHERE team_id = ?1", membership.team_id,
                     trusted_device::purposes_json(left));
}

Status prepare_adopted(sql::Connection& conn) {
  // A failure here returns before the second delete, so the caller's transaction is what keeps the
  // two tables in step.
  if (auto ran = detail::run(conn, "DELETE FROM relay_membership"); !ran) return ran;
  return detail::run(conn, "DELETE FROM relay_connect_pending");
}

}  // namespace relay_device

// ---- Vault operations ----

Result<std::optional<RelayDevice>> Vault::relay_device() {
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  sql::Connection& db = **conn;
  auto found = relay_device::sync_membership(db);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<RelayDevice>();
  RelayMembership& m = **found;
  // The key source is read separately, by team id, and must be fetched before the team id is moved
  // into the result below.
  auto row = first_row(db, "SELECT key_source FROM relay_membership WHERE team_id = ?1", m.team_id);
  if (!row || !*row) return storage();
  const bool from_account = (*row)->column_text(0) == "account";
  // A row marked as held by the account must not carry a key as well; such a row is reported as
  // Storage and neither source is preferred.
  if (from_account && !m.key_pkcs8.empty()) return storage();
  // A vault-held row with an empty key gets length 0 here and so fails the check below; only an
  // account row may lack a key.
  const std::size_t key_length = from_account ? 1 : m.key_pkcs8.size();
  if (!relay_device::valid_relay_identity(m.relay_url, m.team_id, m.device_id, m.public_key, key_length)) {
    return storage();
  }
  return std::optional<RelayDevice>(RelayDevice{std::move(m.team_id), std::move(m.relay_url), m.device_id,
                                                std::move(m.public_key), std::move(m.key_pkcs8), m.created_at,
                                                from_account});
}

Status Vault::store_sync_identity(std::string_view relay_url, std::string_view team_id, std::int64_t device_id,
                                  std::span<const std::uint8_t> public_key, const SecretBytes& key_pkcs8) {
  // A row that the membership reads refuse would cut off sync, questions and sharing at
  // the next read; nothing is stored that they would not take back.
  const std::size_t key_length = key_pkcs8.empty() ? 1 : key_pkcs8.size();
  // Checked before the transaction opens, so refused input leaves the current sync team as it was.
  if (!relay_device::valid_relay_identity(relay_url, team_id, device_id, public_key, key_length)) {
    return fail(VaultErrorKind::InvalidInput);
  }
  // An empty key is the sign that the account holds it; relay_device() later reads this word to
  // set from_account.
  const std::string_view source = key_pkcs8.empty() ? "account" : "vault";
  return store::write(connection(), [&](sql::Connection& db, std::int64_t now) -> Status {

    auto current = relay_device::sync_membership(db);
    if (!current) return std::unexpected(current.error());
    // Only another team loses sync. Dropping it from the same team could delete the row, and its
    // pin and alternatives with it.
    if (*current && (*current)->team_id != team_id) {
      if (auto dropped = relay_device::drop_sync(db, **current); !dropped) return dropped;
    }
    auto existing = membership_of(db, team_id);
    if (!existing) return std::unexpected(existing.error());
    // Existing purposes are carried over: a team with {Questions} ends up with {Sync, Questions},
    // and a new team with {Sync}.
    trusted_device::Purposes purposes = *existing ? (*existing)->purposes : trusted_device::Purposes{};
    purposes.insert(MembershipPurpose::Sync);

    // The pin and alternatives belong to one address; a new address drops them.
    auto stmt = *existing ? detail::prepare(db,
                                            "UPDATE relay_membership SET relay_url = ?2, device_id = ?3, public_key = ?4, "
                                            "key_pkcs8 = ?5, purposes = ?6, created_at = ?7, key_source = ?8, "
                                            "pin = CASE WHEN relay_url = ?2 THEN pin END, "
                                            "alt = CASE WHEN relay_url = ?2 THEN alt END WHERE team_id = ?1")
                          : detail::prepare(db,
                                            "INSERT INTO relay_membership (team_id, relay_url, device_id, public_key, "
                                            "key_pkcs8, purposes, created_at, key_source) "
                                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    // In the update, SQLite works out every right-hand side from the old row, so the CASE compares
    // the old address with the new one, and a mismatch gives NULL. Both statements number their
    // parameters alike, so the binds below serve either.
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, team_id).bind(2, relay_url).bind(3, device_id).bind_blob(4, public_key);
    stmt->bind_blob(5, key_pkcs8.bytes()).bind(6, trusted_device::purposes_json(purposes)).bind(7, now);
    stmt->bind(8, source);
    if (auto ran = detail::stored(stmt->run()); !ran) return ran;
    return {};
  });
}

// Reached by the account service's relay device, which is not built yet.
Status Vault::set_account_relay_device(std::string_view relay_url, std::string_view team_id, std::int64_t device_id,
                                       std::span<const std::uint8_t> public_key) {
  // The account holds the key, so its length is passed as 1 to satisfy the lower bound.
  if (!relay_device::valid_relay_identity(relay_url, team_id, device_id, public_key, 1)) {
    return fail(VaultErrorKind::InvalidInput);
  }
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto existing = membership_of(**conn, team_id);
  if (!existing) return std::unexpected(existing.error());
  // A row has one key for all its purposes, and this call would replace it with an empty one. A
  // team with {Sync} may be taken over; {Sync, Questions} is refused, because questions would lose
  // their key.
  if (*existing && std::ranges::any_of((*existing)->purposes,
                                       [](MembershipPurpose p) { return p != MembershipPurpose::Sync; })) {
    return fail(VaultErrorKind::AlreadyExists);
  }
  return store_sync_identity(relay_url, team_id, device_id, public_key, SecretBytes());
}

// Reached by the account service's relay device, which is not built yet.
Result<bool> Vault::remove_relay_device() {
  return store::write(connection(), [&](sql::Connection& db) -> Result<bool> {
    auto current = relay_device::sync_membership(db);
    if (!current) return std::unexpected(current.error());
    // Having no identity is a normal answer and not an error, so the call can be repeated.
    if (!*current) return false;
    if (auto dropped = relay_device::drop_sync(db, **current); !dropped) return std::unexpected(dropped.error());
    return true;
  });
}

}  // namespace tovrel::vault
