/*
 * Hands out bearer tokens for one relay team, signing a challenge when no cached token will do,
 * and holds sign-ins back once the relay has refused the device. A token request passes the checks
 * of `bearer_ready`, waits for the sign-in turn, checks again and only then runs `sign_in`, which
 * caches what it is granted. `note_removed` turns a 401 into a hold-off on the `Removal` that
 * several sessions may share, and a later successful sign-in clears it. Closing goes through
 * `cancel_`, which also serves as the closed flag.
 */
#include "sync/relay_client/session.hpp"

#include "common/codec.hpp"
#include "relay/device/statements.hpp"
#include "sync/relay_client/request.hpp"
#include "sync/relay_client/signin.hpp"
#include "sync/work_files.hpp"

namespace tovrel::sync::relay {
namespace {

using vault::VaultErrorKind;

constexpr std::string_view kTokenPrefix = "tovrel_acc_";
constexpr std::size_t kNonceBytes = 32;

ApiError unreadable() { return ApiError{ApiError::Unreachable{}}; }

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Accepts the prefix, the team id, one underscore and at least one hex digit, in that order. For
// team "t_ab", "tovrel_acc_t_ab_0f" passes, while "tovrel_acc_t_abc_0f" fails because 'c' stands
// where the underscore must be.
bool token_of_team(std::string_view token, std::string_view team) {
  if (!token.starts_with(kTokenPrefix)) return false;
  token.remove_prefix(kTokenPrefix.size());
  if (!token.starts_with(team) || token.size() <= team.size() || token[team.size()] != '_') return false;
  token.remove_prefix(team.size() + 1);
  return !token.empty() && std::all_of(token.begin(), token.end(), hex_digit);
}

std::string_view without_trailing_slashes(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return origin;
}

// Gives up the sign-in turn on every path out of a sign-in.
class Turn {
 public:
  Turn(std::mutex& mutex, std::condition_variable& done, bool& flag) : mutex_(mutex), done_(done), flag_(flag) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    {
      std::lock_guard lock(mutex_);
      flag_ = false;
    }
    done_.notify_all();
  }

 private:
  std::mutex& mutex_;
  std::condition_variable& done_;
  bool& flag_;
};

}  // namespace

void Removal::hold_off() {
  std::vector<std::shared_ptr<relay_http::KeepAlive>> kept;
  {
    std::lock_guard lock(mutex_);
    until_ = Clock::now() + kRemovalHold;
    std::erase_if(watched_, [](const auto& w) { return w.expired(); });
    for (const auto& w : watched_) {
      // The strong references keep the pools alive past the lock, so they can be cleared without
      // blocking other users of this record.
      if (auto pool = w.lock()) kept.push_back(std::move(pool));
    }
  }
  for (const auto& pool : kept) pool->clear();
}

void Removal::watch(const std::shared_ptr<relay_http::KeepAlive>& kept) {
  std::lock_guard lock(mutex_);
  std::erase_if(watched_, [](const auto& w) { return w.expired(); });
  watched_.push_back(kept);
}

void Removal::ask_again() {
  std::lock_guard lock(mutex_);
  // Moves the end to now instead of resetting it: `holds` turns false at once, while `until` keeps
  // a value until a sign-in succeeds.
  if (until_) until_ = Clock::now();
}

void Removal::clear() {
  std::lock_guard lock(mutex_);
  until_.reset();
}

std::optional<Clock::time_point> Removal::until() const {
  std::lock_guard lock(mutex_);
  return until_;
}

bool Removal::holds() const {
  const auto until = this->until();
  return until && Clock::now() < *until;
}

Session::Session(RelayUrl url, std::string team_id, SessionKey key,
                 std::optional<std::uint64_t> device_id, std::shared_ptr<Removal> removal)
    : url_(std::move(url)),
      team_(std::move(team_id)),
      key_(std::move(key)),
      removal_(removal ? std::move(removal) : std::make_shared<Removal>()),
      device_(device_id) {
  removal_->watch(kept_);
}

