/*
 * Checks how the run records read and write: RunRequest from text and from a parsed document,
 * RunView with its nested SessionView, and the optional DecisionRequest. Faults from text are
 * compared through `fault_words`, which cuts off the line and column, so these tables pin the
 * wording only. Writing tests compare whole texts and then read them back or hold them against the
 * document's dump. Each test builds its own records, so their order does not matter.
 */
#include "relay/records_api/runs.hpp"

#include <gtest/gtest.h>

#include "relay/records_api/records_test_support.hpp"

namespace tovrel_relay::api {
namespace {

using testing::fault_of;
using testing::fault_words;
using testing::ReadCase;

TEST(RunRecords, RunRequestReadsStrictlyWithItsOptionalTail) {
  // The text is already compact and in declaration order, so `compact` must give it back
  // unchanged; the three optional fields are unset and leave no key behind.
  const std::string text = R"({"items":[3],"command":["ls","-l"],"purpose":"list"})";
  auto read = read_body<RunRequest>(text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->items, std::vector<ids::ItemId>{ids::ItemId{3}});
  EXPECT_FALSE(read->user_request || read->cwd || read->ttl_secs);
  EXPECT_EQ(compact(*read), text);

  // An explicit null means the same as a missing key for an optional field.
  auto null_request = read_body<RunRequest>(R"({"items":[3],"command":["ls"],"purpose":"p","user_request":null})");
  ASSERT_TRUE(null_request);
  EXPECT_FALSE(null_request->user_request);
  // In the array form the optional fields come last, so three elements are enough.
  auto array = read_body<RunRequest>(R"([[3],["ls"],"list"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->purpose, "list");

  // A short array fails at its first missing required field: after two elements that is `purpose`,
  // hence length 2, though the message counts all 6 fields. With seven elements the six fields are
  // filled, nulls included, and the seventh is left over.
  for (const ReadCase& c : {
           ReadCase{R"({"items":[3],"command":["ls"],"purpose":"p","env":{}})",
                    "unknown field `env`, expected one of `items`, `command`, `purpose`, `user_request`, `cwd`, `ttl_secs`"},
           ReadCase{R"([[3],["ls"]])", "invalid length 2, expected struct RunRequest with 6 elements"},
           ReadCase{R"([[3],["ls"],"p",null,null,null,1])", "trailing characters"},
           ReadCase{R"({"command":["ls"],"purpose":"p"})", "missing field `items`"},
           ReadCase{R"({"items":[-3],"command":["ls"],"purpose":"p"})", "invalid value: integer `-3`, expected u64"},
           ReadCase{R"({"items":[3],"command":["ls"],"purpose":"p","ttl_secs":1.5})",
                    "invalid type: floating point `1.5`, expected u64"},
           ReadCase{R"({"items":3,"command":["ls"],"purpose":"p"})", "invalid type: integer `3`, expected a sequence"},
       }) {
    EXPECT_EQ(fault_words(read_body<RunRequest>(c.input)), c.fault) << c.input;
  }
}

TEST(RunRecords, RunRequestFromAParsedValueHasNoPlaceAndRefusesLongArrays) {
  // A parsed document no longer knows where its values stood in the text, so faults have no line
  // or column and `fault_of` can compare them whole.
  auto read = read_value<RunRequest>(Json::parse(R"({"items":[3],"command":["ls"],"purpose":"p","cwd":"/w"})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->cwd, "/w");
  // The size of a parsed array is known, so a surplus element is reported as length 7 here, where
  // the text reader speaks of trailing characters.
  for (const ReadCase& c : {
           ReadCase{R"([[3],["ls"],"p",null,null,null,1])", "invalid length 7, expected fewer elements in array"},
           ReadCase{R"([[3]])", "invalid length 1, expected struct RunRequest with 6 elements"},
           ReadCase{R"({"items":[3],"command":["ls"],"purpose":"p","x":1})",
                    "unknown field `x`, expected one of `items`, `command`, `purpose`, `user_request`, `cwd`, `ttl_secs`"},
           ReadCase{R"({"items":[3],"command":["ls"]})", "missing field `purpose`"},
           ReadCase{R"({"items":["3"],"command":["ls"],"purpose":"p"})", "invalid type: string \"3\", expected u64"},
           ReadCase{R"("run")", "invalid type: string \"run\", expected struct RunRequest"},
       }) {
    EXPECT_EQ(fault_of(read_value<RunRequest>(Json::parse(c.input))), c.fault) << c.input;
  }
}

TEST(RunRecords, RunViewReadsLenientlyAndRefusesUnknownWords) {
  // The braces are left off so that cases can append keys. The last 15 characters are the comma
  // and the `created_at` member, which one case below cuts off to make that field missing.
  const std::string base = R"("run_id":9,"status":"pending","note":"waits","flags":["net"],"created_at":5)";
  auto read = read_answer<RunView>("{" + base + R"(,"new":{"deep":[{"x":1}]}})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->run_id.value, 9u);
  EXPECT_FALSE(read->decided_by);
  // Eight elements reach `created_at`, the last required field; `expires_at` and `session` may be
  // absent from the end. The nulls in the middle are needed to keep the later elements in place.
  EXPECT_TRUE(read_answer<RunView>(R"([9,"ready",null,null,null,"n",[],5])"));
  // Words are checked as they are met, so "Pending" is reported although `note` and others are
  // missing too. For [9,"ready"] the reported length is 5, not 2: the three optional fields after
  // `status` are passed over and `note`, at index 5, is the first that must be there.
  for (const ReadCase& c : {
           ReadCase{"{" + base + R"(,"decided_by":"operator"})",
                    "unknown variant `operator`, expected one of `approver`, `revocation`, `timeout`, `host`"},
           ReadCase{"{" + base.substr(0, base.size() - 15) + "}", "missing field `created_at`"},
           ReadCase{R"({"run_id":9,"status":"Pending"})",
                    "unknown variant `Pending`, expected one of `pending`, `ready`, `denied`, `timed_out`, `ended`"},
           ReadCase{R"([9,"ready"])", "invalid length 5, expected struct RunView with 10 elements"},
       }) {
    EXPECT_EQ(fault_words(read_answer<RunView>(c.input)), c.fault) << c.input;
  }
}

TEST(RunRecords, RunViewGoesOutSortedWithOnlyWhatIsSet) {
  // The initializers follow declaration order: 100 is `created_at` and 400 is `expires_at`. Unset
  // optional fields give no key at all rather than a null.
  RunView waiting{ids::RunId{4}, RunStatus::pending, std::nullopt, std::nullopt, std::nullopt, "waits", {"net"},
                  100, 400, std::nullopt};
  EXPECT_EQ(answer_text(waiting),
            R"({"created_at":100,"expires_at":400,"flags":["net"],"note":"waits","run_id":4,"status":"pending"})");
  EXPECT_EQ(answer_text(waiting), to_value(waiting).dump());

  // The variables are given out of order on purpose: `env` is a map and sorts them, while
  // `placeholders` is a vector and keeps the order given.
  SessionView session{ids::SessionId{2}, 900, {{"B_KEY", "ph2"}, {"A_KEY", "ph1"}}, {"A_KEY", "B_KEY"},
                      {{"TOVREL_BASE_A_KEY", "https://a.example"}}, std::nullopt};
  RunView ready{ids::RunId{4}, RunStatus::ready, DecidedBy::host, std::nullopt, std::nullopt, "ok", {}, 100,
                std::nullopt, std::move(session)};
  const std::string text = answer_text(ready);
  // Keys are sorted inside the nested session as well. The empty `flags` is still written, since
  // only unset optional fields are skipped.
  EXPECT_EQ(text,
            R"({"created_at":100,"decided_by":"host","flags":[],"note":"ok","run_id":4,)"
            R"("session":{"base_urls":{"TOVREL_BASE_A_KEY":"https://a.example"},"env":{"A_KEY":"ph1","B_KEY":"ph2"},)"
            R"("expires_at":900,"placeholders":["A_KEY","B_KEY"],"session_id":2},"status":"ready"})");
  auto back = read_answer<RunView>(text);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->session);
  EXPECT_EQ(back->session->env.at("B_KEY"), "ph2");
  // Four elements end before `base_urls`, which is required; only `node_certificate` may be left
  // out.
  EXPECT_EQ(fault_words(read_answer<SessionView>(R"([1,2,{},[]])")),
            "invalid length 4, expected struct SessionView with 6 elements");
}

TEST(RunRecords, DecisionRequestMayBeEmptyOrHoldOneReason) {
  // The first two inputs hold nothing but whitespace, if that, and are replaced by {} before
  // reading. The others pass through the normal reader and leave the reason unset.
  for (const char* blank : {"", "  \n ", "{}", R"({"reason":null})", "[]"}) {
    auto read = read_optional_body<DecisionRequest>(blank);
    ASSERT_TRUE(read) << blank;
    EXPECT_FALSE(read->reason) << blank;
  }
  EXPECT_EQ(read_optional_body<DecisionRequest>(R"(["x"])")->reason, "x");
  // Optional does not mean lenient: a second element or an unknown key is still refused.
  EXPECT_EQ(fault_words(read_optional_body<DecisionRequest>(R"(["x","y"])")), "trailing characters");
  EXPECT_EQ(fault_words(read_optional_body<DecisionRequest>(R"({"why":"x"})")),
            "unknown field `why`, expected `reason`");
  // An unset reason leaves an empty object, so the compact form of a denial without a reason is
  // still a valid body.
  EXPECT_EQ(compact(DecisionRequest{}), "{}");
  EXPECT_EQ(compact(DecisionRequest{"x"}), R"({"reason":"x"})");
}

}  // namespace
}  // namespace tovrel_relay::api
