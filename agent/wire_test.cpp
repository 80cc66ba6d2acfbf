/*
 * Pins the agent wire format by the texts that must read, the texts that must not, and the exact
 * bytes the writer gives back. Two parameterised suites carry the bulk: one reads an action and
 * writes it again, the other feeds faulty texts that must be refused. The remaining tests cover
 * escaping, cloning, version choice, nesting depth, requests and responses, some starting from
 * records built in code. Written texts are compared byte for byte, so a change in member order or
 * in what is left out fails here even if the JSON still means the same.
 */
#include "agent/wire.hpp"

#include <gtest/gtest.h>

#include "common/json_writer.hpp"

#include <string>
#include <vector>

namespace tovrel::agent::wire {
namespace {

// Copies the text out before the writer's buffer goes away at the end of the expression; returning
// the view itself would leave it dangling.
std::string written(const Action& action) { return std::string(write_action(action).view()); }

// Reads an action and writes it back: the writer's text is the contract that idempotency
// fingerprints rest on, so every case pins the exact bytes.
struct RoundTrip {
  // Becomes the last part of the test's name, so it must be unique within its table and use only
  // letters, digits and underscores, as GoogleTest demands.
  const char* name;
  std::string input;
  std::string output;  // empty: the same as the input
};

class ActionRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Goes through `read_action` and the writer in one pass, so a failure can come from either side;
// the assertion on the read tells which.
TEST_P(ActionRoundTrip, WritesCanonicalText) {
  const auto& c = GetParam();
  auto action = read_action(c.input);
  // Must be an ASSERT, since the next line dereferences the result. The fault's message is printed
  // to show what the reader objected to.
  ASSERT_TRUE(action.has_value()) << action.error().message;
  EXPECT_EQ(written(*action), c.output.empty() ? c.input : c.output);
}

// Rows with shuffled members show that input order is free and output order fixed. Others pin what
// is left out: null optionals vanish, `truncated` is written only when true, and an empty `codes`
// is dropped. An empty `command` in a capture stays, because there an empty list differs from
// none, and absent call parameters come out as {}. Items [3,1,3] keep their order and their
// repeat. The largest values that read are 9223372036854775807 for ids and 4294967295 for a
// length.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ActionRoundTrip,
    ::testing::Values(
        RoundTrip{"list_access_ignores_members", R"({"extra":1,"kind":"list_access"})", R"({"kind":"list_access"})"},
        RoundTrip{"ids_up_to_2_63_less_one",
                  R"({"kind":"run","access_request_id":9223372036854775807,"items":[9223372036854775807],"codes":[9223372036854775807],"command":["a"],"cwd":"/p","purpose":"x"})", ""},
        RoundTrip{"run_with_codes", R"({"kind":"run","items":[],"codes":[4],"command":["date"],"cwd":"/p","purpose":"x"})", ""},
        RoundTrip{"run_empty_codes_left_out", R"({"kind":"run","items":[3,1,3],"codes":[],"command":["date"],"cwd":"/p","purpose":"x"})",
                  R"({"kind":"run","items":[3,1,3],"command":["date"],"cwd":"/p","purpose":"x"})"},
        RoundTrip{"run_all_members_any_order",
                  R"({"user_request":"u","path":"/bin","purpose":"x","cwd":"/p","command":["a","b"],"codes":[2],"items":[0],"access_request_id":9,"kind":"run"})",
                  R"({"kind":"run","access_request_id":9,"items":[0],"codes":[2],"command":["a","b"],"cwd":"/p","purpose":"x","path":"/bin","user_request":"u"})"},
        RoundTrip{"run_optional_nulls_absent",
                  R"({"kind":"run","access_request_id":null,"items":[1],"command":["ls"],"cwd":"/p","purpose":"x","path":null,"user_request":null})",
                  R"({"kind":"run","items":[1],"command":["ls"],"cwd":"/p","purpose":"x"})"},
        RoundTrip{"call_params_sorted", R"({"kind":"call","item_id":5,"operation":"get","params":{"b":"1","a":"2"}})",
                  R"({"kind":"call","item_id":5,"operation":"get","params":{"a":"2","b":"1"}})"},
        RoundTrip{"call_param_twice_later_wins", R"({"kind":"call","item_id":5,"operation":"get","params":{"a":"1","b":"x","a":"2"}})",
                  R"({"kind":"call","item_id":5,"operation":"get","params":{"a":"2","b":"x"}})"},
        RoundTrip{"call_params_absent", R"({"kind":"call","item_id":5,"operation":"get"})",
                  R"({"kind":"call","item_id":5,"operation":"get","params":{}})"},
        RoundTrip{"fill_in_browser",
                  R"({"kind":"fill_in_browser","item_id":1,"url":"https://a.example/","fields":["username","password"],"user_request":"log in","purpose":"p","cwd":"/w"})", ""},
        RoundTrip{"request_access_scope_null", R"({"kind":"request_access","scope":null,"item_id":3,"reason":"r"})",
                  R"({"kind":"request_access","item_id":3,"reason":"r"})"},
        RoundTrip{"request_access_scope", R"({"kind":"request_access","item_id":3,"reason":"r","cwd":"/w","scope":{"hosts":[],"action":"deploy"}})",
                  R"({"kind":"request_access","scope":{"action":"deploy","hosts":[]},"item_id":3,"reason":"r","cwd":"/w"})"},
        RoundTrip{"submit_not_truncated", R"({"kind":"submit_user_request","host":"codex","cwd":"/w","prompt":"hi","truncated":false})",
                  R"({"kind":"submit_user_request","host":"codex","cwd":"/w","prompt":"hi"})"},
        RoundTrip{"submit_truncated", R"({"kind":"submit_user_request","source":"user","truncated":true,"transcript_path":"/t","prompt":"hi","cwd":"/w","host":"codex"})",
                  R"({"kind":"submit_user_request","host":"codex","cwd":"/w","prompt":"hi","transcript_path":"/t","truncated":true,"source":"user"})"},
        RoundTrip{"tracked_key_null", R"({"kind":"tracked","operation_id":"op","idempotency_key":null,"action":{"kind":"list_access"}})",
                  R"({"kind":"tracked","operation_id":"op","action":{"kind":"list_access"}})"},
        RoundTrip{"tracked_nested", R"({"action":{"kind":"tracked","operation_id":"b","action":{"kind":"cancel_access_request","request_id":7}},"idempotency_key":"","operation_id":"a","kind":"tracked"})",
                  R"({"kind":"tracked","operation_id":"a","idempotency_key":"","action":{"kind":"tracked","operation_id":"b","action":{"kind":"cancel_access_request","request_id":7}}})"},
        RoundTrip{"status_and_cancel_ids", R"({"kind":"access_request_status","request_id":0})", ""},
        RoundTrip{"max_id", R"({"kind":"access_request_status","request_id":9223372036854775807})", ""},
        RoundTrip{"capture_empty", R"({"kind":"capture_credential"})", ""},
        RoundTrip{"capture_full",
                  R"({"kind":"capture_credential","extract":{"after":"Token:"},"path":"/bin","purpose":"p","folder":"Work / Stripe","cwd":"/w","file":"/f","command":[],"name":"n"})",
                  R"({"kind":"capture_credential","name":"n","command":[],"file":"/f","cwd":"/w","folder":"Work / Stripe","purpose":"p","path":"/bin","extract":{"after":"Token:"}})"},
        RoundTrip{"generate_length_null", R"({"kind":"generate_credential","name":"n","length":null,"alphabet":"hex"})",
                  R"({"kind":"generate_credential","name":"n","alphabet":"hex"})"},
        RoundTrip{"generate_max_u32", R"({"kind":"generate_credential","name":"n","length":4294967295})", ""},
        RoundTrip{"save_empty_value", R"({"kind":"save_credential","value":""})", ""},
        RoundTrip{"ask_owner", R"({"kind":"ask_owner_for_credential","folder":"F","name":"Sentry auth token","purpose":"p"})",
                  R"({"kind":"ask_owner_for_credential","name":"Sentry auth token","purpose":"p","folder":"F"})"},
        RoundTrip{"update_generate_empty", R"({"kind":"update_credential","item_id":2,"generate":{}})", ""},
        RoundTrip{"update_generate_alphabet_only", R"({"kind":"update_credential","item_id":2,"generate":{"alphabet":"hex"},"extract":{"line":2}})", ""},
        RoundTrip{"update_generate_null", R"({"kind":"update_credential","item_id":2,"generate":null,"extract":{"json":"a.0.b"}})",
                  R"({"kind":"update_credential","item_id":2,"extract":{"json":"a.0.b"}})"},
        RoundTrip{"describe", R"({"kind":"describe_credential","placeholder_hosts":["api.example.com",""],"env_name":"MY_API_KEY","item_id":4})",
                  R"({"kind":"describe_credential","item_id":4,"env_name":"MY_API_KEY","placeholder_hosts":["api.example.com",""]})"}),
    [](const auto& p) { return std::string(p.param.name); });

// Holds no expected fault, so a row passes whatever the reason for the refusal. Keep each text
// right in everything but the point its name gives, or the row may pass for another cause.
struct Refused {
  const char* name;
  std::string input;
};

class ActionRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(ActionRefused, DoesNotRead) {
  auto action = read_action(GetParam().input);
  // The streamed part is evaluated only when the expectation fails, which is when an action was
  // read, so the dereference never meets an empty result.
  EXPECT_FALSE(action.has_value()) << written(*action);
}

// Many rows are one step from a text that reads. The ids ending in 808 are 2^63, one above the
// largest accepted, and are tried in each action that carries an id, because every reader has to
// choose the checked read for itself. 1.0, 7e0 and -0 show that a number must be written as a
// plain unsigned integer, not merely equal one. The `tracked_inner` rows prove that a fault inside
// an envelope refuses the envelope. The last row is no raw string because it needs a real 0xff
// byte.
INSTANTIATE_TEST_SUITE_P(
    Faults, ActionRefused,
    ::testing::Values(
        Refused{"not_an_object", R"(["run"])"},
        Refused{"kind_missing", R"({"operation_id":"x"})"},
        Refused{"kind_letter_case", R"({"kind":"List_access"})"},
        Refused{"kind_unknown", R"({"kind":"delete_everything"})"},
        Refused{"kind_not_string", R"({"kind":4})"},
        Refused{"kind_twice", R"({"kind":"list_access","kind":"list_access"})"},
        Refused{"run_without_items", R"({"kind":"run","command":["a"],"cwd":"/p","purpose":"x"})"},
        Refused{"run_without_command", R"({"kind":"run","items":[1],"cwd":"/p","purpose":"x"})"},
        Refused{"run_without_cwd", R"({"kind":"run","items":[1],"command":["a"],"purpose":"x"})"},
        Refused{"run_without_purpose", R"({"kind":"run","items":[1],"command":["a"],"cwd":"/p"})"},
        Refused{"run_codes_null", R"({"kind":"run","items":[1],"codes":null,"command":["a"],"cwd":"/p","purpose":"x"})"},
        Refused{"run_items_negative", R"({"kind":"run","items":[1,-1],"command":["a"],"cwd":"/p","purpose":"x"})"},
        Refused{"run_items_fraction", R"({"kind":"run","items":[1.0],"command":["a"],"cwd":"/p","purpose":"x"})"},
        Refused{"run_items_string", R"({"kind":"run","items":["1"],"command":["a"],"cwd":"/p","purpose":"x"})"},
        Refused{"run_items_minus_zero", R"({"kind":"run","items":[-0],"command":["a"],"cwd":"/p","purpose":"x"})"},
        Refused{"run_member_twice", R"({"kind":"run","items":[1],"items":[2],"command":["a"],"cwd":"/p","purpose":"x"})"},
        Refused{"run_surplus_member", R"({"kind":"run","items":[1],"command":["a"],"cwd":"/p","purpose":"x","shell":true})"},
        Refused{"call_param_number", R"({"kind":"call","item_id":1,"operation":"o","params":{"a":1}})"},
        Refused{"call_params_member_twice", R"({"kind":"call","item_id":1,"operation":"o","params":{"a":"1"},"params":{"b":"2"}})"},
        Refused{"call_param_twice_then_number", R"({"kind":"call","item_id":1,"operation":"o","params":{"a":"1","a":2}})"},
        Refused{"scope_without_hosts", R"({"kind":"request_access","scope":{"action":"read"},"item_id":1,"reason":"r"})"},
        Refused{"scope_third_member", R"({"kind":"request_access","scope":{"action":"read","hosts":[],"x":1},"item_id":1,"reason":"r"})"},
        Refused{"scope_action_case", R"({"kind":"request_access","scope":{"action":"Read","hosts":[]},"item_id":1,"reason":"r"})"},
        Refused{"truncated_null", R"({"kind":"submit_user_request","host":"h","cwd":"/","prompt":"p","truncated":null})"},
        Refused{"truncated_string", R"({"kind":"submit_user_request","host":"h","cwd":"/","prompt":"p","truncated":"yes"})"},
        Refused{"status_without_id", R"({"kind":"operation_status"})"},
        Refused{"status_id_null", R"({"kind":"operation_status","operation_id":null})"},
        Refused{"cancel_with_reason", R"({"kind":"cancel_operation","operation_id":"x","reason":"r"})"},
        Refused{"request_id_string", R"({"kind":"access_request_status","request_id":"7"})"},
        Refused{"request_id_negative", R"({"kind":"access_request_status","request_id":-1})"},
        Refused{"request_id_fraction", R"({"kind":"access_request_status","request_id":7.0})"},
        Refused{"request_id_exponent", R"({"kind":"access_request_status","request_id":7e0})"},
        Refused{"request_id_too_large", R"({"kind":"cancel_access_request","request_id":18446744073709551616})"},
        Refused{"request_id_bool", R"({"kind":"cancel_access_request","request_id":true})"},
        Refused{"tracked_inner_without_kind", R"({"kind":"tracked","operation_id":"x","action":{"request_id":1}})"},
        Refused{"tracked_inner_unknown_kind", R"({"kind":"tracked","operation_id":"x","action":{"kind":"nope"}})"},
        Refused{"tracked_inner_fault", R"({"kind":"tracked","operation_id":"x","action":{"kind":"save_credential"}})"},
        Refused{"tracked_without_action", R"({"kind":"tracked","operation_id":"x"})"},
        Refused{"tracked_key_number", R"({"kind":"tracked","operation_id":"x","idempotency_key":1,"action":{"kind":"list_access"}})"},
        Refused{"generate_without_name", R"({"kind":"generate_credential","length":20})"},
        Refused{"generate_length_over_u32", R"({"kind":"generate_credential","name":"n","length":4294967296})"},
        Refused{"generate_length_negative", R"({"kind":"generate_credential","name":"n","length":-1})"},
        Refused{"generate_length_string", R"({"kind":"generate_credential","name":"n","length":"20"})"},
        Refused{"save_without_value", R"({"kind":"save_credential","name":"n"})"},
        Refused{"save_value_number", R"({"kind":"save_credential","value":12})"},
        Refused{"ask_without_purpose", R"({"kind":"ask_owner_for_credential","name":"n"})"},
        Refused{"describe_env_instead_of_env_name", R"({"kind":"describe_credential","item_id":1,"env":"X"})"},
        Refused{"command_with_number", R"({"kind":"capture_credential","command":["a",7]})"},
        Refused{"command_as_string", R"({"kind":"capture_credential","command":"ls -l"})"},
        Refused{"generate_third_member", R"({"kind":"update_credential","item_id":1,"generate":{"length":20,"alphabet":"hex","x":1}})"},
        Refused{"extract_two_members", R"({"kind":"capture_credential","extract":{"line":1,"json":"a"}})"},
        Refused{"extract_empty", R"({"kind":"capture_credential","extract":{}})"},
        Refused{"extract_other_name", R"({"kind":"capture_credential","extract":{"regex":"a"}})"},
        Refused{"extract_bare_string", R"({"kind":"capture_credential","extract":"json"})"},
        Refused{"extract_line_string", R"({"kind":"capture_credential","extract":{"line":"2"}})"},
        Refused{"extract_json_number", R"({"kind":"capture_credential","extract":{"json":2}})"},
        // Ids are the vault's signed 64-bit row ids.
        Refused{"call_item_id_2_63", R"({"kind":"call","item_id":9223372036854775808,"operation":"o"})"},
        Refused{"request_access_item_id_max_u64", R"({"kind":"request_access","item_id":18446744073709551615,"reason":"r"})"},
        Refused{"fill_item_id_2_63", R"({"kind":"fill_in_browser","item_id":9223372036854775808,"url":"https://a/","fields":[],"user_request":"u","purpose":"p","cwd":"/w"})"},
        Refused{"update_item_id_2_63", R"({"kind":"update_credential","item_id":9223372036854775808,"generate":{}})"},
        Refused{"describe_item_id_2_63", R"({"kind":"describe_credential","item_id":9223372036854775808,"name":"n"})"},
        Refused{"run_item_2_63", R"({"kind":"run","items":[1,9223372036854775808],"command":["a"],"cwd":"/p","purpose":"x"})"},
        Refused{"run_code_2_63", R"({"kind":"run","items":[1],"codes":[9223372036854775808],"command":["a"],"cwd":"/p","purpose":"x"})"},
        Refused{"run_access_request_2_63", R"({"kind":"run","access_request_id":9223372036854775808,"items":[1],"command":["a"],"cwd":"/p","purpose":"x"})"},
        Refused{"status_request_id_2_63", R"({"kind":"access_request_status","request_id":9223372036854775808})"},
        Refused{"status_request_id_max_u64", R"({"kind":"access_request_status","request_id":18446744073709551615})"},
        Refused{"cancel_request_id_2_63", R"({"kind":"cancel_access_request","request_id":9223372036854775808})"},
        Refused{"tracked_inner_item_id_2_63", R"({"kind":"tracked","operation_id":"x","action":{"kind":"call","item_id":9223372036854775808,"operation":"o"}})"},
        Refused{"trailing_text", R"({"kind":"list_access"} x)"},
        Refused{"invalid_utf8", "{\"kind\":\"call\",\"item_id\":1,\"operation\":\"\xff\"}"}),
    [](const auto& p) { return std::string(p.param.name); });

// Builds six texts, each lacking one member. The full set reads in the round-trip table above, so
// a refusal here comes from the omission.
TEST(ActionReader, FillInBrowserNeedsEverySixMembers) {
  // The second half of each pair is JSON text, not a plain value, so strings bring their own
  // quotes and it can be pasted in as it stands.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"item_id", "1"},        {"url", "\"https://a.example/\""}, {"fields", "[\"password\"]"},
      {"user_request", "\"u\""}, {"purpose", "\"p\""},            {"cwd", "\"/w\""}};
  for (std::size_t left_out = 0; left_out < members.size(); ++left_out) {
    // Starts with the kind so that each later member can put a comma before itself, whichever one
    // is left out.
    std::string text = R"({"kind":"fill_in_browser")";
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i != left_out) text += ",\"" + members[i].first + "\":" + members[i].second;
    }
    text += "}";
    // The message names the omitted member, since the loop would otherwise not show which of the
    // six texts was accepted.
    EXPECT_FALSE(read_action(text).has_value()) << "without " << members[left_out].first;
  }
}

