/*
 * Feeds `parse_reply` fixed statuses and bodies, with no network, and then checks how each kind of
 * call failure becomes the command's own error. The first table follows the order of the decision:
 * the body must open as an object, then decode as a whole, then carry the half that its `ok` flag
 * calls for. Anything else is reported as no envelope, with wording that depends on the HTTP
 * status.
 */
#include "relay/cli_team/reply.hpp"

#include <gtest/gtest.h>

#include "net/serving.hpp"
#include "relay/records_api/team.hpp"

namespace tovrel_relay::cli::client {
namespace {

constexpr std::string_view kNotEnvelope200 =
    "The relay answered with HTTP 200 and a body that is not an envelope. Is this the relay URL?";

// The test looks at `id` first, then `api_code`, then `transport`, so a row is judged by the first
// of them that is set.
struct Case {
  std::string_view name;
  std::uint16_t status;
  std::string_view body;
  // Exactly one of these is set: the decoded id, the API error's code, the no-envelope text.
  std::optional<std::uint64_t> id;
  std::string_view api_code;
  std::string_view transport;
};

// `ok` picks the side and the other side is ignored, so a result with status 404 is a success and
// an error with status 200 is a failure. `[true,{"id":1}]` is refused by the object check, since
// the field reader would also take the array form. The 502 and 503 rows both count as no envelope
// but get different text.
const Case kCases[] = {
    {"a result", 200, R"({"ok":true,"result":{"id":7}})", 7, "", ""},
    {"a result beside an error", 200, R"({"error":{"code":"x","message":"y"},"ok":true,"result":{"id":7}})", 7, "",
     ""},
    {"a success with an error status", 404, R"( {"ok":true,"result":{"id":3}} )", 3, "", ""},
    {"an unknown member is skipped", 200, R"({"ok":true,"trace":[1,{"a":null}],"result":{"id":1}})", 1, "", ""},
    {"an error with status 200", 200, R"({"ok":false,"error":{"code":"nope","message":"No."}})", {}, "nope", ""},
    {"an error beside a result", 400, R"({"ok":false,"result":{"id":1},"error":{"code":"bad","message":"B"}})", {},
     "bad", ""},
    {"ok without result", 200, R"({"ok":true})", {}, "", kNotEnvelope200},
    {"ok with a null result", 200, R"({"ok":true,"result":null})", {}, "", kNotEnvelope200},
    {"not ok without error", 200, R"({"ok":false,"error":null})", {}, "", kNotEnvelope200},
    {"an error with a third member", 200, R"({"ok":false,"error":{"code":"c","message":"m","status":4}})", {}, "",
     kNotEnvelope200},
    {"ok as a string", 200, R"({"ok":"true","result":{"id":1}})", {}, "", kNotEnvelope200},
    {"ok twice", 200, R"({"ok":true,"ok":true,"result":{"id":1}})", {}, "", kNotEnvelope200},
    {"a result that lacks a field", 200, R"({"ok":true,"result":{}})", {}, "", kNotEnvelope200},
    {"text after the envelope", 200, R"({"ok":true,"result":{"id":1}} x)", {}, "", kNotEnvelope200},
    {"an array", 200, R"([true,{"id":1}])", {}, "", kNotEnvelope200},
    {"an empty body", 502, "", {}, "",
     "The relay answered with HTTP 502 and a body that is not an envelope. Is this the relay URL?"},
    {"an HTML page with 503", 503, "<html>busy</html>", {}, "",
     "The relay or its edge is not available (HTTP 503 without an envelope). Try again later."},
};

TEST(ReplyEnvelope, EachAnswerIsDecidedByItsEnvelope) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto outcome = parse_reply<api::Created>(c.status, c.body);
    if (c.id) {
      ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome->id, *c.id);
      continue;
    }
    ASSERT_FALSE(outcome);
    if (!c.api_code.empty()) {
      const ApiError* api = outcome.error().api();
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->code, c.api_code);
      // The HTTP status does not decide the outcome, but it is kept in the error.
      EXPECT_EQ(api->status, c.status);
      continue;
    }
    const auto* transport = std::get_if<CallError::Transport>(&outcome.error().value);
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->message, c.transport);
  }
}

