/*
 * Carries one request through the rate-limit table, the HTTP exchange and the caller's decoder,
 * and turns whatever goes wrong into an ApiError. run_call asks the table before each attempt, so
 * a limited key fails without touching the network. The decoder, built by the header's templates,
 * uses judge to weigh the envelope against the HTTP status. A 503 waits in pause and goes round
 * again, while a 429 is written to the table and so holds back later calls from any thread.
 */
#include "sync/relay_client/call.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "sync/relay_client/request.hpp"

namespace tovrel::sync::relay {
namespace {

using namespace std::chrono_literals;
using relay_http::HttpError;

// Retries after the first attempt, so a call makes at most four exchanges and, with the 5 s cap,
// asks for at most 15 s of waiting.
constexpr int kBusyRetries = 3;
constexpr std::uint64_t kBusyWaitCap = 5;
constexpr auto kBusyWait = 2s;
constexpr std::uint64_t kLimitDefault = 60;
constexpr std::uint64_t kLimitCap = 300;

// The process-wide rate-limit table: until when calls under a key are refused.
struct Limits {
  std::mutex mutex;
  // The transparent comparator lets limited() look up a string_view without building a string.
  std::map<std::string, Clock::time_point, std::less<>> until;
};

Limits& limits() {
  static Limits table;
  return table;
}

// The newest refusal replaces the earlier one, even when it ends sooner.
void refuse_until(const std::string& key, Clock::time_point until) {
  auto& table = limits();
  std::lock_guard lock(table.mutex);
  table.until.insert_or_assign(key, until);
}

// A count of seconds: at most one "+", then digits only, fitting in 64 bits.
std::optional<std::uint64_t> retry_after(const Answer& answer) {
  for (const auto& [name, value] : answer.headers) {
    // The comparison is with the lower-case name, and the first match decides: if its value is
    // malformed, later ones are not read.
    if (name != "retry-after") continue;
    std::string_view digits = value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // from_chars takes no leading plus, hence the strip above. "+7" gives 7, while "++7", "-7" and
    // an HTTP date give none, as does a number too large for 64 bits.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return seconds;
  }
  return std::nullopt;
}

ApiError from_http(HttpError error) {
  switch (error) {
    case HttpError::Interrupted: return ApiError{ApiError::Interrupted{}};
    case HttpError::PinMismatch: return ApiError{ApiError::Sync{SyncErrorKind::PinMismatch}};
    case HttpError::Untrusted: return ApiError{ApiError::Sync{SyncErrorKind::RelayUntrusted}};
    case HttpError::Unreachable:
    case HttpError::Invalid: break;
  }
  return ApiError{ApiError::Unreachable{}};
}

// Has the same shape as a 429 from the service, so callers handle a refusal by the table and one
// by the relay alike.
ApiError rate_limited(std::uint64_t seconds) {
  return ApiError{ApiError::Relay{429, std::string(kRateLimited), seconds}};
}

// A refusal that a plain call recorded stops every call to the origin; a scoped one only
// its scope.
std::optional<ApiError> refused(const RelayUrl& url, const std::string& key) {
  auto left = limited(url.origin);
  if (!left && key != url.origin) left = limited(key);
  if (!left) return std::nullopt;
  // The cast drops fractions: 0.4 s left would become 0, which the floor raises to 1 so that no
  // caller is told to retry at once.
  auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*left).count());
  return rate_limited(std::max<std::uint64_t>(seconds, 1));
}

}  // namespace

namespace detail {

bool writable(const json::Json& root) {
  // A loop: the value may be a relay's answer as deep as its reader let it.
  std::vector<const json::Json*> left{&root};
  while (!left.empty()) {
    const json::Json& value = *left.back();
    left.pop_back();
    // JSON has no form for NaN or infinity, so one such number anywhere in the tree makes the
    // whole value unwritable.
    if (value.is_number_float() && !std::isfinite(value.get<double>())) return false;
    if (value.is_structured()) {
      for (const auto& v : value) left.push_back(&v);
    }
  }
  return true;
}

// Envelope and status must agree: ok needs a 2xx, an error needs 400 or above. An error envelope
// with status 200 is therefore Unreachable, and a 404 with an empty code becomes "relay_error".
std::optional<ApiError> judge(const Answer& answer, const Verdict& verdict) {
  if (!verdict.readable) return ApiError{ApiError::Unreachable{}};
  if (verdict.ok) {
    if (answer.status < 200 || answer.status > 299) return ApiError{ApiError::Unreachable{}};
    return std::nullopt;
  }
  if (answer.status < 400) return ApiError{ApiError::Unreachable{}};
  std::string code = verdict.code && !verdict.code->empty() ? *verdict.code : std::string(kRelayError);
  return ApiError{ApiError::Relay{answer.status, std::move(code), retry_after(answer), verdict.message}};
}

ApiResult<void> run_call(const RelayUrl& url, const relay_http::Request& request, const std::string& key,
                         bool busy_retries, KeepAlive* keep_alive, const Decoder& decoder) {
  for (int waits = 0;; ++waits) {
    // Inside the loop on purpose: a 429 that another thread received during this call's busy wait
    // also stops the retry.
    if (auto refusal = refused(url, key)) return std::unexpected(std::move(*refusal));
    auto answer = relay_http::exchange(url, request, keep_alive);
    if (!answer) return std::unexpected(from_http(answer.error()));
    auto error = decoder(*answer);
    if (!error) return {};
    const auto* relay = error->relay();
    if (relay != nullptr && relay->status == 503 && busy_retries && waits < kBusyRetries) {
      auto wait = relay->retry_after ? Clock::duration(std::chrono::seconds(std::min(*relay->retry_after, kBusyWaitCap)))
                                     : Clock::duration(kBusyWait);
      if (!pause(request, wait)) return std::unexpected(std::move(*error));
      continue;
    }
    if (relay != nullptr && relay->status == 429) {
      // No readable header gives 60, 900 becomes 300, and 0 becomes 1.
      auto seconds = std::min(relay->retry_after.value_or(kLimitDefault), kLimitCap);
      seconds = std::max<std::uint64_t>(seconds, 1);
      refuse_until(key, Clock::now() + std::chrono::seconds(seconds));
      return std::unexpected(rate_limited(seconds));
    }
    return std::unexpected(std::move(*error));
  }
}

}  // namespace detail

bool pause(const relay_http::Request& request, Clock::duration duration) {
  auto end = Clock::now() + duration;
  // Gives up at once when the wait would outlast the deadline, so the caller gets the 503 now
  // instead of after a useless sleep.
  if (request.deadline && *request.deadline < end) return false;
  if (request.cancel && request.cancel->closed()) return false;
  for (;;) {
    auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    // Sleeps in short steps because closing the cancel does not wake the thread; it is noticed
    // between steps.
    std::this_thread::sleep_for(std::min<Clock::duration>(left, relay_http::kWaitStep));
    if (request.cancel && request.cancel->closed()) return false;
  }
}

std::optional<Clock::duration> limited(std::string_view key) {
  auto& table = limits();
  std::lock_guard lock(table.mutex);
  auto it = table.until.find(key);
  if (it == table.until.end()) return std::nullopt;
  auto left = it->second - Clock::now();
  if (left <= Clock::duration::zero()) {
    // Expired entries are removed here, on lookup; no timer clears the table.
    table.until.erase(it);
    return std::nullopt;
  }
  return left;
}

}  // namespace tovrel::sync::relay
