/*
 * Checks the rules for agent wire values with tables of named cases, mostly pairs of values just
 * inside and just outside a limit. The version, envelope and fingerprint tests start from JSON
 * text and go through the real wire reader, so they also depend on its accepting that text; the
 * others build the values directly. Results are reduced to a refusal code or message, with an
 * empty string for acceptance, so one comparison covers both outcomes. The expected messages are
 * spelled out, so a change of wording in the vocabulary shows up here.
 */
#include "broker/decide/wire_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::broker {
namespace {

namespace wire = agent::wire;

wire::Action read(std::string_view text) {
  auto action = wire::read_action(text);
  EXPECT_TRUE(action.has_value()) << text;
  return action ? std::move(*action) : wire::Action(wire::ListAccess{});
}

// Gives an empty string when there is no refusal, and also when a response carries no error.
std::string refusal_code(const std::optional<wire::WireResponse>& response) {
  return response && response->error ? response->error->code : "";
}

// Works for any expected type, so that generation() and check_submission() share it. A refusal is
// assumed to carry an error, which is read without a test.
template <class T>
std::string refusal_message(const std::expected<T, wire::WireResponse>& result) {
  return result ? "" : result.error().error->message;
}

// Version 0 fits the plain list_access and version 1 the run with codes; swapping the two is
// refused in both directions. In an envelope the innermost action decides, even through two
// levels. The IDs "a" and "b" are no valid operation IDs, which does not matter because the
// version check never looks at them.
TEST(VersionRule, BrokerRefusesAMismatchEitherWay) {
  struct Case {
    std::uint32_t v;
    std::string action;
    bool refused;
  };
  const std::string run_codes = R"({"kind":"run","items":[],"codes":[4],"command":["date"],"cwd":"/p","purpose":"x"})";
  const std::vector<Case> cases = {
      {0, R"({"kind":"list_access"})", false},
      {1, R"({"kind":"list_access"})", true},
      {1, run_codes, false},
      {0, run_codes, true},
      {1, R"({"kind":"tracked","operation_id":"a","action":{"kind":"tracked","operation_id":"b","action":)" + run_codes + "}}", false},
      {0, R"({"kind":"tracked","operation_id":"a","action":)" + run_codes + "}", true},
  };
  for (const auto& c : cases) {
    // The token and the absent field only complete the request; the version check reads `v` and
    // the action.
    wire::WireRequest request{c.v, SecretText(std::string_view("t")), std::nullopt, read(c.action)};
    EXPECT_EQ(refusal_code(decide::version_refusal(request)), c.refused ? "unsupported_version" : "") << c.v << c.action;
  }
}

TEST(OperationEnvelope, RefusesBadIdsKeysAndInnerKinds) {
  const std::string id(32, 'a');
  const std::string inner = R"({"kind":"call","item_id":1,"operation":"o"})";
  // A key member brings its own leading comma, or is empty, so the joined text is valid JSON in
  // either case.
  auto envelope = [&](std::string op, std::string key_member, std::string action) {
    return R"({"kind":"tracked","operation_id":")" + op + "\"" + key_member + R"(,"action":)" + action + "}";
  };
  struct Case {
    const char* name;
    std::string action;
    bool refused;
  };
  // The IDs have 31, 32 and 33 digits, and the keys 0, 128 and 129 bytes, to hold both sides of
  // each limit. In "inner_tracked" the inner envelope would pass by itself, so only the nesting
  // can cause the refusal. The status and cancel cases show that the ID rule also applies outside
  // an envelope.
  const std::vector<Case> cases = {
      {"plain", envelope(id, "", inner), false},
      {"upper_case_hex", envelope("0123456789ABCDEF0123456789abcdef", "", inner), false},
      {"31_digits", envelope(std::string(31, 'a'), "", inner), true},
      {"33_digits", envelope(std::string(33, 'a'), "", inner), true},
      {"not_hex", envelope(std::string(31, 'a') + "g", "", inner), true},
      {"empty_key", envelope(id, R"(,"idempotency_key":"")", inner), true},
      {"key_128", envelope(id, R"(,"idempotency_key":")" + std::string(128, 'k') + "\"", inner), false},
      {"key_129", envelope(id, R"(,"idempotency_key":")" + std::string(129, 'k') + "\"", inner), true},
      {"inner_tracked", envelope(id, "", envelope(id, "", inner)), true},
      {"inner_list_access", envelope(id, "", R"({"kind":"list_access"})"), true},
      {"inner_status", envelope(id, "", R"({"kind":"operation_status","operation_id":")" + id + "\"}"), true},
      {"inner_submit", envelope(id, "", R"({"kind":"submit_user_request","host":"h","cwd":"/","prompt":"p"})"), true},
      {"inner_save", envelope(id, "", R"({"kind":"save_credential","value":"v"})"), false},
      {"status_ok", R"({"kind":"operation_status","operation_id":")" + id + "\"}", false},
      {"status_short", R"({"kind":"operation_status","operation_id":"abc"})", true},
      {"cancel_short", R"({"kind":"cancel_operation","operation_id":"abc"})", true},
      {"other_kinds_pass", R"({"kind":"list_access"})", false},
  };
  for (const auto& c : cases) {
    const auto refusal = operations::envelope_refusal(read(c.action));
    EXPECT_EQ(refusal_code(refusal), c.refused ? "invalid_request" : "") << c.name;
    // All faults share one message, so the agent is not told which part of the envelope was wrong.
    if (refusal) {
      EXPECT_EQ(refusal->error->message, "Invalid operation ID, key, or action.");
    }
  }
}