// Starts from a record and not from a text, so the bytes are decided by the writer alone and no
// reader can mask a mistake.
TEST(ActionWriter, EscapesStringsByTheFixedRule) {
  Call call;
  call.item_id = 1;
  // Mixes characters that need an escape with ones that must not get one: the slash, the two-byte
  // UTF-8 character and 0x7f have to pass through as they are.
  call.operation = "a\"b\nc\x1f/d\xc3\xa9\\e\x7f\t\b\f\r";
  const std::string expected =
      R"({"kind":"call","item_id":1,"operation":"a\"b\nc\u001f/d)" "\xc3\xa9" R"(\\e)" "\x7f" R"(\t\b\f\r","params":{}})";
  EXPECT_EQ(written(Action(std::move(call))), expected);
}

// Complements the fixed expectation above: here the form of the escapes is left open, and only the
// round trip has to lose nothing.
TEST(ActionWriter, EscapedTextReadsBackUnchanged) {
  std::string every_byte;
  // Gives the 127 bytes from 0x01 to 0x7f; zero is not among them.
  for (int c = 1; c < 0x80; ++c) every_byte.push_back(static_cast<char>(c));
  // Adds one three-byte and one four-byte UTF-8 sequence, so that characters beyond ASCII are
  // covered in both lengths.
  every_byte += "\xe2\x80\xa8\xf0\x9f\x94\x91";
  // The same string serves as operation, parameter name and parameter value, because the writer
  // has to escape member names as well as values.
  Call call{1, every_byte, {{every_byte, every_byte}}};
  auto back = read_action(written(Action(std::move(call))));
  ASSERT_TRUE(back.has_value());
  // Points into `back`, which must therefore stay alive and unchanged for the checks below.
  const auto* read = back->get_if<Call>();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->operation, every_byte);
  // `at` throws if the name came back altered, which GoogleTest reports as a failure, so this line
  // checks the name and the value together.
  EXPECT_EQ(read->params.at(every_byte), every_byte);
}

