/*
 * Gives an account back to the holder of its recovery code, on a new device. `recover` checks the
 * body first, then reads the account and verifies the recovery signature outside any transaction.
 * `recover_tx` repeats the checks that may have changed since and writes everything in one
 * transaction. Retired devices are forgotten and former stores deleted only after that commit. A
 * wrong signature is counted in `RecoveryState`, by account and by network.
 */
#include "relay/account_service/recovery.hpp"

#include <ctime>

#include <fmt/format.h>

#include "relay/account_service/device_list.hpp"
#include "relay/account_service/device_records.hpp"
#include "relay/account_service/edge.hpp"
#include "relay/account_service/joins.hpp"
#include "relay/account_service/revoke.hpp"
#include "relay/account_service/vault_stores.hpp"
#include "relay/device/statements.hpp"
#include "relay/secret/tokens.hpp"

namespace tovrel_relay::server::account {
namespace {

using store::db;

// A malformed account id, an unknown account and a wrong signature all get this one sentence, so
// the answer does not tell which accounts exist.
tovrel::Error not_signed() { return {"forbidden", "The recovery key did not sign this for this account."}; }

// A request that passed the checks without a store. `recovery_key` is the new one that will
// replace the stored one, not the one that has to have signed. `message` is kept because the
// recovery signature covers the same bytes and can be verified only once the stored key has been
// read.
struct Checked {
  api::AccountRecover request;
  std::string device_name;
  Bytes key;
  Bytes recovery_key;
  DeviceEntry root;
  Bytes message;
};

// Steps that need no store: the fields and the new key's two signatures.
RelayResult<Checked> checked_request(const Accounts& accounts, std::string_view body) {
  auto request = strict<api::AccountRecover>(body);
  if (!request) return std::unexpected(request.error());
  if (!secret::is_connect_id(request->account_id, secret::kAccountIdPrefix)) return std::unexpected(not_signed());
  auto name = device::canonical_name(request->device_name);
  if (!name) return tovrel::fail("invalid_request", device::name_format_sentence("device name"));
  auto key = public_key_of(request->public_key);
  if (!key) return std::unexpected(key.error());
  auto recovery_key = device::decode_recovery_key(request->recovery_key);
  if (!recovery_key) return tovrel::fail("invalid_request", "The recovery key is b64u of 32 bytes.");
  auto signature = signature_of(request->signature);
  if (!signature) return std::unexpected(signature.error());
  auto statement = signature_of(request->statement);
  if (!statement) return std::unexpected(statement.error());
  // Includes the new recovery key, so a signature over this message also approves the replacement
  // of the code. The device name is not part of it; the root statement below is checked against
  // the name.
  Bytes message = device::account_recover_message(accounts.origin(), request->account_id, request->public_key,
                                                  request->recovery_key);
  // Proves that the sender holds the private key of the new device. It says nothing yet about the
  // right to the account.
  if (!device::verify(*key, message, *signature)) {
    return std::unexpected(not_signed_for_origin(accounts, "recover message"));
  }
  auto root = root_change(accounts.origin(), request->account_id, *name, *key, *statement);
  if (!root) return std::unexpected(root.error());
  return Checked{std::move(*request), std::move(*name), std::move(*key), std::move(*recovery_key),
                 std::move(*root), std::move(message)};
}

// A device of the account that still holds it: not removed and signed in lately.
struct LiveDevice {
  std::string name;
  std::uint64_t seen_at = 0;
};

// What decides whether a recovery may go ahead. It is read once before the signature check and
// again inside the transaction.
struct Standing {
  std::optional<Bytes> recovery_key;  // none: no such account
  std::vector<LiveDevice> live_devices;
};

// Formats a time as its UTC date: 86400 gives 1970-01-02. `tm_year` counts from 1900 and `tm_mon`
// from 0, hence the two additions.
std::string day_of(std::uint64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  (void)::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Given only to the holder of the recovery code: which devices hold the account, and from
// when the code works without removing them.
tovrel::Error still_held(const std::vector<LiveDevice>& devices) {
  // Expects at least one device. The date from which the code works follows from the latest
  // sign-in, since a single live device is enough to block the recovery.
  std::string seen;
  std::uint64_t latest = 0;
  for (const auto& d : devices) {
    if (!seen.empty()) seen += ", ";
    seen += fmt::format("\"{}\" last signed in on {} UTC", d.name, day_of(d.seen_at));
    latest = std::max(latest, d.seen_at);
  }
  return {"device_live",
          fmt::format("This account still has a live device: {}. A device counts as live until it is removed or "
                      "has not signed in for {} days, so this recovery code works from {} UTC, or at once after "
                      "that device is removed on another device of the account. Nothing changed.",
                      seen, kLiveDeviceSeconds / 86400, day_of(latest + kLiveDeviceSeconds))};
}

RelayResult<Standing> standing_of(Connection& conn, std::string_view account_id, std::uint64_t now) {
  auto stmt = conn.prepare("SELECT recovery_key FROM account WHERE id = ?1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, account_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  // An unknown account is a result without a key and not an error, so the caller can treat it like
  // a wrong guess.
  if (!*row) return Standing{};
  Standing out{stmt->column_blob(0), {}};
  // A device that never signed in was last seen when it was added.
  auto devices = conn.prepare(
      "SELECT name, coalesce(last_seen_at, created_at) AS seen FROM account_device WHERE account_id = ?1 "
      "AND revoked_at IS NULL AND coalesce(last_seen_at, created_at) > ?2 ORDER BY seen DESC, id");
  if (!devices) return std::unexpected(db(devices.error()));
  // Floored at 0 against unsigned wrap. The query compares strictly, so a device stops being live
  // at exactly its last sign-in plus `kLiveDeviceSeconds`, which is the moment that `still_held`
  // names.
  const std::uint64_t since = now > kLiveDeviceSeconds ? now - kLiveDeviceSeconds : 0;
  devices->bind(1, account_id).bind(2, clamp_i64(since));
  for (;;) {
    auto next = devices->step();
    if (!next) return std::unexpected(db(next.error()));
    if (!*next) break;
    out.live_devices.push_back({devices->column_text(0), unsigned_of(devices->column_int(1))});
  }
  return out;
}

// Returns an error on both paths, so callers may read `error()` without a check. Once a limit is
// reached, its refusal takes the place of the usual sentence.
RelayStatus refused_guess(Accounts& accounts, std::string_view account_id, const KeyHash& network, std::uint64_t now) {
  if (auto counted = accounts.recovery_failed(account_id, network, now); !counted) return counted;
  return std::unexpected(not_signed());
}

// Carries the store and device ids out of the transaction, for the work that has to wait for the
// commit.
struct Recovered {
  api::AccountRecovered answer;
  std::vector<ids::TeamId> stores;
  std::vector<std::string> retired;  // devices that had not signed in for long and lose the account
};

// The account's devices that are not removed: by now none has signed in lately, and a lost
// or stolen one must not keep the account that the code takes back.
RelayResult<std::vector<std::string>> retire_stale_devices(Connection& conn, std::string_view account_id,
                                                           std::uint64_t now) {
  auto stmt = conn.prepare("SELECT id FROM account_device WHERE account_id = ?1 AND revoked_at IS NULL ORDER BY id");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, account_id);
  // The ids are collected first, because changing rows of a table while a query still steps
  // through it leaves open which rows that query will see.
  std::vector<std::string> stale;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) break;
    stale.push_back(stmt->column_text(0));
  }
  for (const auto& id : stale) {
    if (auto ok = retire_device(conn, id, now); !ok) return std::unexpected(ok.error());
  }
  return stale;
}

// `recovery_key` is the stored key that the signature was verified against, and `hash` identifies
// the request for later repeats.
RelayResult<Recovered> recover_tx(Accounts& accounts, const Checked& in, const Bytes& recovery_key,
                                  const KeyHash& hash, std::uint64_t now) {
  const std::string& account_id = in.request.account_id;
  return accounts.directory().tx([&](Connection& conn) -> RelayResult<Recovered> {
    auto standing = standing_of(conn, account_id, now);
    if (!standing) return std::unexpected(standing.error());
    // Time has passed since the first read. If another recovery or a rotation has replaced the key
    // meanwhile, the verified signature no longer counts.
    if (standing->recovery_key != recovery_key) return std::unexpected(not_signed());
    // Checked again, since a device may have signed in between the read and this transaction.
    if (!standing->live_devices.empty()) return std::unexpected(still_held(standing->live_devices));
    auto stores = owned_stores(conn, account_id);
    if (!stores) return std::unexpected(stores.error());
    // Has to come before `insert_device`: it retires every device that is not yet removed, and
    // would retire the new one too.
    auto retired = retire_stale_devices(conn, account_id, now);
    if (!retired) return std::unexpected(retired.error());
    auto device_id = insert_device(conn, account_id, in.device_name, in.request.platform, in.key, std::nullopt, now);
    if (!device_id) return std::unexpected(device_id.error());
    if (auto ok = start_list(conn, accounts.origin(), account_id, in.root, now); !ok) return std::unexpected(ok.error());
    // Stores the hash, the time, the new device and the store count, from which `earlier_recovery`
    // rebuilds the answer. Replacing the recovery key makes the code just used worthless for
    // another recovery.
    auto update = conn.prepare(
        "UPDATE account SET recovery_key = ?2, recover_hash = ?3, recovered_at = ?4, recover_device = ?5, "
        "recover_deleted = ?6, recovery_rotated_at = NULL, recovery_rotated_by = NULL WHERE id = ?1");
    if (!update) return std::unexpected(db(update.error()));
    update->bind(1, account_id).bind_blob(2, in.recovery_key).bind_blob(3, hash).bind(4, clamp_i64(now));
    update->bind(5, *device_id).bind(6, static_cast<std::int64_t>(stores->size()));
    if (auto ok = update->run(); !ok) return std::unexpected(db(ok.error()));
    const api::AccountRecovered answer{account_id, *device_id, stores->size()};
    // Written on the same connection, so the audit row commits or rolls back with the recovery. It
    // also lists the retired devices, which the answer to the client leaves out.
    auto audited = accounts.audit().write_on(
        conn, now, "account:" + account_id, "account_recovered", std::nullopt,
        tovrel::json::Json{{"account_id", account_id},
                           {"device_id", *device_id},
                           {"deleted_stores", stores->size()},
                           {"retired_devices", *retired}});
    if (!audited) return std::unexpected(audited.error());
    return Recovered{answer, std::move(*stores), std::move(*retired)};
  });
}

// The account's former stores go once the recovery has committed; one that cannot be
// deleted now is reported and stays for the account's deletion.
void delete_former_stores(Accounts& accounts, const Recovered& done, std::uint64_t now) {
  auto hub = accounts.hub();
  if (!hub) return;
  for (const auto& store : done.stores) {
    // One failure does not stop the loop, and the recovery stands whatever happens here.
    if (auto ok = (*hub)->delete_vault_store(store, "account:" + done.answer.account_id, now); !ok) {
      audit::report("a recovered account's vault store " + store.str() + " was not deleted: " + ok.error().message);
    }
  }
}

}  // namespace

