/*
 * Checks the status lookup, near misses included, and the exact text of the error answer body.
 */
#include "relay/error/relay_error.hpp"

#include <gtest/gtest.h>

namespace tovrel_relay::error {
namespace {

TEST(RelayErrorStatus, FollowsTheExactCodeWord) {
  // A capital letter, a trailing space and the empty code all miss the table and give 500, since
  // the whole word has to match.
  const std::pair<std::string_view, int> cases[] = {
      {"busy", 503},          {"Busy", 500},          {"busy ", 500},          {"", 500},
      {"relay_error", 500},   {"rate_limited", 429},  {"tunnel_limit", 429},   {"team_limit", 403},
      {"invalid_request", 400}, {"unauthenticated", 401}, {"not_found", 404},  {"method_not_allowed", 405},
      {"conflict", 409},      {"hosted_retired", 410}, {"precondition_failed", 412}, {"payload_too_large", 413},
      {"not_supported", 501}, {"upstream_failed", 502}, {"rule_command_not_permitted", 403},
      {"something_new", 500},
  };
  for (const auto& [code, status] : cases) EXPECT_EQ(status_of(code), status) << "'" << code << "'";
}

TEST(RelayErrorEnvelope, CarriesCodeAndMessageInWireOrder) {
  EXPECT_EQ(to_envelope(unauthenticated()).dump(),
            R"({"ok":false,"error":{"code":"unauthenticated","message":"The token is missing, unknown, or revoked."}})");
  const auto quoted = to_envelope(invalid("Der \"Name\" ist zu lang: ü.")).dump();
  EXPECT_EQ(quoted, R"({"ok":false,"error":{"code":"invalid_request","message":"Der \"Name\" ist zu lang: ü."}})");
}

}  // namespace
}  // namespace tovrel_relay::error
