/*
 * Counts requests per minute and new teams per network and day, and checks the signed network
 * prefix. A reservation raises the count at once and hands out a ticket; a ticket destroyed
 * uncommitted lowers it again through its limiter, which must therefore outlive it.
 */
#include "relay/front/limits.hpp"

#include <algorithm>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace tovrel_relay::server::connect {
namespace {

constexpr std::uint64_t kSecondsPerDay = 86400;
// What the edge proxy signs before the prefix (then one zero byte, then the prefix).
constexpr std::string_view kPrefixLabel = "xwlnsb-nrayq lgzfpa hkjjfs p4";

std::string prefix_message(std::string_view prefix) {
  std::string message(kPrefixLabel);
  message.push_back('\0');
  message.append(prefix);
  return message;
}

}  // namespace

// A refused request is not counted. The wait runs to the next minute: at second 59 it is 1, at
// second 0 it is 60.
Taken RequestRate::take(std::uint64_t limit, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  if (now / 60 != minute_) {
    minute_ = now / 60;
    count_ = 0;
  }
  if (count_ < limit) {
    ++count_;
    return {};
  }
  return {true, 60 - now % 60};
}

// The leading bytes of an HMAC are already evenly spread, so they serve as the hash unmixed.
std::size_t TagHash::operator()(const Tag& tag) const {
  std::size_t h = 0;
  std::copy_n(tag.begin(), sizeof h, reinterpret_cast<std::uint8_t*>(&h));
  return h;
}

PrefixTicket::PrefixTicket(PrefixTicket&& other) noexcept
    : limiter_(other.limiter_), tag_(other.tag_), day_(other.day_), committed_(other.committed_) {
  other.committed_ = true;  // the moved-from ticket gives nothing back
}

PrefixTicket::~PrefixTicket() {
  if (!committed_) limiter_->give_back(tag_, day_);
}

RelayResult<PrefixTicket> PrefixLimiter::reserve(std::string_view prefix, std::uint64_t daily_cap,
                                                 std::uint64_t now) {
  prefix = tovrel::text::trim_white_space(prefix);
  if (prefix.empty() || prefix.size() > kMaxPrefixLength) prefix = "unknown";
  std::lock_guard lock(mutex_);
  const std::uint64_t day = now / kSecondsPerDay;
  // The new key is filled before any state changes, so a failed random source leaves the old key,
  // day and counts together. Counts go with the key, since their tags could not be matched under a
  // new one.
  if (!key_ || day != day_) {
    auto key = tovrel::SecretBytes::zeroed(32);
    if (!tovrel::fill_random(key.mutable_bytes())) {
      return tovrel::fail("relay_error", "The system has no random source.");
    }
    key_ = std::move(key);
    day_ = day;
    counts_.clear();
  }
  const Tag tag = tovrel::crypto::hmac_sha256(key_->bytes(), tovrel::crypto::view(prefix));
  const auto found = counts_.find(tag);
  const std::uint64_t count = found == counts_.end() ? 0 : found->second;
  // A tenth of the cap, but 1 to 5: cap 0 gives 1, 30 gives 3, 1000 gives 5.
  const std::uint64_t allowance = std::clamp<std::uint64_t>(daily_cap / 10, 1, kMaxTeamsPerPrefix);
  if (count >= allowance) {
    return tovrel::fail("rate_limited", "This network made its new teams for today. Try again tomorrow.");
  }
  // A full table turns away only new networks; entries are erased rather than kept at zero, so
  // count 0 means no entry.
  if (counts_.size() >= kMaxPrefixTags && count == 0) {
    return tovrel::fail("busy", "The relay makes no new teams now. Try again later.");
  }
  counts_[tag] = count + 1;
  // The temporary is moved from and destroyed while the lock is held. Its committed mark keeps the
  // destructor out of give_back, which would lock the same mutex again.
  return PrefixTicket(*this, tag, day);
}

void PrefixLimiter::give_back(const Tag& tag, std::uint64_t day) {
  std::lock_guard lock(mutex_);
  // A ticket of an earlier day has nothing to return, as its count was cleared.
  if (day != day_) return;
  const auto found = counts_.find(tag);
  if (found == counts_.end()) return;
  if (found->second <= 1) {
    counts_.erase(found);
  } else {
    --found->second;
  }
}

std::optional<std::string> verified_prefix(std::span<const std::uint8_t> edge_secret,
                                           std::optional<std::string_view> prefix,
                                           std::optional<std::string_view> mac) {
  if (!prefix || !mac) return std::nullopt;
  const auto hex = tovrel::text::trim_white_space(*mac);
  if (hex.size() != 64) return std::nullopt;
  const auto given = tovrel::codec::hex_decode(hex);
  if (!given || given->size() != 32) return std::nullopt;
  // The prefix is hashed untrimmed, while the MAC text may have white space around it.
  const auto expected = tovrel::crypto::hmac_sha256(edge_secret, tovrel::crypto::view(prefix_message(*prefix)));
  if (!tovrel::constant_time_equal(*given, expected)) return std::nullopt;
  return std::string(*prefix);
}

std::string prefix_mac(std::span<const std::uint8_t> edge_secret, std::string_view prefix) {
  return tovrel::codec::hex_encode(tovrel::crypto::hmac_sha256(edge_secret, tovrel::crypto::view(prefix_message(prefix))));
}

}  // namespace tovrel_relay::server::connect