Session& Session::for_store_of(std::string account_id) {
  store_account_ = std::move(account_id);
  return *this;
}

Session& Session::with_shared_signers(std::shared_ptr<const SignerSlot> slot) {
  signers_ = std::move(slot);
  return *this;
}

std::optional<SignerPolicy> Session::signer_policy() const {
  if (!key_.is_account()) return std::nullopt;
  if (!signers_) return SignerPolicy{};
  return signers_->get().value_or(SignerPolicy{});
}

void Session::mark_store(SyncState& state) const {
  if (!key_.is_account()) return;
  state.store_account = store_account_;
  state.store_key = key_.public_key_b64();
}

std::optional<std::uint64_t> Session::device_id() const {
  std::lock_guard lock(device_mutex_);
  return device_;
}

bool Session::is_unauthorized(const ApiError& error) {
  const auto* relay = error.relay();
  return relay != nullptr && relay->status == 401;
}

ApiError Session::note_removed(ApiError error) {
  if (!is_unauthorized(error)) return error;
  removal_->hold_off();
  // Nothing reaches the relay during the hold-off, so a kept connection would only sit
  // half closed once the relay ends it.
  kept_->clear();
  // Otherwise the refused token could be served again from the cache when `ask_again` ends the
  // hold-off early.
  drop_token();
  return error;
}

void Session::drop_token() {
  std::lock_guard lock(token_mutex_);
  token_.reset();
}

void Session::drop_device_list() {
  std::lock_guard lock(devices_mutex_);
  devices_.reset();
}

void Session::close() {
  // Cancelling comes first because it is what `closed` reads: a sign-in that reaches its check
  // afterwards returns its token without caching it.
  cancel_->close();
  kept_->clear();
  drop_token();
  drop_device_list();
}

std::optional<ApiResult<SecretText>> Session::bearer_ready(std::optional<Clock::time_point> valid_until) {
  // The refusals come before the cache, so a token still in date is not handed out during a
  // hold-off.
  if (closed()) return std::unexpected(local(SyncError::vault(VaultErrorKind::Locked)));
  if (removal_->deleted()) return std::unexpected(local(SyncErrorKind::StoreDeleted));
  if (removal_->holds()) return std::unexpected(local(SyncErrorKind::RemovedFromRelay));
  // The later of the two times counts: a need of 30 s from now is raised to 60, one of 800 s stays
  // at 800.
  auto needed = Clock::now() + kTokenMargin;
  if (valid_until && *valid_until > needed) needed = *valid_until;
  std::lock_guard lock(token_mutex_);
  if (token_ && token_->expires > needed) return ApiResult<SecretText>(token_->value.clone());
  return std::nullopt;
}

ApiResult<SecretText> Session::bearer_until(std::optional<Clock::time_point> deadline,
                                            std::optional<Clock::time_point> valid_until) {
  if (auto ready = bearer_ready(valid_until)) return std::move(*ready);
  {
    std::unique_lock lock(sign_in_mutex_);
    // Rechecked after every wake-up, as another waiter may have taken the turn first. A timeout
    // counts only while the flag is still set.
    while (signing_in_) {
      if (!deadline) {
        sign_in_done_.wait(lock);
      } else if (sign_in_done_.wait_until(lock, *deadline) == std::cv_status::timeout && signing_in_) {
        return std::unexpected(unreadable());
      }
    }
    signing_in_ = true;
  }
  Turn turn(sign_in_mutex_, sign_in_done_, signing_in_);
  // Another thread may have signed in (or been refused) while this one waited.
  if (auto ready = bearer_ready(valid_until)) return std::move(*ready);
  return sign_in(deadline);
}

relay_http::Request Session::unauthed(relay_http::Method method, std::string_view path,
                                      std::optional<Clock::time_point> deadline) const {
  relay_http::Request request;
  request.method = method;
  request.path = std::string(path);
  request.deadline = deadline;
  request.cancel = cancel_;
  return request;
}

