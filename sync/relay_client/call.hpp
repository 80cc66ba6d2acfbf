// Typed JSON calls to a relay or to the hosted account service: the answer body is read as
// the service's envelope ({"ok", "result", "error"}), a busy answer (503) is tried again at
// most three times with waits of at most 5 s, and a "too many requests" answer (429) keeps
// every later call under its key away for up to 300 s, through the process-wide rate-limit
// table. The layer adds nothing to the request and sends the same request every attempt.
//
// Every call blocks its caller's thread, waits included; any number of threads may call at
// once. The rate-limit table has one lock, held for one lookup or one insertion only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json_fields.hpp"
#include "relay/records_api/envelope.hpp"
#include "sync/relay_http/exchange.hpp"
#include "sync/sync_error.hpp"

namespace tovrel::sync::relay {

using relay_http::Answer;
using relay_http::Clock;
using relay_http::KeepAlive;
using relay_http::RelayUrl;

// The failure of one typed call.
struct ApiError {
  // No usable answer: nothing reached the service, or the answer broke the protocol or is
  // no readable envelope.
  struct Unreachable {
    friend bool operator==(const Unreachable&, const Unreachable&) = default;
  };
  // The exchange broke after sending had begun: the service may have carried it out.
  struct Interrupted {
    friend bool operator==(const Interrupted&, const Interrupted&) = default;
  };
  // An error envelope, or a refusal of the rate-limit table ("rate_limited", 429).
  struct Relay {
    std::uint16_t status = 0;
    std::string code;
    std::optional<std::uint64_t> retry_after;
    // The service's own sentence, for the few refusals whose words the owner needs (an
    // origin that is not the service's, a device that still holds the account). Two
    // refusals are the same by status, code and wait.
    std::string message{};
    friend bool operator==(const Relay& a, const Relay& b) {
      return a.status == b.status && a.code == b.code && a.retry_after == b.retry_after;
    }
  };
  // The relay's certificate is not the pinned one.
  struct Sync {
    SyncError error;
    friend bool operator==(const Sync&, const Sync&) = default;
  };

  std::variant<Unreachable, Interrupted, Relay, Sync> value;

  const Relay* relay() const { return std::get_if<Relay>(&value); }
  bool is_unreachable() const { return std::holds_alternative<Unreachable>(value); }
  bool is_interrupted() const { return std::holds_alternative<Interrupted>(value); }
  const SyncError* sync() const {
    const auto* s = std::get_if<Sync>(&value);
    return s != nullptr ? &s->error : nullptr;
  }
  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// A failure on this side, before or after the exchange.
inline ApiError local(SyncError error) { return ApiError{ApiError::Sync{error}}; }

template <class T>
using ApiResult = Expected<T, ApiError>;

inline constexpr std::string_view kRelayError = "relay_error";
inline constexpr std::string_view kRateLimited = "rate_limited";

// The answer type of a call whose `result` is skipped, whatever it holds.
struct NoValue {};

// The relay's answer envelope, read by its one record.
using tovrel_relay::api::Envelope;

namespace detail {

// What an envelope says, apart from its record.
struct Verdict {
  bool readable = false;
  bool ok = false;
  std::optional<std::string> code;  // of an error object
  std::string message{};            // of an error object
};
// The outcome of a read envelope: nothing for a success, else the error.
std::optional<ApiError> judge(const Answer& answer, const Verdict& verdict);

// Reads one answer's envelope and keeps its record; gives the call's error otherwise.
using Decoder = std::function<std::optional<ApiError>(const Answer&)>;
ApiResult<void> run_call(const RelayUrl& url, const relay_http::Request& request, const std::string& key,
                         bool busy_retries, KeepAlive* keep_alive, const Decoder& decoder);

}  // namespace detail

// The envelope of one answer and its record; Unreachable or Relay otherwise.
template <class T>
ApiResult<T> decode(const Answer& answer) {
  auto envelope = json::fields::read_text<Envelope<T>>(answer.body.view());
  if (!envelope) return std::unexpected(ApiError{ApiError::Unreachable{}});
  detail::Verdict verdict{true, envelope->ok, envelope->error ? std::optional(envelope->error->code) : std::nullopt,
                          envelope->error ? envelope->error->message : std::string()};
  if (auto error = detail::judge(answer, verdict)) return std::unexpected(std::move(*error));
  if (envelope->result) return std::move(*envelope->result);
  // An absent or null result is read as null: a free value or no value takes it, a record
  // refuses it.
  auto from_null = json::fields::read_document<T>(json::Json(nullptr));
  if (!from_null) return std::unexpected(ApiError{ApiError::Unreachable{}});
  return std::move(*from_null);
}

namespace detail {
template <class T>
ApiResult<T> typed(const RelayUrl& url, const relay_http::Request& request, const std::string& key,
                   bool busy_retries, KeepAlive* keep_alive) {
  std::optional<T> record;
  auto done = run_call(url, request, key, busy_retries, keep_alive, [&](const Answer& answer) -> std::optional<ApiError> {
    auto decoded = decode<T>(answer);
    if (!decoded) return std::move(decoded.error());
    record = std::move(*decoded);
    return std::nullopt;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(*record);
}
}  // namespace detail

// One typed call, with busy retries; its limit key is the relay's origin. A `KeepAlive`
// keeps the connection for the caller's next call.
template <class T>
ApiResult<T> call(const RelayUrl& url, const relay_http::Request& request, KeepAlive* keep_alive = nullptr) {
  return detail::typed<T>(url, request, url.origin, true, keep_alive);
}

// The same under the key of a scope: the origin, one blank, the scope name.
template <class T>
ApiResult<T> call_in_scope(const RelayUrl& url, const relay_http::Request& request, std::string_view scope) {
  return detail::typed<T>(url, request, url.origin + " " + std::string(scope), true, nullptr);
}

// One attempt only: a 503 answer is returned at once.
template <class T>
ApiResult<T> call_without_busy_retries(const RelayUrl& url, const relay_http::Request& request) {
  return detail::typed<T>(url, request, url.origin, false, nullptr);
}

// Waits for `duration`; false, early or at once, when the request's deadline comes first or
// its cancel is closed (noticed within 50 ms).
bool pause(const relay_http::Request& request, Clock::duration duration);

// The time for which calls under `key` are still refused, if any.
std::optional<Clock::duration> limited(std::string_view key);

}  // namespace tovrel::sync::relay

namespace tovrel::json::fields {

// Any result, skipped with its whole value.
template <>
struct Codec<sync::relay::NoValue> {
  template <class S>
  static bool read(S& s, sync::relay::NoValue&, Context) {
    if (s.take_null()) return s.ok();
    return s.skip();
  }
};

}  // namespace tovrel::json::fields