TEST(ActionModel, CloneCopiesNestedEnvelopesAndSecrets) {
  Action inner(SaveCredential{"n", AgentSecret(std::string_view("s3cret")), std::nullopt, std::nullopt});
  // `inner` is moved into the envelope and must not be used afterwards.
  Action outer = tracked("op", "key", std::move(inner));
  Action copy = outer.clone();
  EXPECT_EQ(written(copy), written(outer));
  // Equal texts alone would also hold if both lacked the same member, so the copy is checked
  // against a literal too, with the nested secret in it.
  EXPECT_EQ(written(copy),
            R"({"kind":"tracked","operation_id":"op","idempotency_key":"key","action":{"kind":"save_credential","name":"n","value":"s3cret"}})");
  // The copy owns its own inner action.
  EXPECT_NE(copy.get_if<Tracked>()->action.get(), outer.get_if<Tracked>()->action.get());
}

// ---- requests ----

TEST(Request, MembersInAnyOrderAndWrittenWithoutAbsentSession) {
  // The members come in the reverse of the written order, and the expectation below wants `v`,
  // `token`, `action` back.
  auto request = read_request(R"({"action":{"kind":"list_access"},"token":"tovrel_agt_x","v":0})");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->v, 0u);
  EXPECT_EQ(request->token.view(), "tovrel_agt_x");
  EXPECT_FALSE(request->host_session.has_value());
  // With no session the member is missing altogether and not written as null.
  EXPECT_EQ(write_request(*request).view(), R"({"v":0,"token":"tovrel_agt_x","action":{"kind":"list_access"}})");

  // A leading blank and a trailing CR LF are accepted around the object, so a line may be passed
  // on with its ending. A null session reads as no session.
  auto with_null = read_request(" {\"v\":0,\"token\":\"t\",\"host_session\":null,\"action\":{\"kind\":\"list_access\"}}\r\n");
  ASSERT_TRUE(with_null.has_value());
  EXPECT_FALSE(with_null->host_session.has_value());

  // Version 1 is accepted although `list_access` needs only 0: the reader does not hold the number
  // against the action. When written, the session stands between the token and the action.
  auto with_session = read_request(R"({"host_session":"s-1","v":1,"token":"t","action":{"kind":"list_access"}})");
  ASSERT_TRUE(with_session.has_value());
  EXPECT_EQ(write_request(*with_session).view(),
            R"({"v":1,"token":"t","host_session":"s-1","action":{"kind":"list_access"}})");
}

