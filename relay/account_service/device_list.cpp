/*
 * Keeps each account's device list as a chain of signed entries, in which the statement of an
 * entry covers its version and the hash of the entry before it. A list begins when root_change
 * verifies a self-signed root and start_list writes it as version 1. It grows through
 * append_signed, which takes the expected version and previous hash from next_entry, verifies the
 * signature and hands the row to write_list_entry. The head is read and the new row written in
 * separate statements, so callers need one transaction around both.
 */
#include "relay/account_service/device_list.hpp"

#include <limits>

#include "common/crypto.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "relay/store_teams/store.hpp"

namespace tovrel_relay::server::account {
namespace {

using store::db;

// Keeps a null column apart from an empty blob: null becomes no value, while an empty blob is
// still encoded.
std::optional<std::string> optional_b64(const tovrel::sql::Statement& stmt, int col) {
  if (stmt.column_is_null(col)) return std::nullopt;
  return device::encode_b64(stmt.column_blob(col));
}

// Names the operations that next_entry stops early. Since remove is not among them, a nearly full
// list can still drop a device.
bool grows(api::ListOp op) {
  using enum api::ListOp;
  return op == add || op == peer || op == share || op == join || op == store;
}

struct Head {
  std::uint64_t version = 0;
  std::string hash;
};

// An empty result means that the account has no entries, which next_entry treats as an error and
// start_list as a new account.
RelayResult<std::optional<Head>> list_head(Connection& conn, std::string_view account_id) {
  auto stmt = conn.prepare("SELECT version, hash FROM account_list WHERE account_id = ?1 ORDER BY version DESC LIMIT 1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, account_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::optional<Head>{};
  return std::optional<Head>(Head{unsigned_of(stmt->column_int(0)), stmt->column_text(1)});
}

// For statements whose single parameter is the account id.
RelayStatus run(Connection& conn, const char* sql, std::string_view account_id) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, account_id);
  if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
  return {};
}

tovrel::Error bad_root() {
  return {"invalid_request",
          "The statement is not the signature of the key over the root entry of the device list. Nothing was made."};
}

}  // namespace

// Builds the exact bytes that a device signs and that entry_hash hashes. Any change to the fields
// or their form would make stored signatures and hashes stop matching.
Bytes list_message(std::string_view origin, std::string_view account_id, std::uint64_t version,
                   const std::optional<std::string>& previous_hash, const DeviceEntry& entry) {
  // The statement refers to these strings through views, so both encoded keys must stay alive
  // until the message is built.
  const std::string key = device::encode_b64(entry.key);
  const std::string by = device::encode_b64(entry.by_key);
  const device::ListStatement statement{
      account_id,
      version,
      previous_hash ? std::optional<std::string_view>(*previous_hash) : std::nullopt,
      op_word(entry.op),
      key,
      entry.link_hash ? std::optional<std::string_view>(*entry.link_hash) : std::nullopt,
      entry.name ? std::optional<std::string_view>(*entry.name) : std::nullopt,
      by};
  return device::account_list_message(origin, statement);
}

// The next entry's statement contains this value, which ties every entry to the ones before it:
// altering an old entry changes its hash and breaks the link after it.
std::string entry_hash(const Bytes& statement) { return device::encode_b64(tovrel::crypto::sha256(statement)); }

namespace {

RelayResult<Bytes> signature_named(std::string_view text, std::string_view what) {
  // The text length is tested before decoding, so an oversized text is refused without being
  // decoded; the decoded size is then tested on its own.
  auto bytes = text.size() <= kMaxSignatureText ? device::decode_b64(text) : std::nullopt;
  if (!bytes || bytes->size() > device::kMaxSignatureBytes) {
    return tovrel::fail("invalid_request", "The " + std::string(what) + " is not valid.");
  }
  return std::move(*bytes);
}

}  // namespace

RelayResult<Bytes> signature_of(std::string_view text) { return signature_named(text, "signature"); }
RelayResult<Bytes> statement_of(std::string_view text) { return signature_named(text, "statement"); }

