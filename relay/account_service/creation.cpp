/*
 * Makes an account out of a signed request body, and gives an identical repeat the first answer
 * again. A request passes two reads before any write: the first looks for an earlier identical
 * create, the second refuses a used key or a full relay, with the network's allowance and the
 * field checks between them. The grouped write transaction then asks the same questions again,
 * because other creates may have committed since those reads, and its answer decides. The body
 * hash, device key and id reservation stored there are what later calls look up.
 */
#include "relay/account_service/creation.hpp"

#include "relay/account_service/device_list.hpp"
#include "relay/account_service/device_records.hpp"
#include "relay/account_service/edge.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "relay/records_api/record.hpp"

namespace tovrel_relay::server::account {
namespace {

using store::db;

tovrel::Error key_was_used() { return conflict("This key is or was a device of an account."); }

// Binds the values in order, so the first one fills ?1 and the second ?2. A statement that yields
// no row counts as 0, while a failed prepare or step comes back as an error; kept_total relies on
// that difference.
RelayResult<std::uint64_t> count(Connection& conn, const char* sql, const std::vector<std::int64_t>& values) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(db(stmt.error()));
  for (std::size_t i = 0; i < values.size(); ++i) stmt->bind(static_cast<int>(i + 1), values[i]);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  return *row ? unsigned_of(stmt->column_int(0)) : 0;
}

// One answer for a closed relay, a full day and a full total, so the caller is not told which
// limit it met.
tovrel::Error no_new_accounts() {
  return {"busy", "Tovrel Connect makes no new accounts now. Try again later."};
}

// The accounts made in the last day, counted up to the daily limit: the count only has to
// tell whether the limit is reached, and stops reading the index there.
RelayResult<std::uint64_t> made_today(Connection& conn, const AccountLimits& limits, std::uint64_t now) {
  // Stops at 0, since the unsigned subtraction would wrap for a clock below one day. With now =
  // 100000 the bound is 13600: an account made at 13600 no longer counts, one made at 13601 still
  // does.
  const std::uint64_t since = now > kDaySeconds ? now - kDaySeconds : 0;
  // With per_day = 30 the inner query yields at most 30 rows, which is enough for the callers' >=
  // test.
  return count(conn, "SELECT count(*) FROM (SELECT 1 FROM account WHERE created_at > ?1 LIMIT ?2)",
               {clamp_i64(since), clamp_i64(limits.per_day)});
}

// The connection's own count of the accounts, made from one count of the rows on first use and
// kept by triggers of the connection in the same transactions as the rows (a rolled-back write
// takes its change of the count with it).
constexpr const char* kAccountTotal =
    "CREATE TEMP TABLE IF NOT EXISTS account_total (n INTEGER NOT NULL);"
    "CREATE TEMP TRIGGER IF NOT EXISTS account_total_added AFTER INSERT ON main.account "
    "BEGIN UPDATE account_total SET n = n + 1; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS account_total_removed AFTER DELETE ON main.account "
    "BEGIN UPDATE account_total SET n = n - 1; END;"
    "INSERT INTO account_total (n) SELECT count(*) FROM main.account "
    "WHERE NOT EXISTS (SELECT 1 FROM account_total);";

// The first read fails while the connection has no such table, and that failure is the cue to set
// it up. A lasting database error takes the same path and is then reported by the setup or by the
// second read.
RelayResult<std::uint64_t> kept_total(Connection& conn) {
  // The table comes with its row and triggers in one transaction, so it is never there alone.
  if (auto kept = count(conn, "SELECT n FROM temp.account_total", {})) return kept;
  // The batch can run again without harm: its IF NOT EXISTS clauses skip what is there, and the
  // last insert adds no second row. It has to run before the new account's row is written, or it
  // would count rows that the triggers had not yet followed.
  if (auto made = conn.exec(kAccountTotal); !made) return std::unexpected(db(made.error()));
  return count(conn, "SELECT n FROM temp.account_total", {});
}

// The checked fields of a create, in the order the refusals are given.
struct CheckedCreate {
  // Both names are held as canonical_name returned them, not as the client typed them.
  std::string name;
  std::string device_name;
  Bytes key;
  Bytes recovery_key;
  // Its signature has been verified by root_change, which matters because start_list writes the
  // entry without checking it.
  DeviceEntry root;
};

// Cheap format checks come first and the two signature verifications last. The first failure ends
// the check, so a request with several faults is told about the earliest one.
RelayResult<CheckedCreate> checked(const Accounts& accounts, const api::AccountCreate& request) {
  if (!secret::is_connect_id(request.account_id, secret::kAccountIdPrefix)) {
    return tovrel::fail("invalid_request", "The account id is acc_ and 10 characters of a-z2-7.");
  }
  auto name = device::canonical_name(request.name);
  if (!name) return tovrel::fail("invalid_request", device::name_format_sentence("name"));
  auto device_name = device::canonical_name(request.device_name);
  if (!device_name) return tovrel::fail("invalid_request", device::name_format_sentence("device name"));
  auto key = device::decode_public_key(request.public_key);
  if (!key) return tovrel::fail("invalid_request", "The public key is not a P-256 key.");
  auto recovery = device::decode_recovery_key(request.recovery_key);
  if (!recovery) return tovrel::fail("invalid_request", "The recovery key is b64u of 32 bytes.");
  auto signature = signature_of(request.signature);
  if (!signature) return std::unexpected(signature.error());
  auto statement = signature_of(request.statement);
  if (!statement) return std::unexpected(statement.error());
  // Built from the key texts as they were sent, not from the decoded bytes, so the client must
  // sign exactly the strings it puts in the body.
  const auto message = device::account_message(accounts.origin(), request.public_key, request.recovery_key);
  // Proves that the sender holds the private key. The origin is part of the message, so a
  // signature made for another address fails here as well, and the refusal names the origin.
  if (!device::verify(*key, message, *signature)) {
    return std::unexpected(not_signed_for_origin(accounts, "account message"));
  }
  // Uses the canonical device name, so the statement is checked against the name that will be
  // stored. The moves below come after this call because it still reads the name and the key.
  auto root = root_change(accounts.origin(), request.account_id, *device_name, *key, *statement);
  if (!root) return std::unexpected(root.error());
  return CheckedCreate{std::move(*name), std::move(*device_name), std::move(*key), std::move(*recovery),
                       std::move(*root)};
}

// Writes the account and its id reservation as two rows. The reservation sits in a table of its
// own so that it can outlast the account.
RelayStatus insert_account(Connection& conn, const api::AccountCreate& request, const CheckedCreate& fields,
                           const KeyHash& body_hash, std::uint64_t now) {
  auto account = conn.prepare(
      "INSERT INTO account (id, name, created_at, recovery_key, create_hash) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!account) return std::unexpected(db(account.error()));
  account->bind(1, request.account_id).bind(2, fields.name).bind(3, clamp_i64(now));
  // The body hash becomes create_hash, which earlier_create compares to recognise a repeat.
  account->bind_blob(4, fields.recovery_key).bind_blob(5, body_hash);
  if (auto ok = account->run(); !ok) return std::unexpected(db(ok.error()));
  auto used = conn.prepare("INSERT INTO account_id_used (id, created_at) VALUES (?1, ?2)");
  if (!used) return std::unexpected(db(used.error()));
  used->bind(1, request.account_id).bind(2, clamp_i64(now));
  if (auto ok = used->run(); !ok) return std::unexpected(db(ok.error()));
  return {};
}

// Runs inside the write transaction. All refusals come before the first account row is written; a
// failure after that point leaves rows behind unless the transaction is rolled back, so errors
// must be returned and not swallowed.
RelayResult<api::AccountCreated> create_in(Accounts& accounts, Connection& conn, const api::AccountCreate& request,
                                           const CheckedCreate& fields, const KeyHash& body_hash, std::uint64_t now) {
  auto earlier = earlier_create(conn, fields.key, body_hash);
  if (!earlier) return std::unexpected(earlier.error());
  // Of two identical requests that both passed the reads, the later one finds the rows of the
  // first here and returns its ids and time.
  if (auto* answer = std::get_if<api::AccountCreated>(&*earlier)) return *answer;
  if (std::holds_alternative<KeyUsed>(*earlier)) return std::unexpected(key_was_used());
  auto taken = account_id_used(conn, request.account_id);
  if (!taken) return std::unexpected(taken.error());
  if (*taken) return tovrel::fail("account_id_taken", "This account id is taken. Make a new id and sign again.");
  // Counts before the insert: with most = 10, nine accounts leave room for this one, and ten do
  // not.
  if (auto room = check_account_room_in_tx(conn, accounts.limits(), now); !room) return std::unexpected(room.error());
  if (auto ok = insert_account(conn, request, fields, body_hash, now); !ok) return std::unexpected(ok.error());
  auto device_id = insert_device(conn, request.account_id, fields.device_name, request.platform, fields.key,
                                 std::nullopt, now);
  if (!device_id) return std::unexpected(device_id.error());
  if (auto ok = start_list(conn, accounts.origin(), request.account_id, fields.root, now); !ok) {
    return std::unexpected(ok.error());
  }
  const tovrel::json::Json detail{{"account_id", request.account_id}, {"device_id", *device_id}};
  // Written on the same connection, so the audit row is committed or undone together with the
  // account.
  auto audited = accounts.audit().write_on(conn, now, "account:" + request.account_id, "account_created",
                                           std::nullopt, detail);
  if (!audited) return std::unexpected(audited.error());
  return api::AccountCreated{request.account_id, *device_id, now};
}

}  // namespace

// Has three outcomes: monostate when the key has no record, AccountCreated when this very body
// made a live account with it, and KeyUsed for anything else.
RelayResult<EarlierCreate> earlier_create(Connection& conn, const Bytes& key, const KeyHash& body_hash) {
  auto used = key_used(conn, key_hash_of(key));
  if (!used) return std::unexpected(used.error());
  if (!*used) return EarlierCreate{};
  // Both the body hash and the key must match, and the device must not be revoked. Once that
  // device is revoked, a repeat of its create is answered as a used key.
  auto stmt = conn.prepare(
      "SELECT a.id, d.id, a.created_at FROM account a JOIN account_device d ON d.account_id = a.id "
      "WHERE a.create_hash = ?1 AND d.public_key = ?2 AND d.revoked_at IS NULL");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind_blob(1, body_hash).bind_blob(2, key);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return EarlierCreate{KeyUsed{}};
  return EarlierCreate{api::AccountCreated{stmt->column_text(0), stmt->column_text(1), unsigned_of(stmt->column_int(2))}};
}

// The total is read from the rows but stops at the limit, so with most = 1000 no more than 1000
// rows are visited.
RelayStatus check_account_room(Connection& conn, const AccountLimits& limits, std::uint64_t now) {
  if (limits.per_day == 0 || limits.most == 0) return std::unexpected(no_new_accounts());
  auto today = made_today(conn, limits, now);
  if (!today) return std::unexpected(today.error());
  auto all = count(conn, "SELECT count(*) FROM (SELECT 1 FROM account LIMIT ?1)", {clamp_i64(limits.most)});
  if (!all) return std::unexpected(all.error());
  if (*today >= limits.per_day || *all >= limits.most) return std::unexpected(no_new_accounts());
  return {};
}

RelayStatus check_account_room_in_tx(Connection& conn, const AccountLimits& limits, std::uint64_t now) {
  if (limits.per_day == 0 || limits.most == 0) return std::unexpected(no_new_accounts());
  auto today = made_today(conn, limits, now);
  if (!today) return std::unexpected(today.error());
  // Differs from check_account_room in this step alone. The kept count also includes accounts
  // added earlier in the same open transaction.
  auto all = kept_total(conn);
  if (!all) return std::unexpected(all.error());
  if (*today >= limits.per_day || *all >= limits.most) return std::unexpected(no_new_accounts());
  return {};
}

// Looks in both tables, so an account row without a reservation blocks its id too. The answer is
// whether a row came back; its value is not read.
RelayResult<bool> account_id_used(Connection& conn, std::string_view account_id) {
  auto stmt = conn.prepare(
      "SELECT 1 FROM account_id_used WHERE id = ?1 UNION ALL SELECT 1 FROM account WHERE id = ?1 LIMIT 1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, account_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  return *row;
}

// One new account of the network's allowance for today, spent whatever comes of the create.
RelayStatus spend_network_allowance(Accounts& accounts, std::string_view prefix, std::uint64_t now) {
  auto ticket = accounts.network_accounts().reserve(prefix, accounts.limits().per_day, now);
  if (!ticket) {
    // Only this code gets the sentence about the network; other errors pass through unchanged.
    if (ticket.error().code == "rate_limited") {
      return tovrel::fail("rate_limited", "This network made its new accounts for today. Try again tomorrow.");
    }
    return std::unexpected(ticket.error());
  }
  // Settles the spend before the create is attempted, so a later refusal does not hand the share
  // back.
  ticket->commit();
  return {};
}

RelayResult<tovrel::json::Json> create(Accounts& accounts, std::string_view body, std::optional<std::string_view> prefix,
                                       std::uint64_t now) {
  // A parse failure is held here and returned further down, after the allowance is spent, so that
  // malformed bodies use up the network's share.
  auto request = strict<api::AccountCreate>(body);
  std::optional<KeyHash> hash;
  if (request) {
    if (auto key = device::decode_public_key(request->public_key)) {
      hash = body_hash(*request);
      // Comes before the allowance and the limits, so a client that lost the first answer can ask
      // again at no cost, even on a full relay.
      auto earlier = accounts.directory().read([&](Connection& conn) { return earlier_create(conn, *key, *hash); });
      if (!earlier) return std::unexpected(earlier.error());
      // A used key does not end the request here; it is refused after the allowance is spent and
      // the fields are checked.
      if (auto* answer = std::get_if<api::AccountCreated>(&*earlier)) return api::to_value(*answer);
    }
  }
  if (prefix) {
    if (auto spent = spend_network_allowance(accounts, *prefix, now); !spent) return std::unexpected(spent.error());
  }
  if (!request) return std::unexpected(request.error());
  auto fields = checked(accounts, *request);
  if (!fields) return std::unexpected(fields.error());
  if (!hash) hash = body_hash(*request);

  // Turns away used keys and full relays on a read, without occupying the writer. Passing it
  // promises nothing, since create_in decides again.
  auto room = accounts.directory().read([&](Connection& conn) -> RelayStatus {
    auto earlier = earlier_create(conn, fields->key, *hash);
    if (!earlier) return std::unexpected(earlier.error());
    if (std::holds_alternative<KeyUsed>(*earlier)) return std::unexpected(key_was_used());
    return check_account_room(conn, accounts.limits(), now);
  });
  if (!room) return std::unexpected(room.error());

  // Accounts made at once share their commit.
  auto created = accounts.directory().tx_grouped(
      [&](Connection& conn) { return create_in(accounts, conn, *request, *fields, *hash, now); });
  if (!created) return std::unexpected(created.error());
  return api::to_value(*created);
}

}  // namespace tovrel_relay::server::account