TEST(Fingerprint, SameArgumentsGiveTheSameBytes) {
  // The bytes are copied into a string because the wiped buffer is a temporary that ends with this
  // statement.
  auto bytes = [](std::string_view text) { return std::string(operations::fingerprint_bytes(read(text)).view()); };
  struct Pair {
    const char* name;
    std::string a;
    std::string b;
    bool same;
  };
  // Each pair is two spellings of a request that must, or must not, count as the same operation.
  // The order of JSON members disappears because the text is read and written again, whereas the
  // order of items and codes disappears only through sorting. The pairs expected to differ guard
  // against a fingerprint that drops an argument, such as the saved value or the order of a
  // command.
  const std::vector<Pair> pairs = {
      {"run_items_order", R"({"kind":"run","items":[3,1,2],"codes":[9,8],"command":["a"],"cwd":"/p","purpose":"x"})",
       R"({"purpose":"x","cwd":"/p","command":["a"],"codes":[8,9],"items":[1,2,3],"kind":"run"})", true},
      {"run_command_order_counts", R"({"kind":"run","items":[1],"command":["a","b"],"cwd":"/p","purpose":"x"})",
       R"({"kind":"run","items":[1],"command":["b","a"],"cwd":"/p","purpose":"x"})", false},
      {"generate_defaults", R"({"kind":"generate_credential","name":"n"})",
       R"({"kind":"generate_credential","name":"n","length":32,"alphabet":"alnum"})", true},
      {"generate_other_length", R"({"kind":"generate_credential","name":"n"})",
       R"({"kind":"generate_credential","name":"n","length":33})", false},
      {"update_generate_defaults", R"({"kind":"update_credential","item_id":1,"generate":{}})",
       R"({"kind":"update_credential","item_id":1,"generate":{"alphabet":"alnum","length":32}})", true},
      {"update_without_generate_stays", R"({"kind":"update_credential","item_id":1})",
       R"({"kind":"update_credential","item_id":1,"generate":{}})", false},
      {"call_params_order", R"({"kind":"call","item_id":1,"operation":"o","params":{"b":"1","a":"2"}})",
       R"({"kind":"call","item_id":1,"operation":"o","params":{"a":"2","b":"1"}})", true},
      {"saved_value_counts", R"({"kind":"save_credential","value":"one"})", R"({"kind":"save_credential","value":"two"})",
       false},
  };
  for (const auto& p : pairs) EXPECT_EQ(bytes(p.a) == bytes(p.b), p.same) << p.name;
  // Equal pairs could still share a wrong text, so one result is compared literally. It shows the
  // filled-in defaults and the writer's order of members.
  EXPECT_EQ(bytes(R"({"kind":"generate_credential","name":"n"})"),
            R"({"kind":"generate_credential","name":"n","length":32,"alphabet":"alnum"})");
}

