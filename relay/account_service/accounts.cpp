/*
 * Holds the account service's in-memory sign-in tables, its keyed tags and the hooks and groups
 * installed into it, along with the errors and audit row its routes share. A sign-in passes
 * through grant, which prunes expired entries, checks the limits and only then records the nonce
 * and the token together. Hooks and groups are copied out under a shared lock and used after it is
 * released. The nonce and network keys are drawn in create, so values made with them mean nothing
 * to a later process.
 */
#include "relay/account_service/accounts.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "common/crypto.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "relay/device/statements.hpp"

namespace tovrel_relay::server::account {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kDecoyCodeBytes = 16;
constexpr std::size_t kMaxPrefixBytes = 64;

}  // namespace

std::uint64_t AuthState::advance_clock(std::uint64_t now) { return clock_.advance(now); }

// Tokens end by the wall clock `now`, spent nonces by the nonce clock. As that clock never runs
// back, a nonce forgotten here as expired cannot become unexpired on it again.
void AuthState::prune(std::uint64_t now, std::uint64_t clock) {
  std::erase_if(tokens_, [&](const auto& entry) { return entry.second.expires_at <= now; });
  for (auto it = spent_.begin(); it != spent_.end();) {
    if (it->second.expires_at > clock) {
      ++it;
      continue;
    }
    // Keeps per_key_ equal to the number of held nonces of each key; an entry that reaches zero is
    // erased, so the map never outgrows spent_. This must run before the nonce is erased, since it
    // reads its key hash.
    if (auto count = per_key_.find(it->second.key_hash); count != per_key_.end() && --count->second == 0) {
      per_key_.erase(count);
    }
    it = spent_.erase(it);
  }
  // Runs after tokens_ was pruned, so the issue order keeps only hashes that still have a token.
  std::erase_if(issue_order_, [&](const auto& hash) { return !tokens_.contains(hash); });
}

RelayStatus AuthState::grant(const secret::TokenHash& hash, Token token, const NonceBytes& nonce,
                             const UsedNonce& used, std::uint64_t now, std::uint64_t clock) {
  // Pruning first keeps expired entries from counting against the limits below.
  prune(now, clock);
  if (spent_.contains(nonce)) return std::unexpected(unauthenticated());
  // Counts the key's nonces still held, not sign-ins in a fixed window: with 30 held the next is
  // refused, and room returns as each one expires.
  if (const auto count = per_key_.find(used.key_hash); count != per_key_.end() && count->second >= kSpentNoncesPerKey) {
    return tovrel::fail("rate_limited", "This device signed in too often. Try again in a minute.");
  }
  const auto of_account = [&](const secret::TokenHash& h) {
    const auto it = tokens_.find(h);
    return it != tokens_.end() && it->second.account_id == token.account_id;
  };
  const auto live = static_cast<std::size_t>(std::count_if(issue_order_.begin(), issue_order_.end(), of_account));
  const auto busy = [] { return tovrel::fail("busy", "The relay holds too many sign-ins. Try again later."); };
  // Below 8 live tokens the sign-in adds one, so the token table needs room. At 8 it replaces the
  // account's oldest, the total stays the same, and only the nonce table can be full.
  if (live < kTokensPerAccount) {
    if (tokens_.size() >= kMaxTokens || spent_.size() >= kMaxSpentNonces) return busy();
  } else {
    // Checked before the eviction, so a refused sign-in does not cost the account its oldest
    // token.
    if (spent_.size() >= kMaxSpentNonces) return busy();
    const auto oldest = std::find_if(issue_order_.begin(), issue_order_.end(), of_account);
    tokens_.erase(*oldest);
    issue_order_.erase(oldest);
  }
  spent_.emplace(nonce, used);
  ++per_key_[used.key_hash];
  issue_order_.push_back(hash);
  // The move comes last because `of_account` reads `token.account_id` by reference.
  tokens_.insert_or_assign(hash, std::move(token));
  return {};
}

// Returns a copy, which stays valid once the sign-in mutex is released. A token is already expired
// at `now == expires_at`, as in prune; it is not erased here but by the next grant.
std::optional<Token> AuthState::find(const secret::TokenHash& hash, std::uint64_t now) const {
  const auto it = tokens_.find(hash);
  if (it == tokens_.end() || now >= it->second.expires_at) return std::nullopt;
  return it->second;
}

// Spent nonces stay behind, so dropping the tokens does not let an already used nonce sign in
// again.
void AuthState::drop_device(std::string_view device_id) {
  std::erase_if(tokens_, [&](const auto& entry) { return entry.second.device_id == device_id; });
  std::erase_if(issue_order_, [&](const auto& hash) { return !tokens_.contains(hash); });
}

void AuthState::drop_account(std::string_view account_id) {
  std::erase_if(tokens_, [&](const auto& entry) { return entry.second.account_id == account_id; });
  std::erase_if(issue_order_, [&](const auto& hash) { return !tokens_.contains(hash); });
}

RelayResult<std::shared_ptr<Accounts>> Accounts::create(AccountsParts parts) {
  auto nonce_key = tovrel::random_secret(kKeyBytes);
  auto network_key = tovrel::random_secret(kKeyBytes);
  auto decoy_code = tovrel::random_secret(kDecoyCodeBytes);
  if (!nonce_key || !network_key || !decoy_code) return tovrel::fail("relay_error", "The system has no random source.");
  // The random code is not kept, only the key derived from it.
  auto decoy = device::RecoveryKey::from_code(decoy_code->bytes());
  if (!decoy) return tovrel::fail("relay_error", "The system has no random source.");
  return std::shared_ptr<Accounts>(
      new Accounts(std::move(parts), std::move(*nonce_key), std::move(*network_key), std::move(*decoy)));
}