// An empty array still fills `result`; an absent or null one would make the answer no envelope.
TEST(ReplyEnvelope, AnEmptyListIsAResult) {
  auto members = parse_reply<api::MemberList>(200, R"({"ok":true,"result":[]})");
  ASSERT_TRUE(members);
  EXPECT_TRUE(members->empty());
}

TEST(CallErrors, TheCommandErrorOfEachFailure) {
  struct Row {
    CallError error;
    std::string code;
    std::string message;
    bool retryable;
    int exit_code;
  };
  // Here 503 and 429 are retryable, 499 and 403 are not. A retry time changes the words: with 30
  // the message names 30 s, without it the relay's code and text are shown. A 503 that carries the
  // node's own refusal message for 7 s is worded as an unreached relay, and `not_key_holder` gets
  // advice in place of the relay's "No.".
  Row rows[] = {
      {{CallError::Usage{"Fix it."}}, "usage", "Fix it.", false, kExitUsage},
      {{CallError::Transport{"Lost."}}, "transport_error", "Lost.", true, kExitRelay},
      {{CallError::Unsent{"Never left."}}, "transport_error", "Never left.", true, kExitRelay},
      {{ApiError{503, "busy", "Busy.", 30}}, "busy", "The relay refused this request for now; try again in 30 s.", true,
       kExitRelay},
      {{ApiError{503, "busy", "Busy.", std::nullopt}}, "busy", "relay: busy: Busy.", true, kExitRelay},
      {{ApiError{503, "busy", tovrel::net::tls_front::refusal_message(7), 7}}, "busy",
       "Cannot reach the relay: the node refused the connection for now; try again in 7 s.", true, kExitRelay},
      {{ApiError{429, "rate_limited", "Slow.", std::nullopt}}, "rate_limited", "relay: rate_limited: Slow.", true,
       kExitRelay},
      {{ApiError{499, "gone", "Gone.", std::nullopt}}, "gone", "relay: gone: Gone.", false, kExitRelay},
      {{ApiError{403, "not_key_holder", "No.", std::nullopt}}, "not_key_holder",
       "This device is not the key holder. Copy keys.json and move the key-holder flag before you start host.", false,
       kExitRelay},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.message);
    // Status and retry time are copied out here because `into_cli` consumes the error.
    const std::optional<std::uint16_t> status =
        row.error.api() ? std::optional<std::uint16_t>(row.error.api()->status) : std::nullopt;
    const auto retry = row.error.api() ? row.error.api()->retry_after : std::nullopt;
    const CliError cli = std::move(row.error).into_cli();
    EXPECT_EQ(cli.code, row.code);
    EXPECT_EQ(cli.message, row.message);
    EXPECT_EQ(cli.retryable, row.retryable);
    EXPECT_EQ(cli.exit_code, row.exit_code);
    EXPECT_EQ(cli.status, status);
    EXPECT_EQ(cli.retry_after, retry);
  }
}

TEST(CallErrors, RunDenialsAreTheRuleCodesAndTwoOthers) {
  // The underscore belongs to the prefix: `rule_` alone matches, while `rule`, `rules_x` and
  // `ruleset` do not. The status is 400 in each row, so the code alone makes the difference.
  const std::pair<std::string_view, bool> codes[] = {
      {"rule_", true},          {"rule_prod_only", true}, {"item_archived", true}, {"not_granted", true},
      {"rule", false},          {"rules_x", false},       {"ruleset", false},      {"denied", false},
  };
  for (const auto& [code, denial] : codes) {
    EXPECT_EQ((ApiError{400, std::string(code), "m", std::nullopt}.is_run_denial()), denial) << code;
  }
}

}  // namespace
}  // namespace tovrel_relay::cli::client
