/*
 * Manages vault stores, which are directory teams of kind 'account': making, viewing, listing and
 * deleting them, and adding devices. The functions that take `Accounts` open the directory
 * themselves, check the request there and leave the change to the hub. Creating a store and adding
 * a device also hand the hub a callback that checks again on the connection it is given, because
 * the directory can change between the first check and the write. The functions that take a
 * `Connection` work on the caller's. An account has access as the store's owner, or through an
 * active share together with a common group.
 */
#include "relay/account_service/vault_stores.hpp"

#include <filesystem>

#include "common/text.hpp"
#include "relay/account_service/device_list.hpp"
#include "relay/account_service/device_records.hpp"
#include "relay/account_service/joins.hpp"
#include "relay/account_service/shares.hpp"
#include "relay/device/statements.hpp"
#include "relay/directory/directory.hpp"
#include "relay/secret/tokens.hpp"

namespace tovrel_relay::server::account {
namespace {

using store::db;

// Counted in bytes after trimming, not in letters: 33 two-byte UTF-8 letters are 66 bytes and too
// long.
constexpr std::size_t kMaxStoreNameBytes = 64;

// Both accounts are active members of one group.
constexpr std::string_view kCommonGroup =
    "EXISTS (SELECT 1 FROM group_member ga JOIN group_member gb ON ga.group_id = gb.group_id "
    "WHERE ga.account_id = <a> AND gb.account_id = <b> AND ga.state = 'active' AND gb.state = 'active')";

// The arguments go into the SQL as text, so they must be column expressions from the code, such as
// `t.account_id`, and never request data. Each placeholder occurs once in the template; one that
// was not found would make `replace` throw.
std::string common_group_sql(std::string_view a, std::string_view b) {
  std::string sql(kCommonGroup);
  sql.replace(sql.find("<a>"), 3, a);
  sql.replace(sql.find("<b>"), 3, b);
  return sql;
}

// Steps the statement to its end and gives all rows or the error, never a partial list. `read` has
// to copy the columns out, since the next step replaces them. Callers name `Row` themselves
// because it cannot be deduced from a lambda through `std::function`.
template <class Row>
RelayResult<std::vector<Row>> rows_of(tovrel::sql::Statement& stmt, const std::function<Row(tovrel::sql::Statement&)>& read) {
  std::vector<Row> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) return out;
    out.push_back(read(stmt));
  }
}

// `sql` has to select the id as its first column and take the account as ?1, which it may use more
// than once with the single bind. An id that does not parse is left out, so the result can be
// shorter than the rows.
RelayResult<std::vector<ids::TeamId>> store_ids(Connection& conn, const char* sql, std::string_view account_id) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, account_id);
  auto texts = rows_of<std::string>(*stmt, [](auto& s) { return s.column_text(0); });
  if (!texts) return std::unexpected(texts.error());
  std::vector<ids::TeamId> out;
  for (const auto& text : *texts) {
    if (auto id = ids::TeamId::parse(text)) out.push_back(std::move(*id));
  }
  return out;
}

// Accepts the 8-4-4-4-12 form with dashes at 8, 13, 18 and 23. Uppercase is refused because
// `store_for_vault` compares the text exactly, and two spellings of one id would look like two
// vaults.
bool valid_vault_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The trimmed name is what gets measured and returned: "  Work  " becomes "Work", 4 bytes. A name
// of nothing but white space is refused as empty.
RelayResult<std::string> checked_store_name(std::string_view name) {
  const std::string_view trimmed = tovrel::text::trim_white_space(name);
  if (trimmed.empty() || trimmed.size() > kMaxStoreNameBytes || device::has_control(trimmed)) {
    return tovrel::fail("invalid_request", "The vault name is 1 to 64 bytes with no control character.");
  }
  return std::string(trimmed);
}

// Looks up by account and vault together, so another account's store for the same vault id is not
// found. An empty optional means this account has no store for the vault, which is not an error.
RelayResult<std::optional<ids::TeamId>> store_for_vault(Connection& conn, std::string_view account_id,
                                                        std::string_view vault_id) {
  auto stmt = conn.prepare("SELECT id FROM team WHERE kind = 'account' AND account_id = ?1 AND vault_id = ?2");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, account_id).bind(2, vault_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::optional<ids::TeamId>();
  return ids::TeamId::parse(stmt->column_text(0));
}

