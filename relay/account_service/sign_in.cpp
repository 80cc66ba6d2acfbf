/*
 * Signs account devices in and recognises their tokens afterwards. challenge hands out a nonce
 * that carries its own expiry and a MAC, so nothing is stored for it; token checks that MAC, the
 * time and the device's signature, then looks the device up and has the shared AuthState record
 * the token and the spent nonce together. authenticate finds a token by its hash and asks the
 * directory again whether the device is live. The AuthState is reached through with_auth, the
 * tables through the directory connection.
 */
#include "relay/account_service/sign_in.hpp"

#include <algorithm>

#include "common/random.hpp"
#include "relay/account_service/device_list.hpp"
#include "relay/account_service/device_records.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "relay/records_api/enrolment.hpp"
#include "relay/records_api/record.hpp"

namespace tovrel_relay::server::account {
namespace {

using store::db;

// The nonce is laid out as 12 random bytes, then 4 bytes of expiry, then the MAC. These first 16
// bytes are the head that the MAC covers; challenge and token must agree on the layout.
constexpr std::size_t kNonceRandomBytes = 12;
constexpr std::size_t kNonceHeadBytes = 16;
constexpr std::size_t kMaxNonceText = 46;
constexpr std::uint64_t kHour = 3600;
// The nonce's expiry is a 32-bit field: the clock must stay this far below its end.
constexpr std::uint64_t kClockEnd = (std::uint64_t{1} << 32) - kNonceSeconds;

// The sum stops at the largest signed 64-bit value instead of wrapping, so a huge time cannot turn
// into an early expiry.
std::uint64_t later(std::uint64_t now, std::uint64_t seconds) {
  return static_cast<std::uint64_t>(saturating_add(clamp_i64(now), clamp_i64(seconds)));
}

// What a key without an account_key row of the account is told: its join decides.
RelayStatus join_state_allows(Connection& conn, std::string_view account_id, const Bytes& key, std::uint64_t now) {
  // Called when the account has no record of the key, so every path here ends in an error and only
  // its kind differs. The newest join decides, so an old refusal does not hide a later request. A
  // pending join whose expiry equals now is already expired and falls through to join_refused.
  auto stmt = conn.prepare(
      "SELECT state, expires_at FROM account_join WHERE account_id = ?1 AND public_key = ?2 ORDER BY id DESC LIMIT 1");
  if (!stmt) return std::unexpected(db(stmt.error()));
  stmt->bind(1, account_id).bind_blob(2, key);
  auto row = stmt->step();
  if (!row) return std::unexpected(db(row.error()));
  if (!*row) return std::unexpected(unauthenticated());
  const std::string state = stmt->column_text(0);
  if (state == "pending" && now < unsigned_of(stmt->column_int(1))) {
    return tovrel::fail("join_pending", "The other device has not confirmed yet.");
  }
  if (state == "confirmed") return std::unexpected(unauthenticated());
  return tovrel::fail("join_refused", "The other device refused, or the link expired.");
}

// Needs at least four bytes. Each one is widened before the shift; the bytes 0, 1, 0, 2 give
// 65538.
std::uint32_t read_be32(std::span<const std::uint8_t> bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// The device of the key in the account, marked seen; device_removed for a key the
// account had, unauthenticated for any other.
RelayResult<std::string> signed_in_device(Accounts& accounts, std::string_view account_id, const Bytes& key,
                                          const KeyHash& key_hash, std::uint64_t now) {
  // The lookup and the update share one transaction, so the device cannot be removed between them.
  return accounts.directory().tx([&](Connection& conn) -> RelayResult<std::string> {
    auto stmt = conn.prepare(
        "SELECT id FROM account_device WHERE account_id = ?1 AND public_key = ?2 AND revoked_at IS NULL");
    if (!stmt) return std::unexpected(db(stmt.error()));
    stmt->bind(1, account_id).bind_blob(2, key);
    auto row = stmt->step();
    if (!row) return std::unexpected(db(row.error()));
    if (!*row) {
      // No live device has this key. If the account once had it, the caller is told so; this is
      // said only after token verified the signature, so only the key's holder learns it.
      auto had = key_of_account(conn, key_hash, account_id);
      if (!had) return std::unexpected(had.error());
      return std::unexpected(*had ? device_removed() : unauthenticated());
    }
    std::string device_id = stmt->column_text(0);
    auto seen = conn.prepare("UPDATE account_device SET last_seen_at = ?1 WHERE id = ?2");
    if (!seen) return std::unexpected(db(seen.error()));
    // Rounded down to the full hour, so the table holds no finer time: 7300 is stored as 7200.
    seen->bind(1, clamp_i64(now - now % kHour)).bind(2, device_id);
    if (auto ok = seen->run(); !ok) return std::unexpected(db(ok.error()));
    return device_id;
  });
}

}  // namespace

RelayResult<tovrel::json::Json> challenge(Accounts& accounts, const api::AccountChallengeRequest& request,
                                          std::uint64_t now) {
  // The form of the id is checked first, which spares key decoding and the directory for malformed
  // requests.
  if (!secret::is_connect_id(request.account_id, secret::kAccountIdPrefix)) return std::unexpected(unauthenticated());
  const auto key = device::decode_public_key(request.public_key);
  if (!key) return tovrel::fail("invalid_request", "The public key is not a P-256 key.");
  const KeyHash key_hash = key_hash_of(*key);

  auto allowed = accounts.directory().with([&](Connection& conn) -> RelayStatus {
    auto known = key_of_account(conn, key_hash, request.account_id);
    if (!known) return std::unexpected(known.error());
    // A removed device's key passes here too, so that its holder can go on to token and get the
    // device_removed answer.
    if (*known) return {};
    return join_state_allows(conn, request.account_id, *key, now);
  });
  if (!allowed) return std::unexpected(allowed.error());

  // The nonce's expiry is counted on the clock the AuthState gives, the same source token uses
  // when it checks it.
  const std::uint64_t clock = accounts.with_auth([&](AuthState& state) { return state.advance_clock(now); });
  if (clock >= kClockEnd) return tovrel::fail("relay_error", "The clock is past the nonce format.");
  NonceBytes nonce{};
  if (!tovrel::fill_random(std::span(nonce).first(kNonceRandomBytes))) {
    return tovrel::fail("relay_error", "The system has no random source.");
  }
  // The check against kClockEnd makes this cast lossless: the clock lies below 2^32 -
  // kNonceSeconds, so the sum stays below 2^32.
  const auto expiry = static_cast<std::uint32_t>(clock + kNonceSeconds);
  // Highest byte first, as read_be32 reads it: an expiry of 65538 is written as 0, 1, 0, 2.
  for (int i = 0; i < 4; ++i) nonce[kNonceRandomBytes + i] = static_cast<std::uint8_t>(expiry >> (24 - 8 * i));
  // The MAC binds the head to this account and this key, so a nonce given to one device fails for
  // another. It must fill the rest of the array exactly, since token compares all bytes from 16
  // on.
  const auto mac = accounts.nonce_mac(request.account_id, key_hash, std::span(nonce).first(kNonceHeadBytes));
  std::copy(mac.begin(), mac.end(), nonce.begin() + kNonceHeadBytes);

  const api::Challenge answer{device::encode_b64(nonce), later(now, kNonceSeconds),
                              std::string(device::trimmed_origin(accounts.origin()))};
  return api::to_value(answer);
}

// The checks run from those that need no table to those that write: nonce, signature, replay,
// device, grant. Until the device lookup every refusal is the same unauthenticated answer, so a
// caller does not learn which check failed.
RelayResult<tovrel::SecretText> token(Accounts& accounts, const api::AccountTokenRequest& request, std::uint64_t now) {
  // The curve check is the signature check's own: a point off the curve fails there with
  // the same answer, and is not paid for twice.
  const auto key = device::decode_public_key_form(request.public_key);
  if (!key) return std::unexpected(unauthenticated());
  const KeyHash key_hash = key_hash_of(*key);
  const std::uint64_t clock = accounts.with_auth([&](AuthState& state) { return state.advance_clock(now); });

  // The text length is bounded before decoding, and the exact size is required after it, so the
  // fixed offsets below stay inside the array.
  const auto nonce_bytes = request.nonce.size() <= kMaxNonceText ? device::decode_b64(request.nonce) : std::nullopt;
  if (!nonce_bytes || nonce_bytes->size() != std::tuple_size_v<NonceBytes>) return std::unexpected(unauthenticated());
  NonceBytes nonce{};
  std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());
  const auto head = std::span<const std::uint8_t>(nonce).first(kNonceHeadBytes);
  const auto mac = accounts.nonce_mac(request.account_id, key_hash, head);
  const std::uint64_t expiry = read_be32(std::span<const std::uint8_t>(nonce).subspan(kNonceRandomBytes, 4));
  // A nonce made at clock 1000 expires at 1000 + kNonceSeconds and is good up to the second
  // before. The upper bound refuses an expiry further ahead than a nonce made now could have.
  if (!tovrel::constant_time_equal(mac, std::span<const std::uint8_t>(nonce).subspan(kNonceHeadBytes)) ||
      !(clock < expiry && expiry <= clock + kNonceSeconds)) {
    return std::unexpected(unauthenticated());
  }
  const auto signature =
      request.signature.size() <= kMaxSignatureText ? device::decode_b64(request.signature) : std::nullopt;
  if (!signature || signature->size() > device::kMaxSignatureBytes) return std::unexpected(unauthenticated());
  // Built from the key and nonce texts as sent, so the device must have signed exactly the
  // spelling it put in the request.
  const auto message =
      device::account_sign_in_message(accounts.origin(), request.account_id, request.public_key, request.nonce);
  if (!device::verify(*key, message, *signature)) return std::unexpected(unauthenticated());