TEST(Request, CallParamsKeepTheLaterValueInsideEnvelopes) {
  // The call lies inside an envelope inside the request, so this shows that the exception for
  // parameters is not tied to the top level.
  auto request = read_request(
      R"({"v":0,"token":"t","action":{"kind":"tracked","operation_id":"o","action":{"kind":"call","item_id":2,"operation":"get","params":{"q":"old","q":"new"}}}})");
  ASSERT_TRUE(request.has_value()) << request.error().message;
  // Only "new" remains. The old value must not come back in some other place or as a second entry.
  EXPECT_EQ(write_request(*request).view(),
            R"({"v":0,"token":"t","action":{"kind":"tracked","operation_id":"o","action":{"kind":"call","item_id":2,"operation":"get","params":{"q":"new"}}}})");
  // Elsewhere a repeated name is still refused, at any depth of the request.
  EXPECT_FALSE(read_request(
      R"({"v":0,"token":"t","action":{"kind":"tracked","operation_id":"o","operation_id":"p","action":{"kind":"list_access"}}})"));
}

TEST(Request, RefusesWhatIsNotARequest) {
  // Most lines break one rule of a text that would otherwise read. 4294967296 is one above what 32
  // bits hold, and {"v":0} after a complete request shows that a line carries exactly one
  // document. The last two hold no document at all.
  const std::vector<std::string> lines = {
      R"({"v":0,"token":"t","action":{"kind":"list_access"},"extra":1})",
      R"({"v":0,"token":"t"})",
      R"({"v":0,"action":{"kind":"list_access"}})",
      R"({"token":"t","action":{"kind":"list_access"}})",
      R"({"v":4294967296,"token":"t","action":{"kind":"list_access"}})",
      R"({"v":-1,"token":"t","action":{"kind":"list_access"}})",
      R"({"v":0,"token":7,"action":{"kind":"list_access"}})",
      R"({"v":0,"token":null,"action":{"kind":"list_access"}})",
      R"({"v":0,"token":"t","host_session":5,"action":{"kind":"list_access"}})",
      R"({"v":0,"token":"t","token":"u","action":{"kind":"list_access"}})",
      R"({"v":0,"token":"t","action":{"kind":"List_Access"}})",
      R"({"v":0,"token":"t","action":{}})",
      R"({"v":0,"token":"t","action":{"kind":"list_access"}}{"v":0})",
      "",
      "\n",
  };
  // Prints the accepted line on failure, since all the cases share this one expectation.
  for (const auto& line : lines) EXPECT_FALSE(read_request(line).has_value()) << line;
}