TEST(PromptSubmission, ChecksEachFieldInOrder) {
  // A request that passes every check. Each case then spoils what it is about, so a refusal can be
  // traced to that change.
  auto request = [] {
    wire::SubmitUserRequest r;
    r.host = "claude-code";
    r.cwd = "/work/p";
    r.prompt = "ship it";
    return r;
  };
  struct Case {
    const char* name;
    // The session is passed apart from the request, as it is in check_submission, so a case can
    // change either one.
    std::function<void(wire::SubmitUserRequest&, std::optional<std::string>&)> change;
    std::string message;  // empty: accepted
  };
  // Strings with a NUL byte are built with an explicit length, because a plain literal would be
  // cut at that byte. "cwd_4097" is one slash plus 4096 letters, one byte over the limit.
  // "prompt_blank" ends in the three UTF-8 bytes of U+3000, an ideographic space, so blank covers
  // more than ASCII. "host_checked_first" breaks the host, the session and the prompt together and
  // expects the host's message.
  const std::vector<Case> cases = {
      {"plain", [](auto&, auto&) {}, ""},
      {"host_upper_case", [](auto& r, auto&) { r.host = "Codex"; }, "The host name is not valid."},
      {"host_33_bytes", [](auto& r, auto&) { r.host = std::string(33, 'a'); }, "The host name is not valid."},
      {"host_32_bytes", [](auto& r, auto&) { r.host = std::string(32, 'a'); }, ""},
      {"host_empty", [](auto& r, auto&) { r.host = ""; }, "The host name is not valid."},
      {"session_ok", [](auto&, auto& s) { s = "A-z.0_9"; }, ""},
      {"session_slash", [](auto&, auto& s) { s = "a/b"; }, "The host session ID is not valid."},
      {"session_empty", [](auto&, auto& s) { s = ""; }, "The host session ID is not valid."},
      {"session_129", [](auto&, auto& s) { s = std::string(129, 'a'); }, "The host session ID is not valid."},
      {"cwd_relative", [](auto& r, auto&) { r.cwd = "work"; }, "The host directory must be an absolute path."},
      {"cwd_nul", [](auto& r, auto&) { r.cwd = std::string("/a\0b", 4); }, "The host directory must be an absolute path."},
      {"cwd_4097", [](auto& r, auto&) { r.cwd = "/" + std::string(4096, 'a'); }, "The host directory must be an absolute path."},
      {"transcript_relative", [](auto& r, auto&) { r.transcript_path = "t.jsonl"; }, "The transcript path must be an absolute path."},
      {"prompt_blank", [](auto& r, auto&) { r.prompt = " \t\n\xe3\x80\x80"; }, "The user prompt is empty, too long, or has a NUL byte."},
      {"prompt_nul", [](auto& r, auto&) { r.prompt = std::string("a\0", 2); }, "The user prompt is empty, too long, or has a NUL byte."},
      {"prompt_32768", [](auto& r, auto&) { r.prompt = std::string(32768, 'p'); }, ""},
      {"prompt_32769", [](auto& r, auto&) { r.prompt = std::string(32769, 'p'); }, "The user prompt is empty, too long, or has a NUL byte."},
      {"source_sdk", [](auto& r, auto&) { r.source = "sdk"; }, ""},
      {"source_tool", [](auto& r, auto&) { r.source = "tool"; }, "The prompt source is not a turn of the user."},
      {"host_checked_first", [](auto& r, auto& s) { r.host = "X"; s = "/"; r.prompt = ""; }, "The host name is not valid."},
  };
  for (const auto& c : cases) {
    // A fresh request and an absent session for each case keep one change from reaching the next.
    auto r = request();
    std::optional<std::string> session;
    c.change(r, session);
    EXPECT_EQ(refusal_message(prompts::check_submission(session, r)), c.message) << c.name;
  }
}