// Finds the answer of a recovery that this same request already completed. The hash has to match,
// the recovery has to be younger than `kRecoveryRepeatSeconds`, and its device must not have been
// removed since, or a repeat would hand out the id of a dead device. An empty result means that
// the request is not a repeat.
RelayResult<std::optional<api::AccountRecovered>> earlier_recovery(Connection& conn, std::string_view account_id,
                                                                   const KeyHash& body_hash, std::uint64_t now) {
  auto stmt = conn.prepare(
      "SELECT a.recover_device, a.recover_deleted FROM account a JOIN account_device d ON d.id = a.recover_device "
      "AND d.account_id = a.id AND d.revoked_at IS NULL WHERE a.id = ?1 AND a.recover_hash = ?2 AND a.recovered_at > ?3");
  if (!stmt) return std::unexpected(db(stmt.error()));
  const std::uint64_t since = now > kRecoveryRepeatSeconds ? now - kRecoveryRepeatSeconds : 0;
  stmt->bind(1, account_id).bind_blob(2, body_hash).bind(3, clamp_i64(since));
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::optional<api::AccountRecovered>();
  return std::optional<api::AccountRecovered>(
      api::AccountRecovered{std::string(account_id), stmt->column_text(0), unsigned_of(stmt->column_int(1))});
}