// The number a request must carry depends on its action: 1 if a run with codes is in it, however
// deeply wrapped, otherwise 0 for the actions tried here.
TEST(Request, VersionFollowsOneTimeCodesThroughEnvelopes) {
  // Varies nothing but the codes, so a difference in version between two runs can come from
  // nowhere else.
  auto run = [](std::vector<std::uint64_t> codes) {
    // The qualifier is needed: inside a test body the plain name `Run` finds a member function of
    // GoogleTest's `Test` class before the wire record.
    wire::Run r;
    r.items = {1};
    r.codes = std::move(codes);
    r.command = {"date"};
    r.cwd = "/p";
    r.purpose = "x";
    return Action(std::move(r));
  };
  struct Case {
    const char* name;
    Action action;
    std::uint32_t version;
  };
  // Filled by `push_back`, which moves each temporary in. A braced list would have to copy its
  // elements, actions included.
  std::vector<Case> cases;
  cases.push_back({"run_without_codes", run({}), 0});
  cases.push_back({"run_with_code", run({4}), 1});
  cases.push_back({"tracked_run_with_code", tracked("a", std::nullopt, run({4})), 1});
  // One wrapper could be handled by a single look inside; two show that the search goes on through
  // each envelope.
  cases.push_back({"doubly_tracked_run_with_code", tracked("a", std::nullopt, tracked("b", "k", run({4}))), 1});
  // The counterpart of the wrapped cases above: an envelope does not raise the version by itself.
  cases.push_back({"tracked_run_without_codes", tracked("a", std::nullopt, run({})), 0});
  cases.push_back({"list_access", Action(ListAccess{}), 0});
  // Iterates by reference so that no action is copied, and names the case because the numbers
  // alone would not identify it.
  for (const auto& c : cases) EXPECT_EQ(required_version(c.action), c.version) << c.name;
}