TEST(Generation, DefaultsRangesAndAlphabets) {
  auto ok = agent_items::generation(std::nullopt, std::nullopt);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->length, 32u);
  // 26 capitals, 26 small letters and 10 digits: the default alphabet is alnum.
  EXPECT_EQ(ok->characters.size(), 62u);
  struct Case {
    std::optional<std::uint32_t> length;
    std::optional<std::string> alphabet;
    std::size_t characters;  // 0: refused
    std::string message;
  };
  const std::string length_message = "The length must be 16 to 128.";
  const std::string alphabet_message = "The alphabet must be alnum, hex, base64url, or symbols.";
  // The sizes identify the chosen set: 16 for hex, 64 for base64url (62 plus two signs) and 88 for
  // symbols. An explicit length of 0 and an empty alphabet name are refused, since only absent
  // settings take the defaults. Names match by exact case, so "ALNUM" is unknown.
  const std::vector<Case> cases = {
      {15, std::nullopt, 0, length_message}, {16, std::nullopt, 62, ""},
      {128, "hex", 16, ""},                  {129, "hex", 0, length_message},
      {0, std::nullopt, 0, length_message},  {20, "base64url", 64, ""},
      {20, "symbols", 88, ""},               {20, "ALNUM", 0, alphabet_message},
      {20, "", 0, alphabet_message},
  };
  for (const auto& c : cases) {
    auto g = agent_items::generation(c.length, c.alphabet);
    // An accepted result gives an empty message, so this line also fails when a case is accepted
    // or refused against expectation.
    EXPECT_EQ(refusal_message(g), c.message) << c.alphabet.value_or("-");
    if (g) {
      EXPECT_EQ(g->characters.size(), c.characters);
    }
  }
}

TEST(Extract, BrokerLimits) {
  struct Case {
    const char* name;
    wire::Extract extract;
    bool accepted;
  };
  // "after_equals_path" uses every allowed sign in one label, and "Clé API:" needs the Unicode
  // lookup for its accented letter. "after_blank" has a valid end mark and fails only because
  // nothing but spaces stands before it. "after_129" is 128 letters plus the colon, which shows
  // that the mark counts towards the limit.
  const std::vector<Case> cases = {
      {"json_path", wire::ExtractJson{"Credentials.SessionToken"}, true},
      {"json_index", wire::ExtractJson{"items.0.key"}, true},
      {"json_empty", wire::ExtractJson{""}, false},
      {"json_leading_dot", wire::ExtractJson{".a"}, false},
      {"json_double_dot", wire::ExtractJson{"a..b"}, false},
      {"json_trailing_dot", wire::ExtractJson{"a."}, false},
      {"json_control", wire::ExtractJson{"a\tb"}, false},
      {"json_128", wire::ExtractJson{std::string(128, 'a')}, true},
      {"json_129", wire::ExtractJson{std::string(129, 'a')}, false},
      {"line_0", wire::ExtractLine{0}, false},
      {"line_1", wire::ExtractLine{1}, true},
      {"line_10000", wire::ExtractLine{10000}, true},
      {"line_10001", wire::ExtractLine{10001}, false},
      {"after_colon", wire::ExtractAfter{"Token:"}, true},
      {"after_equals_path", wire::ExtractAfter{"api/key_v2.x-y ="}, true},
      {"after_unicode_letters", wire::ExtractAfter{"Clé API:"}, true},
      {"after_no_end_mark", wire::ExtractAfter{"Token"}, false},
      {"after_only_mark", wire::ExtractAfter{":"}, false},
      {"after_blank", wire::ExtractAfter{"   ="}, false},
      {"after_symbol", wire::ExtractAfter{"$TOKEN:"}, false},
      {"after_129", wire::ExtractAfter{std::string(128, 'a') + ":"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_items::checked_extract(c.extract).has_value(), c.accepted) << c.name;
  }
  // Tested apart from the table because a case there always holds an extract.
  EXPECT_TRUE(agent_items::checked_extract(std::nullopt).has_value());
}

}  // namespace
}  // namespace tovrel::broker