// A list entry or a list reset can name a store id that has no team row, so both tables are asked.
// One row from either is enough, hence UNION ALL and a single step.
RelayResult<bool> named_by_list(Connection& conn, const ids::TeamId& store) {
  auto stmt = conn.prepare(
      "SELECT 1 FROM account_list WHERE team_id = ?1 UNION ALL SELECT 1 FROM account_list_reset WHERE team_id = ?1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, store.str());
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  return *row;
}

RelayResult<std::size_t> account_devices_in(Connection& conn, const ids::TeamId& store, std::string_view account_id) {
  auto stmt = conn.prepare("SELECT count(*) FROM account_store_device WHERE team_id = ?1 AND account_id = ?2");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, store.str()).bind(2, account_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  // count(*) without grouping gives one row even when nothing matches, so the row flag needs no
  // check and an absent account counts as 0.
  return static_cast<std::size_t>(unsigned_of(stmt->column_int(0)));
}

// The device's number inside this store, or empty when it is not a member. `store_of` uses it as
// the membership test, `add_device` to recognise a repeated request.
RelayResult<std::optional<std::uint64_t>> store_device_of(Connection& conn, const ids::TeamId& store,
                                                          std::string_view device_id) {
  auto stmt = conn.prepare("SELECT store_device FROM account_store_device WHERE team_id = ?1 AND device_id = ?2");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, store.str()).bind(2, device_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(unsigned_of(stmt->column_int(0)));
}

// `sql` has to select team_id, store_device and device_id in that order, and `subjects` fill ?1,
// ?2 and so on in turn. An error partway leaves the earlier removals queued on `conn`; undoing
// them is up to whoever holds the connection.
RelayResult<std::vector<hub::PendingRemoval>> queue_rows(Connection& conn, const char* sql,
                                                         std::initializer_list<std::string_view> subjects,
                                                         std::uint64_t now) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  int at = 1;
  for (const auto subject : subjects) stmt->bind(at++, subject);
  auto rows = rows_of<hub::PendingRemoval>(*stmt, [](auto& s) {
    return hub::PendingRemoval{s.column_text(0), unsigned_of(s.column_int(1)), s.column_text(2), 0};
  });
  if (!rows) return std::unexpected(rows.error());
  std::vector<hub::PendingRemoval> out;
  // All rows have been read by now, so the select is no longer stepping while removals are
  // written.
  for (auto& removal : *rows) {
    if (!ids::TeamId::parse(removal.team_id)) continue;
    if (auto ok = hub::queue_store_removal(conn, removal, now); !ok) return std::unexpected(ok.error());
    out.push_back(std::move(removal));
  }
  return out;
}

}  // namespace

// One answer for a device that does not exist, an account without a share and an account without a
// common group, so a caller cannot probe for device ids.
tovrel::Error not_in_group() {
  return {"not_in_group", "That device belongs to an account outside your family or team."};
}

// Builds the store as `viewer` may see it. A missing team and a team of another kind both give
// not_found, so a team id cannot be examined through this call.
RelayResult<api::VaultStoreView> store_view(Connection& conn, const ids::TeamId& store, std::string_view viewer) {
  auto row = directory::team_by_id(conn, store);
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->kind != TeamKind::account || !(*row)->account_id) {
    return tovrel::fail("not_found", "No such vault store.");
  }
  const std::string owner = *(*row)->account_id;
  auto stmt = conn.prepare(
      "SELECT store_device, device_id, account_id FROM account_store_device WHERE team_id = ?1 ORDER BY store_device");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, store.str());
  auto devices = rows_of<api::StoreDevice>(*stmt, [](auto& s) {
    return api::StoreDevice{unsigned_of(s.column_int(0)), s.column_text(1), s.column_text(2)};
  });
  if (!devices) return std::unexpected(devices.error());
  auto voided = void_accounts(conn, owner, store.str());
  if (!voided) return std::unexpected(voided.error());
  api::VaultStoreView view{store.str(), (*row)->vault_id.value_or(""), (*row)->name, owner, (*row)->created_at,
                           false, std::move(*devices), std::move(*voided)};
  // Must be worked out on the full device list, before the narrowing below. If A owns the store
  // with devices 1 and 2, and B, who has a store join, views it with device 3, B gets just device
  // 3 but `shared` is still true.
  view.shared = std::ranges::any_of(view.devices, [&](const auto& d) { return d.account_id != owner; });
  if (viewer != owner) {
    auto joined = has_store_join(conn, viewer, store.str(), owner);
    if (!joined) return std::unexpected(joined.error());
    if (*joined) {
      std::erase_if(view.devices, [&](const auto& d) { return d.account_id != viewer; });
      std::erase_if(view.void_accounts, [&](const auto& a) { return a != viewer; });
    }
  }
  return view;
}