TEST(Request, NestingIsBoundedAt127Levels) {
  // The request object itself is the first level; the action and its members come below it.
  auto nested = [](int depth) {
    // A text for `depth` has depth + 2 levels: the request, one object per envelope, and the
    // innermost action. With depth 0 that makes 2.
    std::string text = R"({"v":0,"token":"t","action":)";
    // Each pass opens one object and leaves it open; the second loop adds the matching braces, and
    // the return closes the request itself.
    for (int i = 0; i < depth; ++i) text += R"({"kind":"tracked","operation_id":"o","action":)";
    text += R"({"kind":"list_access"})";
    for (int i = 0; i < depth; ++i) text += "}";
    return text + "}";
  };
  // The pair pins both sides of the limit, 125 + 2 = 127 and 126 + 2 = 128. Testing only the
  // refusal would not notice a limit that had become too low.
  EXPECT_TRUE(read_request(nested(125)).has_value());   // 127 levels
  EXPECT_FALSE(read_request(nested(126)).has_value());  // 128 levels
}

// ---- responses ----

TEST(Response, FailureWritesCodeAndMessageOnly) {
  // Neither an operation id nor a result is written for a failure built this way, not even as
  // null.
  EXPECT_EQ(write_response(WireResponse::failure("busy", "The broker has too many connections.")),
            R"({"ok":false,"error":{"code":"busy","message":"The broker has too many connections."}})");
  // Passes a string built at run time and moved in, where the case above passes a literal; both
  // have to give the same shape.
  std::string built = "The owner did not answer in 300 seconds. Nothing ran. Call again to ask again.";
  EXPECT_EQ(write_response(WireResponse::failure("approval_timeout", std::move(built))),
            R"({"ok":false,"error":{"code":"approval_timeout","message":"The owner did not answer in 300 seconds. Nothing ran. Call again to ask again."}})");
}

