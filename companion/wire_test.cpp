/*
 * Feeds good and bad input to the parsers and field checks of the companion API, and compares the
 * answers it writes with exact JSON text. The refusal tests are tables whose rows sit just inside
 * or just outside a limit. A request passes two stages, parse_body for its shape and validate for
 * its values, and a bad request may be stopped by either. The tests share no state and start no
 * server, so they can run in any order.
 */
#include "companion/wire.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/codec.hpp"

#include <string>
#include <vector>

namespace tovrel::companion::wire {
namespace {

// The bad rows stay close to a valid id: 31 and 33 characters, a letter just past f, a dash in
// place of one digit. The row with a single upper-case F at the very end fails only if the check
// reads through to the last character.
TEST(CompanionDeviceId, OnlyThirtyTwoLowerCaseHexDigitsAreAnId) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0123456789abcdef0123456789abcdef", true},
      {"ffffffffffffffffffffffffffffffff", true},
      {"0123456789ABCDEF0123456789ABCDEF", false},
      {"0123456789abcdef0123456789abcdeF", false},
      {"0123456789abcdef0123456789abcde", false},
      {"0123456789abcdef0123456789abcdef0", false},
      {"0123456789abcdef0123456789abcdeg", false},
      {"0123456789abcdef-123456789abcdef", false},
      {"", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(valid_device_id(id), valid) << id;
}

}  // namespace
}  // namespace tovrel::companion::wire

