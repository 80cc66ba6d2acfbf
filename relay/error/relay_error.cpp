/*
 * Turns error codes into HTTP statuses, builds the common errors and their answer body, and
 * supplies the clock and integer helpers. An error carries only its code and message; the status
 * is looked up from the code separately, so a code without a row in the table silently becomes
 * 500. The integer helpers stop at the nearest limit instead of wrapping, which lets unsigned
 * times and counts pass through signed 64-bit storage without changing sign.
 */
#include "relay/error/relay_error.hpp"

#include <chrono>
#include <limits>
#include <utility>

namespace tovrel_relay::error {
namespace {

// One row of the table. The views refer to string literals, so they stay valid for the whole run.
struct CodeStatus {
  std::string_view code;
  int status;
};

// Every code the relay answers with that is not a plain 500.
constexpr CodeStatus kStatuses[] = {
    {"invalid_request", 400},
    {"broad_host", 400},
    {"other_origin", 400},
    {"placeholder_impossible", 400},
    {"unauthenticated", 401},
    {"token_expired", 401},
    {"forbidden", 403},
    {"feed_rate", 403},
    {"wrong_host", 403},
    {"team_limit", 403},
    {"not_routed", 403},
    {"feed_limit", 403},
    {"not_granted", 403},
    {"edge_refused", 403},
    {"rule_expired", 403},
    {"join_pending", 403},
    {"join_refused", 403},
    {"not_in_group", 403},
    {"item_archived", 403},
    {"account_limit", 403},
    {"invite_invalid", 403},
    {"not_key_holder", 403},
    {"device_removed", 403},
    {"rule_rate_limit", 403},
    {"session_invalid", 403},
    {"approve_on_host", 403},
    {"release_invalid", 403},
    {"too_many_answers", 403},
    {"too_many_actions", 403},
    {"account_required", 403},
    {"sync_head_invalid", 403},
    {"too_many_questions", 403},
    {"rule_forbidden_word", 403},
    {"host_not_in_session", 403},
    {"placeholder_in_body", 403},
    {"misplaced_placeholder", 403},
    {"rule_command_not_permitted", 403},
    {"not_found", 404},
    {"node_unknown", 404},
    {"method_not_allowed", 405},
    {"conflict", 409},
    {"device_live", 409},
    {"seq_not_newer", 409},
    {"action_settled", 409},
    {"action_expired", 409},
    {"run_not_pending", 409},
    {"question_settled", 409},
    {"question_expired", 409},
    {"push_unavailable", 409},
    {"connect_key_used", 409},
    {"account_id_taken", 409},
    {"push_gateway_refused", 409},
    {"hosted_retired", 410},
    {"team_vaults_retired", 410},
    {"precondition_failed", 412},
    {"payload_too_large", 413},
    {"rate_limited", 429},
    {"tunnel_limit", 429},
    {"not_supported", 501},
    {"upstream_failed", 502},
    {"encoded_response", 502},
    {"busy", 503},
    {"tunnel_offline", 503},
};

}  // namespace

int status_of(std::string_view code) {
  // The rows are grouped by status and not sorted by code, so the lookup is a linear scan and
  // cannot become a binary search as the table stands.
  for (const auto& entry : kStatuses) {
    if (entry.code.size() == code.size() && entry.code == code) return entry.status;
  }
  return 500;
}

RelayError invalid(std::string message) { return RelayError{"invalid_request", std::move(message)}; }
RelayError internal(std::string message) { return RelayError{"relay_error", std::move(message)}; }
RelayError forbidden(std::string message) { return RelayError{"forbidden", std::move(message)}; }
// One sentence covers a missing, an unknown and a revoked token, so the answer does not tell the
// caller which it was.
RelayError unauthenticated() { return RelayError{"unauthenticated", "The token is missing, unknown, or revoked."}; }

tovrel::json::OrderedJson to_envelope(const RelayError& error) {
  tovrel::json::OrderedJson body;
  // The ordered type keeps insertion order, so the order of these assignments is the order on the
  // wire.
  body["ok"] = false;
  body["error"]["code"] = error.code;
  body["error"]["message"] = error.message;
  return body;
}

}  // namespace tovrel_relay::error

namespace tovrel_relay {

std::uint64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count cast to unsigned would become a time in the far future.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::int64_t clamp_i64(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Without the cap, 9223372036854775808 would turn into the most negative signed value.
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

std::uint64_t unsigned_of(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which end
  // was passed: the maximum plus 1 stays the maximum, the minimum plus -1 stays the minimum.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return sum;
}

std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t saturating_mul_u64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  // The builtin reports overflow of the exact product, so no division is needed beforehand and a
  // zero operand needs no case of its own.
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

}  // namespace tovrel_relay