// Trimming comes before the length check, so surrounding white space changes neither the tag nor
// the outcome. A prefix of 64 bytes keeps its own tag; one of 65 shares the tag of "unknown".
KeyHash Accounts::prefix_tag(std::optional<std::string_view> prefix) const {
  std::string_view text = prefix ? tovrel::text::trim_white_space(*prefix) : std::string_view();
  if (text.empty() || text.size() > kMaxPrefixBytes) text = "unknown";
  return tovrel::crypto::hmac_sha256(network_key_.bytes(), tovrel::crypto::view(text));
}

std::array<std::uint8_t, 16> Accounts::nonce_mac(std::string_view account_id, const KeyHash& key_hash,
                                                 std::span<const std::uint8_t> head) const {
  const std::array<device::ByteView, 4> parts = {tovrel::crypto::view("tovrel-connect nonce v1"),
                                                 tovrel::crypto::view(account_id), key_hash, head};
  const auto mac = tovrel::crypto::hmac_sha256(nonce_key_.bytes(), device::joined_bytes(parts));
  std::array<std::uint8_t, 16> out{};
  std::copy_n(mac.begin(), out.size(), out.begin());
  return out;
}

// The pointer is borrowed: the hub stays owned by `parts_`, so do not keep it beyond this object.
RelayResult<hub::Hub*> Accounts::hub() const {
  if (!parts_.hub) return tovrel::fail("relay_error", "The vault stores are unavailable on this relay.");
  return parts_.hub.get();
}

// Test and update happen under one lock, so of two threads asking at once only one gets true. The
// first call is due; with `every` 3600 and a prune at 1000, 4599 is refused and 4600 is due.
bool Accounts::prune_due(std::uint64_t now, std::uint64_t every) {
  std::lock_guard lock(prune_mutex_);
  if (last_prune_ && now < *last_prune_ + every) return false;
  last_prune_ = now;
  return true;
}

void Accounts::set_removal_hooks(RemovalHooks hooks) {
  std::unique_lock lock(installed_mutex_);
  removal_hooks_ = std::move(hooks);
}

// The hook is copied and called outside the lock, so a slow one does not hold up set_removal_hooks
// and one that calls back into this object cannot deadlock on the mutex.
void Accounts::device_removed(std::string_view device_id) const {
  std::function<void(std::string_view)> hook;
  {
    std::shared_lock lock(installed_mutex_);
    hook = removal_hooks_.device_removed;
  }
  if (hook) hook(device_id);
}

void Accounts::account_deleted(std::string_view account_id) const {
  std::function<void(std::string_view)> hook;
  {
    std::shared_lock lock(installed_mutex_);
    hook = removal_hooks_.account_deleted;
  }
  if (hook) hook(account_id);
}

// Passes on the hook's failure but drops its count. Without a hook or without others there is
// nothing to end, which is success.
RelayStatus Accounts::grants_end(std::string_view account_id, const std::vector<std::string>& others,
                                 std::uint64_t now) const {
  decltype(removal_hooks_.grants_end) hook;
  {
    std::shared_lock lock(installed_mutex_);
    hook = removal_hooks_.grants_end;
  }
  if (!hook || others.empty()) return {};
  if (auto ended = hook(account_id, others, now); !ended) return std::unexpected(ended.error());
  return {};
}

// The returned pointer keeps the groups alive for the caller even if set_groups replaces them
// meanwhile.
std::shared_ptr<const Groups> Accounts::groups() const {
  std::shared_lock lock(installed_mutex_);
  return groups_;
}

void Accounts::set_groups(std::shared_ptr<const Groups> groups) {
  std::unique_lock lock(installed_mutex_);
  groups_ = std::move(groups);
}

tovrel::Error conflict(std::string message) { return {"conflict", std::move(message)}; }

constexpr std::int64_t kOriginReportSeconds = 60;

tovrel::Error not_signed_for_origin(const Accounts& accounts, std::string_view message_name) {
  std::string message = "The signature is not one of the key over the ";
  message += message_name;
  message += " of this Connect, " + accounts.origin() +
             ". An app signs for the address it reaches the service by: set the app's TOVREL_CONNECT_URL to " +
             accounts.origin() + ", or this service's public_url to the address the app uses.";
  // Anyone can send such a request: the log says it at most once a minute.
  static std::atomic<std::int64_t> last_report{-kOriginReportSeconds};
  // The steady clock is unaffected by changes of the wall time. Since last_report starts at -60,
  // the first refusal is reported even when this clock reads 0.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t last = last_report.load();
  // Of several threads that see the minute over, the exchange lets one write the log line; the
  // others return the same error silently. The minute is shared by all message names in the
  // process.
  if (now - last < kOriginReportSeconds || !last_report.compare_exchange_strong(last, now)) {
    return {"other_origin", std::move(message)};
  }
  audit::report("refused a device signature that is not over this service's origin " + accounts.origin() +
                " (the " + std::string(message_name) + "): an app that reaches the service by another address "
                "signs for that address.");
  return {"other_origin", std::move(message)};
}
// Writes on the caller's connection, so the row commits or rolls back with the action it records.
// On an error the caller should give up its transaction, or the action would stand without its
// row.
RelayStatus audit_action(Accounts& accounts, Connection& conn, std::string_view account_id, std::string_view action,
                         const tovrel::json::Json& detail, std::uint64_t now) {
  auto written =
      accounts.audit().write_on(conn, now, "account:" + std::string(account_id), action, std::nullopt, detail);
  if (!written) return std::unexpected(written.error());
  return {};
}

// One wording for several causes, a spent nonce in grant included, so the answer does not tell the
// client which one applied.
tovrel::Error unauthenticated() { return {"unauthenticated", "The token is missing, unknown, or revoked."}; }

}  // namespace tovrel_relay::server::account