namespace tovrel::companion::wire {
namespace {

// Encodes size bytes, the first set to first and the others to 7. Size 0 gives empty input, and
// the guard keeps the write to bytes[0] inside the vector. The default 0x04 is the lead byte of an
// uncompressed key.
std::string b64(std::size_t size, std::uint8_t first = 0x04) {
  std::vector<std::uint8_t> bytes(size, 7);
  if (!bytes.empty()) bytes[0] = first;
  return codec::base64url_encode(bytes);
}

// Builds a new valid body on each call, so a change made by one case cannot leak into the next.
// Keys and signatures are filler of the right length and first byte; a pass here says nothing
// about a signature matching its key.
nlohmann::json pair_body() {
  return {{"v", 1},
          {"device_id", std::string(32, 'a')},
          {"device_name", "Ada's iPhone"},
          {"request_key", b64(65)},
          {"approval_key", b64(65)},
          {"request_key_signature", b64(70, 0x30)},
          {"approval_key_signature", b64(70, 0x30)},
          {"proof", b64(32, 1)}};
}

TEST(CompanionPairRequest, OnlyAnExactValidRecordPasses) {
  // Each change breaks one property of a valid body, so a refusal points at that property. The
  // compressed key keeps its 65 bytes and differs only in the lead byte, which a length check
  // alone would let through.
  const std::vector<std::pair<std::string, std::function<void(nlohmann::json&)>>> cases = {
      {"version 2", [](auto& j) { j["v"] = 2; }},
      {"64-byte key", [](auto& j) { j["request_key"] = b64(64); }},
      {"66-byte key", [](auto& j) { j["approval_key"] = b64(66); }},
      {"compressed key", [](auto& j) { j["request_key"] = b64(65, 0x02); }},
      {"7-byte signature", [](auto& j) { j["request_key_signature"] = b64(7, 0x30); }},
      {"73-byte signature", [](auto& j) { j["approval_key_signature"] = b64(73, 0x30); }},
      {"31-byte proof", [](auto& j) { j["proof"] = b64(31, 1); }},
      {"padded base64", [](auto& j) { j["proof"] = b64(32, 1) + "="; }},
      {"upper-case device id", [](auto& j) { j["device_id"] = std::string(32, 'A'); }},
      {"name with a leading space", [](auto& j) { j["device_name"] = " iPhone"; }},
      {"extra field", [](auto& j) { j["extra"] = 1; }},
      {"missing field", [](auto& j) { j.erase("proof"); }},
      {"version as text", [](auto& j) { j["v"] = "1"; }},
  };
  // The unchanged body must pass first; otherwise a parser that refuses everything would satisfy
  // all the cases below.
  const auto good = pair_body().dump();
  auto parsed = PairRequest::parse_body(good);
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(parsed->validate());
  EXPECT_EQ(parsed->validate()->request_key.size(), 65u);
  for (const auto& [name, change] : cases) {
    auto body = pair_body();
    change(body);
    auto record = PairRequest::parse_body(body.dump());
    // False when parsing fails or when validation returns nothing, so the test does not fix which
    // stage refuses a case.
    EXPECT_FALSE(record && record->validate()) << name;
  }
  // A repeated member is refused even when both copies agree.
  std::string repeated = good;
  // Position 1 is just after the opening brace, giving {"v":1, followed by the original members.
  // The text is edited directly because a json object holds a key only once.
  repeated.insert(1, "\"v\":1,");
  EXPECT_FALSE(PairRequest::parse_body(repeated));
  // The body must be the object itself: neither an array around it nor a second value after it is
  // accepted.
  EXPECT_FALSE(PairRequest::parse_body("[" + good + "]"));
  EXPECT_FALSE(PairRequest::parse_body(good + " {}"));
}

TEST(CompanionApproveRequest, DigestMustBeLowerHexAndSignatureDecodes) {
  const std::string digest(64, 'a');
  const auto body = [&](std::string d, std::string sig) {
    return nlohmann::json{{"digest", d}, {"remember", true}, {"time", 1700000000}, {"approval_signature", sig}}.dump();
  };
  auto ok = ApproveRequest::parse_body(body(digest, b64(70, 0x30)));
  ASSERT_TRUE(ok && ok->validate());
  EXPECT_TRUE(ok->validate()->remember);
  EXPECT_EQ(ok->validate()->time, 1700000000u);
  // Each body has one bad field: a digest in upper case, a digest of 63 characters, a signature
  // one byte under the minimum of 8, and text with characters outside base64url.
  for (const auto& bad : {body(std::string(64, 'A'), b64(70, 0x30)), body(std::string(63, 'a'), b64(70, 0x30)),
                          body(digest, b64(7, 0x30)), body(digest, "not base64!")}) {
    auto parsed = ApproveRequest::parse_body(bad);
    EXPECT_FALSE(parsed && parsed->validate()) << bad;
  }
}

TEST(CompanionEmptyObject, OnlyAnObjectWithoutMembers) {
  // The last two rows catch shortcuts: two objects in a row are not one object, and a JSON string
  // that contains braces is not an object.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{}", true}, {" \n{ }\r\n", true}, {"\t{\n}", true}, {"", false}, {"null", false},
      {"[]", false}, {"{\"a\":1}", false}, {"{} {}", false}, {"\"{}\"", false},
  };
  for (const auto& [body, empty] : cases) EXPECT_EQ(is_empty_object(body), empty) << body;
}

TEST(CompanionIds, RunAndRequestIdsAreCanonicalDecimals) {
  // The largest 64-bit value passes and the next one is refused, so overflow must be detected and
  // not wrap to 0. Refusing 007 and +5 leaves each id a single spelling.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"1", 1},
      {"18446744073709551615", UINT64_MAX},
      {"0", std::nullopt},
      {"007", std::nullopt},
      {"+5", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {std::string(21, '1'), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(parse_id(text), id) << text;
}

TEST(CompanionDeviceName, WhiteSpaceOnlyInsideAndAtMostFortyCharacters) {
  // The no-break space takes two bytes in UTF-8, so the ends must be checked by character. Forty é
  // are 80 bytes and still pass, which shows that the limit of 40 counts characters.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Ada's iPhone", true},
      {" iPhone", false},
      {"iPhone ", false},
      {"\u00a0iPhone", false},
      {"iPhone\u00a0", false},
      {std::string(41, 'x'), false},
      {[] { std::string s; for (int i = 0; i < 40; ++i) s += "\u00e9"; return s; }(), true},
      {"a\tb", false},
      {"", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(valid_device_name(name), valid) << name;
}

TEST(CompanionAnswers, RecordsAreCompactWithEveryFieldInOrder) {
  EXPECT_EQ((PairStatus{PairStatus::State::Paired, "Ada's Mac"}.to_json()),
            R"({"state":"paired","mac_name":"Ada's Mac"})");
  // The name is set but must not appear, since only a paired answer carries it.
  EXPECT_EQ((PairStatus{PairStatus::State::Denied, "ignored"}.to_json()), R"({"state":"denied"})");
  EXPECT_EQ(PairAccepted{1700000300}.to_json(), R"({"expires_at":1700000300})");
  EXPECT_EQ(OutcomeBody::approved_and_remembered().to_json(), R"({"outcome":"approved_and_remembered"})");

  vault::access::AccessRequest request;
  request.id = 12;
  request.agent_name = "claude";
  request.item_title = "db";
  request.reason = "migrate";
  request.created_at = 99;
  vault::agents::ActivityRecord activity;
  activity.id = 5;
  activity.at = 77;
  activity.agent_name = "claude";
  activity.operation = "read";
  activity.decision = vault::agents::ActivityDecision::Deny;
  // One character over kActivityTextChars: the expected answer holds 300 of them, with no mark
  // where the text was cut.
  activity.reason = std::string(301, 'r');
  InboxResponse inbox;
  inbox.access_requests.push_back(InboxAccessRequest::from_request(request));
  inbox.activity.push_back(InboxActivity::from_record(activity));
  // Ids travel as strings and times as numbers. Empty runs are still written as [] and an unset
  // cwd as null, so a reader finds each field every time.
  EXPECT_EQ(inbox.to_json(),
            R"({"runs":[],"access_requests":[{"id":"12","agent":"claude","item_name":"db","reason":"migrate",)"
            R"("cwd":null,"requested_at":99}],"activity":[{"id":"5","at":77,"agent":"claude","decision":"deny",)"
            R"("summary":"read","reason":")" +
                std::string(300, 'r') + R"("}]})");
}

TEST(CompanionErrors, BodiesCarryCodeAndSentence) {
  EXPECT_EQ(ErrorBody::of(ErrorKind::NothingToRemember).to_json(),
            R"({"error":{"code":"nothing_to_remember","message":"This run cannot teach a pattern. Nothing was approved. Use \"Approve once\"."}})");
  EXPECT_EQ(status(ErrorKind::VaultLocked), 423);
  EXPECT_EQ(status(ErrorKind::TooLarge), 413);
  // The difference is -61 and the sentence says 61: the sign is dropped.
  EXPECT_EQ(ErrorBody::clock_skew(-61).error.message,
            "The clock of the iPhone differs from the clock of the computer by 61 seconds. Set the time automatically on "
            "both devices. Nothing was changed.");
  // INT64_MIN has no positive counterpart in 64 signed bits, so a plain negation would overflow.
  // The expected 9223372036854775808 needs an unsigned magnitude.
  EXPECT_NE(ErrorBody::clock_skew(INT64_MIN).error.message.find(" by 9223372036854775808 seconds."), std::string::npos);
  EXPECT_EQ(kFallbackError.size(), 73u);
}

}  // namespace
}  // namespace tovrel::companion::wire
