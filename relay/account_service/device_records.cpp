/*
 * Looks up and writes the device rows of accounts and the records of their keys. Keys are found by
 * their SHA-256, and store errors are turned into relay errors by `db` on the way out.
 * insert_device ties the parts together: it refuses a used key, draws an id until one is free,
 * then writes the device row and the key record. It opens no transaction itself, so the caller's
 * must hold the checks and both writes together.
 */
#include "relay/account_service/device_records.hpp"

#include <unistd.h>

#include "common/crypto.hpp"
#include "relay/ids/ids.hpp"

namespace tovrel_relay::server::account {
namespace {

using store::db;

// The SQL must take the key hash as ?1, and ?2 exactly when an account id is given. Only whether a
// row came back counts; its columns are not read.
RelayResult<bool> exists(Connection& conn, const char* sql, const KeyHash& key_hash,
                         std::optional<std::string_view> account_id) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind_blob(1, key_hash);
  if (account_id) stmt->bind(2, *account_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  return *row;
}

// Revoked devices count too, as the query does not look at `revoked_at`, so the id of a removed
// device is not given out again while its row exists.
RelayResult<bool> device_id_taken(Connection& conn, std::string_view id) {
  auto stmt = conn.prepare("SELECT 1 FROM account_device WHERE id = ?1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  return *row;
}

}  // namespace

KeyHash key_hash_of(const Bytes& public_key) { return tovrel::crypto::sha256(public_key); }

// The join makes a device whose account row is gone count as none, like a revoked or unknown one.
// A store failure is an error instead, so a caller can tell "no such device" from "could not
// look".
RelayResult<std::optional<AccountCaller>> live_device(Connection& conn, std::string_view device_id) {
  auto stmt = conn.prepare(
      "SELECT d.account_id, d.public_key FROM account_device d JOIN account a ON a.id = d.account_id "
      "WHERE d.id = ?1 AND d.revoked_at IS NULL");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, device_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::optional<AccountCaller>{};
  return std::optional<AccountCaller>(AccountCaller{stmt->column_text(0), std::string(device_id), stmt->column_blob(1)});
}

RelayResult<bool> key_used(Connection& conn, const KeyHash& key_hash) {
  return exists(conn, "SELECT 1 FROM account_key WHERE key_hash = ?1", key_hash, std::nullopt);
}

RelayResult<bool> key_of_account(Connection& conn, const KeyHash& key_hash, std::string_view account_id) {
  return exists(conn, "SELECT 1 FROM account_key WHERE key_hash = ?1 AND account_id = ?2", key_hash, account_id);
}

tovrel::Error device_removed() {
  return {"device_removed", "This device was removed from its Tovrel Connect account."};
}

// Each random byte gives one character through its low five bits: 71 & 31 is 7, the index into the
// 32 characters. Since 256 is a multiple of 32, each character is equally likely, and ten of them
// carry 50 bits.
RelayResult<std::string> new_id(std::string_view prefix) {
  std::array<std::uint8_t, 10> bytes{};
  const bool ok = ::getentropy(bytes.data(), bytes.size()) == 0;
  std::string id(prefix);
  for (std::uint8_t b : bytes) id.push_back(ids::TeamId::kAlphabet[b & 31]);
  // The bytes are wiped before the result is tested, so that the failure path clears them too.
  tovrel::wipe(bytes.data(), bytes.size());
  if (!ok) return tovrel::fail("relay_error", "The system has no random source.");
  return id;
}

RelayResult<std::string> insert_device(Connection& conn, std::string_view account_id, std::string_view name,
                                       api::Platform platform, const Bytes& public_key,
                                       const std::optional<std::string>& added_by, std::uint64_t now) {
  const KeyHash hash = key_hash_of(public_key);
  auto used = key_used(conn, hash);
  if (!used) return std::unexpected(used.error());
  if (*used) return std::unexpected(conflict("This key is or was a device of an account. Make a new key."));
  std::string id;
  // Repeats only when the drawn id is taken; a failed draw or lookup ends the loop with its error.
  for (;;) {
    auto drawn = new_id();
    if (!drawn) return std::unexpected(drawn.error());
    auto taken = device_id_taken(conn, *drawn);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) {
      id = std::move(*drawn);
      break;
    }
  }
  auto device = conn.prepare(
      "INSERT INTO account_device (id, account_id, name, platform, public_key, created_at, added_by) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!device) return std::unexpected(db(device.error()));
  // The platform word is picked by the enum's number, so the words must stay in the order of the
  // enum.
  device->bind(1, id).bind(2, account_id).bind(3, name).bind(4, api::kPlatformWords[static_cast<std::size_t>(platform)]);
  device->bind_blob(5, public_key).bind(6, clamp_i64(now)).bind(7, added_by);
  if (auto ok = device->run(); !ok) return std::unexpected(db(ok.error()));
  // This record is what makes key_used refuse the key from now on. If the write fails, the device
  // row above is already in the transaction, so the caller must roll back on an error.
  auto key = conn.prepare("INSERT INTO account_key (key_hash, account_id, created_at) VALUES (?1, ?2, ?3)");
  if (!key) return std::unexpected(db(key.error()));
  key->bind_blob(1, hash).bind(2, account_id).bind(3, clamp_i64(now));
  if (auto ok = key->run(); !ok) return std::unexpected(db(ok.error()));
  return id;
}

}  // namespace tovrel_relay::server::account
