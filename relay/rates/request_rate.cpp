/*
 * Limits new work by time in two ways. RequestRate counts within one calendar minute.
 * PrefixLimiter hands out a daily slot as a ticket, which the caller commits once the team is
 * made; a ticket dropped before that returns its slot.
 */
#include "relay/rates/request_rate.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/crypto.hpp"
#include "common/random.hpp"

namespace tovrel_relay::connect {
namespace {

constexpr std::uint64_t kMinute = 60;
constexpr std::uint64_t kDay = 86400;
constexpr std::uint64_t kMostPerPrefix = 5;

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

Taken RequestRate::take(std::uint64_t limit, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  // Any other minute restarts the count, even an earlier one after the clock was set back.
  if (now / kMinute != minute_) {
    minute_ = now / kMinute;
    count_ = 0;
  }
  if (count_ < limit) {
    ++count_;
    return {};
  }
  return Taken{true, kMinute - now % kMinute};
}

std::size_t PrefixTagHash::operator()(const PrefixTag& tag) const noexcept {
  std::size_t out = 0;
  std::memcpy(&out, tag.data(), sizeof out);  // the tag is an HMAC: its bytes are uniform
  return out;
}

// The emptied source releases nothing. reserve() moves its ticket into the result while holding
// mutex_, and a release there would lock it twice.
PrefixTicket::PrefixTicket(PrefixTicket&& other) noexcept
    : limiter_(other.limiter_), tag_(other.tag_), day_(other.day_), committed_(other.committed_) {
  other.limiter_ = nullptr;
}

PrefixTicket::~PrefixTicket() {
  if (limiter_ != nullptr && !committed_) limiter_->release(tag_, day_);
}

error::RelayResult<PrefixTicket> PrefixLimiter::reserve(std::string_view prefix, std::uint64_t cap,
                                                        std::uint64_t now) {
  std::string_view text = trimmed(prefix);
  // Blank and overlong prefixes share one allowance.
  if (text.empty() || text.size() > kMaxPrefixBytes) text = "unknown";
  std::lock_guard lock(mutex_);
  const std::uint64_t day = now / kDay;
  if (!key_ || day != day_) {
    auto fresh = tovrel::random_secret(32);
    // Failing here leaves the old key, day and counts unchanged.
    if (!fresh) return tovrel::fail("relay_error", "The system has no random source.");
    key_ = std::move(*fresh);
    day_ = day;
    counts_.clear();
  }
  const PrefixTag tag = tovrel::crypto::hmac_sha256(key_->bytes(), tovrel::crypto::view(text));
  const auto found = counts_.find(tag);
  const std::uint64_t count = found == counts_.end() ? 0 : found->second;
  // A cap of 9 gives 1, 49 gives 4 and 1000 gives 5.
  const std::uint64_t allowance = std::clamp<std::uint64_t>(cap / 10, 1, kMostPerPrefix);
  if (count >= allowance) return tovrel::fail("rate_limited", "This network made its new teams for today. Try again tomorrow.");
  // A full map turns away only new prefixes; known ones keep their remaining slots.
  if (counts_.size() >= kMaxPrefixes && count == 0) {
    return tovrel::fail("busy", "The relay makes no new teams now. Try again later.");
  }
  counts_[tag] = count + 1;
  return PrefixTicket(*this, tag, day);
}

void PrefixLimiter::release(const PrefixTag& tag, std::uint64_t day) {
  std::lock_guard lock(mutex_);
  // A ticket from an earlier day has nothing to return, because its counts were cleared.
  if (day != day_) return;
  const auto found = counts_.find(tag);
  if (found == counts_.end()) return;
  if (found->second <= 1) {
    counts_.erase(found);
  } else {
    --found->second;
  }
}

}  // namespace tovrel_relay::connect