RelayResult<api::AccountRecovered> recover(Accounts& accounts, std::string_view body,
                                           std::optional<std::string_view> prefix, std::uint64_t now) {
  auto in = checked_request(accounts, body);
  if (!in) return std::unexpected(in.error());
  const std::string& account_id = in->request.account_id;
  // Taken over the parsed request and not over the raw body bytes.
  const KeyHash hash = body_hash(in->request);
  const KeyHash key_hash = key_hash_of(in->key);
  struct Read {
    std::optional<api::AccountRecovered> earlier;
    Standing standing;
    bool key_known = false;
  };
  auto read = accounts.directory().with([&](Connection& conn) -> RelayResult<Read> {
    auto earlier = earlier_recovery(conn, account_id, hash, now);
    if (!earlier) return std::unexpected(earlier.error());
    // A repeat needs nothing else, so the standing is left empty and is not looked at afterwards.
    if (*earlier) return Read{std::move(*earlier), {}, false};
    auto standing = standing_of(conn, account_id, now);
    if (!standing) return std::unexpected(standing.error());
    auto known = key_used(conn, key_hash);
    if (!known) return std::unexpected(known.error());
    return Read{std::nullopt, std::move(*standing), *known};
  });
  if (!read) return std::unexpected(read.error());
  // Has to come before the signature check: the completed recovery replaced the stored key, so a
  // client that resends after a lost answer would fail that check and be counted as a wrong guess.
  if (read->earlier) return std::move(*read->earlier);

  const KeyHash network = accounts.prefix_tag(prefix);
  // Text that does not decode and a signature that is too long both become empty, so they take the
  // path of a wrong guess and are counted, with no error of their own.
  auto recovery_signature = device::decode_b64(in->request.recovery_signature).value_or(Bytes{});
  if (recovery_signature.size() > device::kRecoverySignatureBytes) recovery_signature.clear();
  // Verifies against a decoy key and drops the result, so an unknown account costs about the same
  // work as a known one and the response time does not give it away.
  if (!read->standing.recovery_key) {
    (void)device::verify_recovery(accounts.decoy_recovery_key().public_key(), in->message, recovery_signature);
    return std::unexpected(refused_guess(accounts, account_id, network, now).error());
  }
  const Bytes& recovery_key = *read->standing.recovery_key;
  // Only failures reach the counters. A correct code is therefore not held back by the wrong
  // guesses of others, even when the limit for the account is reached.
  if (!device::verify_recovery(recovery_key, in->message, recovery_signature)) {
    return std::unexpected(refused_guess(accounts, account_id, network, now).error());
  }
  // This and the next refusal tell something about devices, so they come after the signature has
  // been verified.
  if (!read->standing.live_devices.empty()) return std::unexpected(still_held(read->standing.live_devices));
  if (read->key_known) return std::unexpected(conflict("This key is or was a device of an account. Make a new key."));

  auto done = recover_tx(accounts, *in, recovery_key, hash, now);
  if (!done) return std::unexpected(done.error());
  // Done after the commit, because a recovery that was rolled back must leave its devices as they
  // were.
  for (const auto& device : done->retired) forget_device(accounts, device);
  delete_former_stores(accounts, *done, now);
  return done->answer;
}