// `caller_in` is about the calling device and not its account: an owner's second phone that was
// not added to the store gets the right owner but false. A failed owner lookup is returned before
// membership is asked.
RelayResult<StorePlace> store_of(Connection& conn, const AccountCaller& caller, const ids::TeamId& store) {
  auto owner = store_owner(conn, store);
  if (!owner) return std::unexpected(owner.error());
  auto number = store_device_of(conn, store, caller.device_id);
  if (!number) return std::unexpected(number.error());
  return StorePlace{std::move(*owner), number->has_value()};
}

// The id breaks ties between stores made in the same second, so the order stays the same from call
// to call.
RelayResult<std::vector<ids::TeamId>> owned_stores(Connection& conn, std::string_view account_id) {
  return store_ids(conn, "SELECT id FROM team WHERE kind = 'account' AND account_id = ?1 ORDER BY created_at, id",
                   account_id);
}

// One query decides everything, so the answer comes from a single state of the directory: the
// device is live, belongs to the account and still has exactly this key, and the account owns the
// store or has an active share and a common group with the owner. If the key was replaced since
// the caller looked, no row matches and the answer is false.
RelayResult<bool> may_join_store(Connection& conn, const ids::TeamId& store, std::string_view device_id,
                                 std::string_view account_id, const Bytes& public_key) {
  const std::string sql =
      "SELECT 1 FROM account_device d JOIN account a ON a.id = d.account_id JOIN team t ON t.id = ?1 "
      "AND t.kind = 'account' WHERE d.id = ?2 AND d.account_id = ?3 AND d.public_key = ?4 AND d.revoked_at IS NULL "
      "AND (t.account_id = d.account_id OR (" + active_share_sql("t.account_id", "t.id", "d.account_id", false) +
      " AND " + common_group_sql("t.account_id", "d.account_id") + "))";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, store.str()).bind(2, device_id).bind(3, account_id).bind_blob(4, public_key);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  return *row;
}

// The matching test for a device already in the store, found by its store number. Revoking the
// device, ending the share or leaving the group makes it false at once, even while the membership
// row still exists.
RelayResult<bool> store_device_live(Connection& conn, const ids::TeamId& store, std::uint64_t store_device) {
  const std::string sql =
      "SELECT 1 FROM account_store_device sd JOIN account_device d ON d.id = sd.device_id "
      "AND d.account_id = sd.account_id JOIN team t ON t.id = sd.team_id AND t.kind = 'account' "
      "WHERE sd.team_id = ?1 AND sd.store_device = ?2 AND d.revoked_at IS NULL "
      "AND (t.account_id = sd.account_id OR (" + active_share_sql("t.account_id", "t.id", "sd.account_id", true) +
      " AND " + common_group_sql("t.account_id", "sd.account_id") + "))";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  // SQLite integers are signed 64-bit, so the unsigned number is clamped before it is bound.
  stmt->bind(1, store.str()).bind(2, clamp_i64(store_device));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  return *row;
}

// An id is taken when a team row has it, when an account list or reset names it, or when its path
// exists on disk. The file system is asked last, after both directory lookups found nothing.
RelayResult<bool> store_id_taken(const config::RelayConfig& config, Connection& conn, const ids::TeamId& store) {
  auto row = directory::team_by_id(conn, store);
  if (!row) return std::unexpected(row.error());
  if (*row) return true;
  auto named = named_by_list(conn, store);
  // Returns `named` for two outcomes at once: the lookup's error, or true when a list names the
  // id.
  if (!named || *named) return named;
  std::error_code ignored;
  // The overload with an error code reports trouble through it instead of throwing, which would
  // bypass the RelayResult.
  return std::filesystem::exists(config.team_path(store), ignored);
}

// Takes one device out of every store it is in, whichever account owns the store.
RelayResult<std::vector<hub::PendingRemoval>> queue_device_removals(Connection& conn, std::string_view device_id,
                                                                    std::uint64_t now) {
  return queue_rows(conn, "SELECT team_id, store_device, device_id FROM account_store_device WHERE device_id = ?1",
                    {device_id}, now);
}

// Takes all devices of one account out of one store; the account's places in other stores are
// untouched.
RelayResult<std::vector<hub::PendingRemoval>> queue_account_removals(Connection& conn, const ids::TeamId& store,
                                                                     std::string_view account_id, std::uint64_t now) {
  return queue_rows(conn,
                    "SELECT team_id, store_device, device_id FROM account_store_device WHERE team_id = ?1 "
                    "AND account_id = ?2 ORDER BY rowid",
                    {store.str(), account_id}, now);
}