ApiResult<SecretText> Session::sign_in(std::optional<Clock::time_point> deadline) {
  const std::string public_key = key_.public_key_b64();
  // Sessions are made from a checked team id; a damaged one would only be refused by the relay.
  auto team = tovrel_relay::ids::TeamId::parse(team_);
  if (!team) return std::unexpected(local(SyncErrorKind::Damaged));
  auto asked = json_request("POST", "/v1/auth/challenge", nullptr, ChallengeBody{*team, public_key});
  if (!asked) return std::unexpected(unreadable());
  asked->deadline = deadline;
  asked->cancel = cancel_;
  auto challenge = call<Challenge>(url_, *asked, kept());
  // A 401 here counts as the removal of the device and starts the hold-off; on the token request
  // below it does not.
  if (!challenge) return std::unexpected(note_removed(std::move(challenge.error())));
  if (without_trailing_slashes(challenge->origin) != url_.origin) {
    return std::unexpected(local(SyncErrorKind::OriginMismatch));
  }
  // Decoded only to check its length; the text as received goes into the signed message and back
  // to the relay.
  auto nonce = codec::base64url_decode_strict(challenge->nonce);
  if (!nonce || nonce->size() != kNonceBytes) return std::unexpected(unreadable());

  auto message = tovrel_relay::device::sign_in_message(url_.origin, team_, public_key, challenge->nonce);
  auto signature = key_.sign(message);
  if (!signature) return std::unexpected(local(signature.error()));
  auto request = json_request("POST", "/v1/auth/token", nullptr,
                              TokenBody{*team, public_key, challenge->nonce, codec::base64url_encode(*signature)});
  if (!request) return std::unexpected(unreadable());
  request->deadline = deadline;
  request->cancel = cancel_;
  auto granted = call<TokenAnswer>(url_, *request, kept());
  if (!granted) {
    // A refused token request names a fault of the exchange, not of this device's seat.
    if (is_unauthorized(granted.error())) return std::unexpected(local(SyncError::relay(RelayRefusal::Error)));
    return std::unexpected(std::move(granted.error()));
  }

  // The answer must name this team twice, in its field and inside the token, and device number 0
  // is refused.
  if (granted->team_id != team_ || !token_of_team(granted->token.view(), team_) || granted->device_id.value == 0) {
    return std::unexpected(unreadable());
  }
  {
    std::lock_guard lock(device_mutex_);
    // A first sign-in learns the number, later ones must match it. A mismatch returns before the
    // hold-off is cleared or the token cached.
    if (device_ && *device_ != granted->device_id.value) return std::unexpected(local(SyncErrorKind::WrongVault));
    device_ = granted->device_id.value;
  }
  removal_->clear();

  // A negative clock reading becomes 0; cast as it is, it would turn into a huge unsigned time and
  // make grants look expired.
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_now(), 0));
  // A grant already past gives 0 instead of wrapping round. One of 59 s is kept for 59, inside the
  // 60 s margin, so the next request signs in again; one of two days is cut to 900.
  const std::uint64_t life = std::min(granted->expires_at > now ? granted->expires_at - now : 0, kTokenLifeCap);
  SecretText value = granted->token.clone();
  if (!closed()) {
    std::lock_guard lock(token_mutex_);
    token_ = Token{std::move(granted->token), Clock::now() + std::chrono::seconds(life)};
  }
  return value;
}

ApiResult<std::vector<DeviceView>> Session::devices(bool refresh) {
  if (!refresh) {
    std::lock_guard lock(devices_mutex_);
    if (devices_) return *devices_;
  }
  // No lock is held during the fetch, so two threads may both fetch and the later store wins; a
  // failure leaves the old list cached.
  auto listed = authed<std::vector<DeviceView>>([&](const SecretText& token) -> ApiResult<std::vector<DeviceView>> {
    auto request = unauthed("GET", "/v1/devices", std::nullopt);
    // Points at the caller's token, which `authed` keeps until the call returns.
    request.token = &token;
    return call<std::vector<DeviceView>>(url_, request, kept());
  });
  if (!listed) return listed;
  std::lock_guard lock(devices_mutex_);
  devices_ = *listed;
  return listed;
}

}  // namespace tovrel::sync::relay