  // A replayed nonce is refused before the directory is touched, so that it changes nothing;
  // `grant` checks again for a replay that races this one.
  if (accounts.with_auth([&](AuthState& state) { return state.spent(nonce); })) {
    return std::unexpected(unauthenticated());
  }
  // Runs after the signature check because it writes last_seen_at; a request without the key must
  // not mark a device as seen.
  auto device_id = signed_in_device(accounts, request.account_id, *key, key_hash, now);
  if (!device_id) return std::unexpected(device_id.error());
  auto text = secret::new_account_token(request.account_id);
  if (!text) return std::unexpected(text.error());
  const std::uint64_t expires_at = later(now, kAccountTokenSeconds);
  const auto hash = secret::token_hash(text->view());
  // Storing the token and spending the nonce happen in one call under with_auth, so of two racing
  // requests with the same nonce one is refused. The state is given the token's hash, not its
  // text; the text leaves only in the answer below.
  auto granted = accounts.with_auth([&](AuthState& state) {
    return state.grant(hash, Token{request.account_id, *device_id, expires_at}, nonce, UsedNonce{key_hash, expiry},
                       now, clock);
  });
  if (!granted) return std::unexpected(granted.error());
  return api::secret_answer_text(api::AccountToken{tovrel::SecretText(text->view()), expires_at, request.account_id, *device_id});
}

RelayResult<AccountCaller> authenticate(Accounts& accounts, std::optional<std::string_view> bearer,
                                        std::uint64_t now) {
  if (!bearer) return std::unexpected(unauthenticated());
  const std::string_view text = *bearer;
  // The token must take up the whole text: a valid token with anything behind it does not count.
  const bool account_shape =
      text.starts_with(secret::kAccountTokenPrefix) && secret::token_len_at(text) == std::optional(text.size());
  if (!account_shape) {
    // A well-formed token of another kind is told that the route needs an account device, instead
    // of being treated as unknown.
    if (secret::parse_token(text)) {
      return tovrel::fail("account_required", "This route needs an Tovrel Connect account device.");
    }
    return std::unexpected(unauthenticated());
  }
  // The account id stands right behind the prefix. It must match both the held token and the
  // device's row, so the three cannot disagree.
  const std::string_view account_id = text.substr(secret::kAccountTokenPrefix.size(), 14);
  const auto held = accounts.with_auth([&](AuthState& state) { return state.find(secret::token_hash(text), now); });
  if (!held || held->account_id != account_id) return std::unexpected(unauthenticated());

  return accounts.directory().with([&](Connection& conn) -> RelayResult<AccountCaller> {
    // Asked on every call, so a token still held in memory stops working as soon as its device is
    // no longer live.
    auto device = live_device(conn, held->device_id);
    if (!device) return std::unexpected(device.error());
    if (!*device || (*device)->account_id != account_id) return std::unexpected(unauthenticated());
    // Writes only when the hour changes: calls at 7300 and 7900 both give 7200, and the second
    // changes no row. IS NOT also matches a NULL, so a device not seen before gets its first time.
    auto seen = conn.prepare(
        "UPDATE account_device SET last_seen_at = ?1 WHERE id = ?2 AND last_seen_at IS NOT ?1");
    if (!seen) return std::unexpected(db(seen.error()));
    seen->bind(1, clamp_i64(now - now % kHour)).bind(2, held->device_id);
    if (auto ok = seen->run(); !ok) return std::unexpected(db(ok.error()));
    return std::move(**device);
  });
}

}  // namespace tovrel_relay::server::account