// Selects by device, not by the account on the row. If a device has a row for this account in one
// store and a row for another account in a second store, both are queued.
RelayResult<std::vector<hub::PendingRemoval>> leave_other_stores(Connection& conn, std::string_view account_id,
                                                                 std::uint64_t now) {
  return queue_rows(conn,
                    "SELECT team_id, store_device, device_id FROM account_store_device WHERE device_id IN "
                    "(SELECT device_id FROM account_store_device WHERE account_id = ?1) ORDER BY rowid",
                    {account_id}, now);
}

// Repeating a creation is harmless: when the account already has a store for the vault id, that
// store is returned, even if the request carries another name or store id. Format checks come
// first, so a malformed request never reaches the directory.
RelayResult<api::VaultStoreView> make_store(Accounts& accounts, const AccountCaller& caller,
                                            const api::VaultStoreCreate& request, std::uint64_t now) {
  if (!valid_vault_id(request.vault_id)) {
    return tovrel::fail("invalid_request", "The vault id is a UUID of 36 lowercase characters.");
  }
  auto name = checked_store_name(request.name);
  if (!name) return std::unexpected(name.error());
  const auto store = ids::TeamId::parse(request.team_id);
  if (!store) return tovrel::fail("invalid_request", "The store id is t_ and 10 characters of a-z and 2-7.");
  auto signature = statement_of(request.statement);
  if (!signature) return std::unexpected(signature.error());
  auto hub = accounts.hub();
  if (!hub) return std::unexpected(hub.error());
  store::Store& directory = accounts.directory();

  // Reads beside the directory's writer: a creation waits for no other creation's commit here.
  auto existing = directory.read([&](Connection& conn) -> RelayResult<std::optional<api::VaultStoreView>> {
    auto found = store_for_vault(conn, caller.account_id, request.vault_id);
    if (!found) return std::unexpected(found.error());
    if (*found) return store_view(conn, **found, caller.account_id);
    // Asked only after the lookup for an existing store, so an account with no room left still
    // gets its store back on a repeated request.
    if (auto room = store_entries_room(conn, caller.account_id); !room) return std::unexpected(room.error());
    auto taken = store_id_taken((*hub)->config(), conn, *store);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return std::unexpected(hub::store_id_taken_error());
    return std::optional<api::VaultStoreView>();
  });
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::move(**existing);

  const Signer signer{caller.account_id, caller.public_key};
  // Repeats the room and list checks, since another request may have committed after the read
  // above. `store_entry` comes last, so the entry is made only when both pass. The lambda captures
  // by reference and must not be kept beyond this call.
  const hub::AccountPart account_part = [&](Connection& conn) -> RelayStatus {
    if (auto room = store_entries_room(conn, caller.account_id); !room) return room;
    auto named = named_by_list(conn, *store);
    if (!named) return std::unexpected(named.error());
    if (*named) return std::unexpected(hub::store_id_taken_error());
    return store_entry(conn, accounts.origin(), signer, *store, request.version, *signature, now);
  };
  const hub::NewVaultStore wanted{caller.account_id, caller.device_id, caller.public_key, request.vault_id, *name, *store};
  auto made = (*hub)->create_vault_store(wanted, account_part, now);
  if (!made) return std::unexpected(made.error());
  return directory.read([&](Connection& conn) { return store_view(conn, *made, caller.account_id); });
}

// The vault stores an account made, and those its devices are in.
constexpr const char* kStoresOfAccount =
    "SELECT id FROM (SELECT id, created_at FROM team WHERE kind = 'account' AND account_id = ?1 UNION "
    "SELECT id, created_at FROM team WHERE kind = 'account' AND id IN "
    "(SELECT team_id FROM account_store_device WHERE account_id = ?1)) ORDER BY created_at, id";

// The UNION in the query drops duplicates, so a store the account both made and has a device in is
// listed once. Each store goes through `store_view` with the caller's account as viewer, and one
// failing view fails the whole list.
RelayResult<api::VaultStoreList> list_stores(Accounts& accounts, const AccountCaller& caller) {
  return accounts.directory().with([&](Connection& conn) -> RelayResult<api::VaultStoreList> {
    // Two indexed halves: one OR over both made the engine scan every team.
    auto stores = store_ids(conn, kStoresOfAccount, caller.account_id);
    if (!stores) return std::unexpected(stores.error());
    api::VaultStoreList out;
    for (const auto& store : *stores) {
      auto view = store_view(conn, store, caller.account_id);
      if (!view) return std::unexpected(view.error());
      out.push_back(std::move(*view));
    }
    return out;
  });
}