// Returns the entries oldest first, and an empty list for an account that has none.
RelayResult<api::ListEntries> entries_of(Connection& conn, std::string_view table, std::string_view account_id) {
  // The table name only chooses between two fixed statements and is not put into the SQL; a name
  // other than account_list_reset reads the current list. Both must select the same columns in the
  // same order, because the loop reads them by position.
  const char* sql = table == "account_list_reset"
                        ? "SELECT version, op, key, link_hash, name, by_key, signature, peer_account, peer_root, "
                          "team_id FROM account_list_reset WHERE account_id = ?1 ORDER BY version"
                        : "SELECT version, op, key, link_hash, name, by_key, signature, peer_account, peer_root, "
                          "team_id FROM account_list WHERE account_id = ?1 ORDER BY version";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, account_id);
  api::ListEntries out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) break;
    const auto op = api::parse_list_op(stmt->column_text(1));
    // An unknown operation fails the whole read. Skipping the row would return a list with a gap
    // in its versions.
    if (!op) return tovrel::fail("relay_error", "The team vault failed.");
    api::ListEntry entry;
    entry.version = unsigned_of(stmt->column_int(0));
    entry.op = *op;
    entry.key = optional_b64(*stmt, 2);
    entry.link_hash = stmt->column_optional_text(3);
    entry.name = stmt->column_optional_text(4);
    entry.by = device::encode_b64(stmt->column_blob(5));
    entry.signature = optional_b64(*stmt, 6);
    entry.account_id = stmt->column_optional_text(7);
    entry.root = optional_b64(*stmt, 8);
    entry.team_id = stmt->column_optional_text(9);
    out.push_back(std::move(entry));
  }
  return out;
}

