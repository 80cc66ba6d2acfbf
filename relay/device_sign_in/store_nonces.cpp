/*
 * Issues sign-in nonces that need no table of their own: each carries 12 random bytes, a 4-byte
 * expiry and a 16-byte tag keyed by a secret held in memory. `check` recomputes the tag to
 * recognise a nonce and changes nothing but the clock; `grant` then records it as spent, so a
 * caller runs `check` first and `grant` after it. `StoreNonces` takes no lock itself and counts on
 * its caller's. Separately, `StoreDeviceCheck` asks an installed callback whether a device is
 * still live.
 */
#include "relay/device_sign_in/store_nonces.hpp"

#include <algorithm>

#include "common/crypto.hpp"
#include "common/random.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"

namespace tovrel_relay::server::devices {
namespace {

constexpr std::size_t kRandomBytes = 12;
constexpr std::size_t kSignedBytes = 16;
// The expiry is four bytes: the clock stops where clock + 60 no longer fits.
constexpr std::uint64_t kClockEnd = (std::uint64_t{1} << 32) - kStoreNonceSeconds;

tovrel::Error no_random() { return {"relay_error", "The system has no random source."}; }

}  // namespace

// The clock does not go back when the readings do: 100, 90, 95 give 100, 100, 105. The last
// reading is kept even after a step back, so later steps are measured from it.
std::uint64_t NonceClock::advance(std::uint64_t now) {
  if (clock_ == 0) {
    clock_ = now;
  } else if (now > last_reading_) {
    const std::uint64_t step = now - last_reading_;
    clock_ = clock_ > UINT64_MAX - step ? UINT64_MAX : clock_ + step;
  }
  last_reading_ = now;
  return clock_;
}

std::array<std::uint8_t, 16> StoreNonces::tag(const ids::TeamId& team, const KeyDigest& key,
                                              const StoreNonce& nonce) const {
  // Team and key digest go into the tag but not into the nonce, so a nonce brought back for
  // another team or key fails. The caller must have set `key_`.
  const std::array<device::ByteView, 4> parts = {tovrel::crypto::view("tovrel-relay store nonce v1"),
                                                 tovrel::crypto::view(team.str()), key,
                                                 device::ByteView(nonce.data(), kSignedBytes)};
  const auto mac = tovrel::crypto::hmac_sha256(key_->bytes(), device::joined_bytes(parts));
  std::array<std::uint8_t, 16> out{};
  std::copy_n(mac.begin(), out.size(), out.begin());
  return out;
}

RelayResult<std::string> StoreNonces::issue(const ids::TeamId& team, const KeyDigest& key, std::uint64_t now) {
  const std::uint64_t clock = clock_.advance(now);
  // The last clock that passes is 4294967235, whose expiry 4294967295 just fills four bytes.
  if (clock >= kClockEnd) return tovrel::fail("relay_error", "The clock is past the nonce format.");
  if (!key_) {
    auto made = tovrel::random_secret(32);
    if (!made) return std::unexpected(no_random());
    key_ = std::move(*made);
  }
  StoreNonce nonce{};
  if (!tovrel::fill_random(std::span(nonce.data(), kRandomBytes))) return std::unexpected(no_random());
  const std::uint64_t expires_at = clock + kStoreNonceSeconds;
  for (std::size_t i = 0; i < 4; ++i) nonce[kRandomBytes + i] = static_cast<std::uint8_t>(expires_at >> (24 - 8 * i));
  const auto mac = tag(team, key, nonce);
  std::copy(mac.begin(), mac.end(), nonce.begin() + kSignedBytes);
  return device::encode_b64(nonce);
}

std::optional<CheckedNonce> StoreNonces::check(const ids::TeamId& team, std::string_view text, const KeyDigest& key,
                                               std::uint64_t now) {
  const std::uint64_t clock = clock_.advance(now);
  if (!key_ || text.size() > kMaxStoreNonceText) return std::nullopt;
  const auto bytes = device::decode_b64(text);
  if (!bytes || bytes->size() != StoreNonce{}.size()) return std::nullopt;
  CheckedNonce out;
  std::copy(bytes->begin(), bytes->end(), out.bytes.begin());
  const auto mac = tag(team, key, out.bytes);
  if (!tovrel::constant_time_equal(mac, std::span<const std::uint8_t>(out.bytes.data() + kSignedBytes, mac.size()))) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < 4; ++i) out.expires_at = (out.expires_at << 8) | out.bytes[kRandomBytes + i];
  // With the clock at 1000, expiries from 1001 to 1060 pass.
  if (out.expires_at <= clock || out.expires_at > clock + kStoreNonceSeconds) return std::nullopt;
  return out;
}

RelayStatus StoreNonces::grant(const CheckedNonce& nonce, const KeyDigest& key, std::uint64_t now,
                               std::size_t table_limit, std::size_t per_key_limit) {
  const std::uint64_t clock = clock_.advance(now);
  // A spent nonce need be remembered only until it expires, since `check` refuses it from then on.
  // Its key's count falls with it, so the limit covers sign-ins whose nonces have not expired.
  for (auto it = spent_.begin(); it != spent_.end();) {
    if (it->second.expires_at > clock) {
      ++it;
      continue;
    }
    if (auto count = per_key_.find(it->second.key); count != per_key_.end() && count->second > 0) --count->second;
    it = spent_.erase(it);
  }
  std::erase_if(per_key_, [](const auto& entry) { return entry.second == 0; });
  if (spent_.contains(nonce.bytes)) return std::unexpected(unauthenticated());
  if (const auto count = per_key_.find(key); count != per_key_.end() && count->second >= per_key_limit) {
    return tovrel::fail("rate_limited", "This device signed in too often. Try again in a minute.");
  }
  if (spent_.size() >= table_limit) return tovrel::fail("busy", "The sign-in table is full. Try again later.");
  // Reached only when no limit refused, so a nonce turned away as rate_limited or busy is still
  // unspent.
  spent_.emplace(nonce.bytes, Spent{nonce.expires_at, key});
  ++per_key_[key];
  return {};
}

// The secret goes too, so nonces issued before the clearing no longer pass `check`.
void StoreNonces::clear() { *this = StoreNonces(); }

void StoreDeviceCheck::install(Check check) {
  std::lock_guard lock(mutex_);
  check_ = std::move(check);
}

RelayStatus StoreDeviceCheck::live(store::Store& directory, const ids::TeamId& store, ids::DeviceId device) const {
  Check check;
  {
    // The callback is copied so that the store query runs without the mutex and `install` need not
    // wait for it.
    std::lock_guard lock(mutex_);
    check = check_;
  }
  if (!check) return std::unexpected(unauthenticated());
  auto live = directory.with([&](tovrel::sql::Connection& conn) { return check(conn, store, device.value); });
  if (!live) return std::unexpected(live.error());
  if (!*live) return std::unexpected(unauthenticated());
  return {};
}

}  // namespace tovrel_relay::server::devices