RelayResult<api::VaultStoreDeleted> delete_store(Accounts& accounts, const AccountCaller& caller,
                                                 const ids::TeamId& store, std::uint64_t now) {
  auto hub = accounts.hub();
  if (!hub) return std::unexpected(hub.error());
  auto place = accounts.directory().with([&](Connection& conn) { return store_of(conn, caller, store); });
  if (!place) return std::unexpected(place.error());
  // Both conditions are needed: a guest's device in the store is refused because its account is
  // not the owner, and an owner's device outside the store because it is not a member.
  if (place->owner != caller.account_id || !place->caller_in) {
    return tovrel::fail("forbidden", "Only a device in the vault store, of the account that made it, deletes it.");
  }
  if (auto ok = (*hub)->delete_vault_store(store, "account:" + caller.account_id, now); !ok) {
    return std::unexpected(ok.error());
  }
  return api::VaultStoreDeleted{store.str()};
}

// The caller's device must itself be in the store. The target must be a live device of the owner,
// or of an account with an active share and a common group with the owner.
RelayResult<api::StoreDevice> add_device(Accounts& accounts, const AccountCaller& caller, const ids::TeamId& store,
                                         const api::StoreDeviceAdd& request, std::uint64_t now) {
  if (!secret::is_connect_id(request.device_id, secret::kDeviceIdPrefix)) {
    return tovrel::fail("invalid_request", "The device id is not valid.");
  }
  auto key = device::decode_public_key(request.public_key);
  if (!key) return tovrel::fail("invalid_request", "The public key is not a P-256 key.");
  auto hub = accounts.hub();
  if (!hub) return std::unexpected(hub.error());
  store::Store& directory = accounts.directory();

  // Holds copies of what the lookup found, because the values are used after the connection is
  // given back. `number` is set when the device is already in the store.
  struct Target {
    AccountCaller device;
    std::string owner;
    std::optional<std::uint64_t> number;
  };
  auto target = directory.with([&](Connection& conn) -> RelayResult<Target> {
    auto place = store_of(conn, caller, store);
    if (!place) return std::unexpected(place.error());
    if (!place->caller_in) return tovrel::fail("forbidden", "Only a device in the vault store adds a device to it.");
    auto found = live_device(conn, request.device_id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(not_in_group());
    // The owner's own devices need no share, so adding a second laptop of the owner skips both
    // this test and the group test below.
    if ((*found)->account_id != place->owner) {
      auto shared = share_active(conn, place->owner, store.str(), (*found)->account_id);
      if (!shared) return std::unexpected(shared.error());
      if (!*shared) return std::unexpected(not_in_group());
    }
    auto number = store_device_of(conn, store, request.device_id);
    if (!number) return std::unexpected(number.error());
    return Target{std::move(**found), std::move(place->owner), *number};
  });
  if (!target) return std::unexpected(target.error());
  if (target->device.account_id != target->owner) {
    // Called after the lookup has returned, because it takes the directory itself and not an open
    // connection.
    auto grouped = accounts.groups()->share_group(directory, target->owner, target->device.account_id);
    if (!grouped) return std::unexpected(grouped.error());
    if (!*grouped) return std::unexpected(not_in_group());
  }
  // The request carries the key the caller checked, so a directory entry with a different key
  // stops the addition. This comes before the next return, so even a repeated request with the
  // wrong key gets the conflict.
  if (target->device.public_key != *key) {
    return std::unexpected(conflict("That device has another key than the one you checked. Nothing was added."));
  }
  // A repeated request gets the number already assigned. It returns before the limit is counted,
  // so it still succeeds when the account has its full 10 devices.
  if (target->number) return api::StoreDevice{*target->number, request.device_id, target->device.account_id};
  auto count = directory.with([&](Connection& conn) { return account_devices_in(conn, store, target->device.account_id); });
  if (!count) return std::unexpected(count.error());
  // Counted per account and not per store: with 9 devices the tenth is added, with 10 the next is
  // refused, while another account in the same store has its own 10.
  if (*count >= kDevicesPerAccountInStore) {
    return tovrel::fail("account_limit", "This account has 10 devices in the vault store.");
  }
  const auto& device = target->device;
  // Passed to the hub so that the right to join is tested again on the connection it supplies,
  // with the key compared above. `device` refers into `target`, which lives until this function
  // returns.
  const hub::JoinCheck may_join = [&](Connection& conn) {
    return may_join_store(conn, store, device.device_id, device.account_id, device.public_key);
  };
  auto number = (*hub)->add_store_device(store, device.account_id, device.device_id, device.public_key, may_join, now);
  if (!number) return std::unexpected(number.error());
  return api::StoreDevice{*number, device.device_id, device.account_id};
}

}  // namespace tovrel_relay::server::account