// Tells the state of a key by its newest entry: no value means it was never listed, remove means
// it is out, and any other operation means it still stands.
RelayResult<std::optional<api::ListOp>> key_last_op(Connection& conn, std::string_view account_id, const Bytes& key) {
  auto stmt = conn.prepare(
      "SELECT op FROM account_list WHERE account_id = ?1 AND key = ?2 ORDER BY version DESC LIMIT 1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, account_id).bind_blob(2, key);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::optional<api::ListOp>{};
  const auto op = api::parse_list_op(stmt->column_text(0));
  if (!op) return tovrel::fail("relay_error", "The team vault failed.");
  return std::optional<api::ListOp>(*op);
}

// Decides whether an entry may come next and returns the hash it must build on. It verifies no
// signature; append_signed does that with the returned hash.
RelayResult<std::string> next_entry(Connection& conn, std::string_view account_id, std::uint64_t version,
                                    api::ListOp op, const Bytes& signer_key) {
  auto head = list_head(conn, account_id);
  if (!head) return std::unexpected(head.error());
  if (!*head) return tovrel::fail("relay_error", "An account has no device list.");
  // Stays at the largest value, because adding one would wrap the version to 0.
  const std::uint64_t next =
      (*head)->version == std::numeric_limits<std::uint64_t>::max() ? (*head)->version : (*head)->version + 1;
  // The client signs a version number, so it must name the one directly after the head. If two
  // devices both sign version 5 on a head of 4, the first is written and the second meets a head
  // of 5, where 6 is due, and has to read and sign again.
  if (version != next) {
    return tovrel::fail("conflict", "The device list changed. Read the account again and sign the new version.");
  }
  // Holds for every operation, removals included, whereas the next test stops only the growing
  // ones.
  if (version > kMaxListVersion) {
    return tovrel::fail("account_limit",
                        "This account changed its devices too often. Recover the account to start a new device list.");
  }
  if (grows(op) && version > kMaxGrowingVersion) {
    return tovrel::fail("account_limit",
                        "The device list of this account is nearly full, so nothing more can be added to it. "
                        "Removing a device still works, and so does ending a share; a recovery starts a new device "
                        "list.");
  }
  auto signer = key_last_op(conn, account_id, signer_key);
  if (!signer) return std::unexpected(signer.error());
  // The signer must be in the list at this moment: a key that was never listed and one whose last
  // entry removed it are both refused.
  if (!*signer || **signer == api::ListOp::remove) {
    return tovrel::fail("unauthenticated", "The token is missing, unknown, or revoked.");
  }
  return std::move((*head)->hash);
}

// The root signs for itself, so the key is both the subject and the signer of the entry. No
// earlier entry exists, hence version 1 and no previous hash.
RelayResult<DeviceEntry> root_change(std::string_view origin, std::string_view account_id, std::string_view name,
                                     const Bytes& key, const Bytes& signature) {
  DeviceEntry root{api::ListOp::root, key, key, signature, std::nullopt, std::string(name)};
  // Refused before verification, since this function takes raw bytes and cannot count on the
  // caller having bounded them.
  if (signature.size() > device::kMaxSignatureBytes) return std::unexpected(bad_root());
  if (!device::verify(key, list_message(origin, account_id, 1, std::nullopt, root), signature)) {
    return std::unexpected(bad_root());
  }
  return root;
}

// Also serves an account that already has a list: the old one is moved aside and the numbering
// starts over. The root's signature is not checked here, so it has to come from root_change.
RelayStatus start_list(Connection& conn, std::string_view origin, std::string_view account_id,
                       const DeviceEntry& root, std::uint64_t now) {
  auto head = list_head(conn, account_id);
  if (!head) return std::unexpected(head.error());
  // The earlier copy is deleted first, so account_list_reset holds just the list being replaced.
  // This must happen before the deletes below, which empty the table it copies from.
  if (*head) {
    for (const char* sql :
         {"DELETE FROM account_list_reset WHERE account_id = ?1",
          "INSERT INTO account_list_reset (account_id, version, op, key, link_hash, name, by_key, signature, hash, "
          "created_at, peer_account, peer_root, team_id) SELECT account_id, version, op, key, link_hash, name, by_key, "
          "signature, hash, created_at, peer_account, peer_root, team_id FROM account_list WHERE account_id = ?1"}) {
      if (auto ok = run(conn, sql, account_id); !ok) return ok;
    }
  }
  // Clears the rows in the two share tables along with the old list. Version 1 must also be free
  // before the new root is written.
  for (const char* sql : {"DELETE FROM account_list WHERE account_id = ?1",
                          "DELETE FROM account_share_void WHERE account_id = ?1",
                          "DELETE FROM account_join_share WHERE account_id = ?1"}) {
    if (auto ok = run(conn, sql, account_id); !ok) return ok;
  }
  return write_list_entry(conn, origin, account_id, 1, std::nullopt, root, now);
}

// Accepts add and remove and no other operation. The order of the checks sets the answer: a stale
// version is reported before an unknown device, and that before a bad signature.
RelayStatus append_signed(Connection& conn, std::string_view origin, const Signer& caller, std::uint64_t version,
                          const DeviceEntry& entry, std::uint64_t now) {
  auto previous = next_entry(conn, caller.account_id, version, entry.op, entry.by_key);
  if (!previous) return std::unexpected(previous.error());
  auto last = key_last_op(conn, caller.account_id, entry.key);
  if (!last) return std::unexpected(last.error());
  if (entry.op == api::ListOp::add) {
    // Any entry for the key is enough to refuse it, even if the last one is a removal, so a
    // removed device can come back only with a new key.
    if (*last) return tovrel::fail("conflict", "This key is or was a device of an account. Make a new key.");
  } else if (entry.op != api::ListOp::remove || !*last || **last == api::ListOp::remove) {
    // Reached by a removal of a key that was never listed or is already out, and by operations
    // other than add and remove.
    return tovrel::fail("not_found", "No such device.");
  }
  // Uses the previous hash read from the table, so the signature holds only if the device signed
  // on top of the current head.
  const Bytes statement = list_message(origin, caller.account_id, version, *previous, entry);
  // The signing key must be the caller's own. A valid signature by another listed device is not
  // enough.
  if (entry.by_key != caller.public_key || !device::verify(entry.by_key, statement, entry.signature)) {
    return tovrel::fail("invalid_request",
                        "The statement is not the signature of this device over the next entry of the device list. "
                        "Nothing changed.");
  }
  return write_list_entry(conn, origin, caller.account_id, version, *previous, entry, now);
}

// Writes the row without checking version, signer or signature, which is left to the callers.
RelayStatus write_list_entry(Connection& conn, std::string_view origin, std::string_view account_id,
                             std::uint64_t version, const std::optional<std::string>& previous_hash,
                             const DeviceEntry& entry, std::uint64_t now) {
  // Stored with the row so that list_head can hand it to the next entry: the hash of version 1
  // becomes the previous hash inside the statement of version 2.
  const std::string hash = entry_hash(list_message(origin, account_id, version, previous_hash, entry));
  auto stmt = conn.prepare(
      "INSERT INTO account_list (account_id, version, op, key, link_hash, name, by_key, signature, hash, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!stmt) return std::unexpected(db(stmt.error()));
  // The operation is stored as its word, which is the form entries_of and key_last_op parse back.
  stmt->bind(1, account_id).bind(2, clamp_i64(version)).bind(3, op_word(entry.op)).bind_blob(4, entry.key);
  stmt->bind(5, entry.link_hash).bind(6, entry.name).bind_blob(7, entry.by_key).bind_blob(8, entry.signature);
  stmt->bind(9, hash).bind(10, clamp_i64(now));
  if (auto ok = stmt->run(); !ok) return std::unexpected(db(ok.error()));
  return {};
}

// Deleting a store does not lower this count, because it counts list entries and not the stores
// themselves. It falls when start_list replaces the list.
RelayStatus store_entries_room(Connection& conn, std::string_view account_id) {
  auto stmt = conn.prepare("SELECT count(*) FROM account_list WHERE account_id = ?1 AND op = 'store'");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, account_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  // A count equal to the limit is already refused, because the question is whether one more entry
  // fits.
  if (*row && unsigned_of(stmt->column_int(0)) >= kMaxStoreEntries) {
    return tovrel::fail("account_limit",
                        "This account made 256 vault stores with its device list, also counting deleted ones. A "
                        "recovery of the account starts a new device list.");
  }
  return {};
}

}  // namespace tovrel_relay::server::account