TEST(Response, OperationIdComesFirstAndResultKeysAscend) {
  // The names are given as z before a, and y before b, to show that sorting reaches nested
  // objects. The array keeps its order, since there position carries meaning.
  WireResponse response = WireResponse::success(Json::parse(R"({"z":[1,-2,true,null],"a":{"y":"\u0001","b":1.5}})"));
  // Set afterwards, because `success` takes only the result. It must still be written before `ok`.
  response.operation_id = "0123456789abcdef0123456789abcdef";
  const std::string text = write_response(response);
  EXPECT_EQ(text,
            R"({"operation_id":"0123456789abcdef0123456789abcdef","ok":true,"result":{"a":{"b":1.5,"y":"\u0001"},"z":[1,-2,true,null]}})");
  auto back = read_response(text);
  ASSERT_TRUE(back.has_value());
  // Reading and writing again has to give the same bytes, so the fraction, the negative number and
  // the escaped control character must survive the trip.
  EXPECT_EQ(write_response(*back), text);
}

// A result can be supplied as a parsed document or as text written beforehand. The test holds the
// two ways to the same bytes.
TEST(Response, AWrittenResultTakesThePlaceOfTheDocument) {
  const Json result = Json::parse(R"({"z":[1,-2,true,null],"a":{"y":"\u0001","b":1.5,"":"\"\\"}})");
  // The same writer that serialises documents produces the text, so the comparison below is about
  // placing the result and not about two styles of JSON.
  json::SecretWriter out;
  write_json(out, result);
  // Takes an ordinary copy while the buffer returned by `take` still exists; it ends with this
  // statement.
  const std::string text(out.take().view());
  // Runs once without and once with an operation id, because the members ahead of the result
  // differ between the two.
  for (const auto& id : {std::optional<std::string>(), std::optional<std::string>("0123456789abcdef0123456789abcdef")}) {
    WireResponse document = WireResponse::success(result);
    // This local hides the helper function `written` for the rest of the loop body.
    WireResponse written = WireResponse::success_text(text);
    document.operation_id = written.operation_id = id;
    EXPECT_EQ(write_response(written), write_response(document));
  }
}