// Counts a failed try for the account and for the network, or refuses when either has used up its
// limit. It takes no lock of its own, so calls must not overlap.
RelayStatus RecoveryState::fail(std::string_view account_id, const KeyHash& network, std::uint64_t now) {
  // A window runs from its first failure and is not extended by later ones. Ended windows are
  // dropped from both maps before any count is read, so an old failure neither limits a caller nor
  // takes up room.
  const auto stale = [&](const auto& entry) { return now >= entry.second.first + kRecoveryWindowSeconds; };
  std::erase_if(accounts_, stale);
  std::erase_if(networks_, stale);
  const auto account = accounts_.find(account_id);
  const auto tag = networks_.find(network);
  // Tested before counting: with a limit of 5, five failures are counted and the sixth is refused
  // without raising the count.
  if ((account != accounts_.end() && account->second.count >= kRecoveryFailuresPerAccount) ||
      (tag != networks_.end() && tag->second.count >= kRecoveryFailuresPerNetwork)) {
    return tovrel::fail("rate_limited", "Too many recovery tries for this account. Try again in an hour.");
  }
  // A full map turns away only tries that would need a new entry; an account or network already
  // counted goes on.
  if ((account == accounts_.end() && accounts_.size() >= kRecoveryEntries) ||
      (tag == networks_.end() && networks_.size() >= kRecoveryEntries)) {
    return tovrel::fail("busy", "Connect holds too many recovery tries. Try again later.");
  }
  // Both maps are changed only after all refusals, so a refused try does not count in one of them
  // alone.
  ++accounts_.try_emplace(std::string(account_id), Window{now, 0}).first->second.count;
  ++networks_.try_emplace(network, Window{now, 0}).first->second.count;
  return {};
}

}  // namespace tovrel_relay::server::account