TEST(Response, ReaderIsStrict) {
  // The smallest response that reads: a success needs neither a result nor an operation id.
  EXPECT_TRUE(read_response(R"({"ok":true})").has_value());
  // Covers an unlisted member, a missing `ok`, wrong types, an error lacking its message and one
  // with a third member. The last text is no JSON, so it fails in the parser before any record is
  // looked at.
  const std::vector<std::string> bad = {
      R"({"ok":true,"extra":1})",
      R"({"result":{}})",
      R"({"ok":"true"})",
      R"({"ok":false,"error":{"code":"x"}})",
      R"({"ok":false,"error":{"code":"x","message":"m","hint":"h"}})",
      R"({"ok":false,"operation_id":5})",
      "not json",
  };
  for (const auto& text : bad) EXPECT_FALSE(read_response(text).has_value()) << text;
}

TEST(Response, ErrorReaderStandsAlone) {
  // The members come in the reverse of the order in which the reader asks for them, which must
  // make no difference.
  auto error = read_error(R"({"message":"m","code":"not_found"})");
  ASSERT_TRUE(error.has_value());
  // The inner parentheses are needed: without them the preprocessor would take the comma between
  // the braces for the start of another macro argument.
  EXPECT_EQ(*error, (WireError{"not_found", "m"}));
  // One member too many and one too few, the same two faults that refuse an error nested in a
  // response.
  EXPECT_FALSE(read_error(R"({"code":"x","message":"m","third":1})").has_value());
  EXPECT_FALSE(read_error(R"({"code":"x"})").has_value());
}

}  // namespace
}  // namespace tovrel::agent::wire
