/*
 * Feeds generated JSON texts to parse() and checks its three outcomes: an error message, a success
 * that holds no value because the input is ignored, and a success that holds a filled HookInput.
 * The texts come from input(), which starts from a complete prompt event and overrides or deletes
 * single members, so each case shows only what it changes.
 */
#include "agent/hook.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace tovrel::agent::hook {
namespace {

using json::Json;

// Members given here replace or extend the base object, and a discarded value deletes the member:
// input({{"cwd", absent()}}) leaves only the event name and the prompt.
std::string input(Json members) {
  Json value{{"hook_event_name", "UserPromptSubmit"}, {"prompt", "Deploy the site"}, {"cwd", "/work/app"}};
  for (auto& [name, member] : members.items()) {
    if (member.is_discarded()) {
      value.erase(name);
    } else {
      value[name] = member;
    }
  }
  return value.dump();
}

// Marks a member for deletion. Null would not do as a marker, because the tests also pass null as
// a real member value.
Json absent() { return Json(Json::value_t::discarded); }

TEST(HookParse, InputsThatAreNotForTheHookAreIgnoredAndBrokenOnesNamed) {
  struct Case {
    std::string text;
    std::optional<std::string> error;  // nullopt: ignored
  };
  // The cases also fix the order of the checks. A "system" source with a relative cwd is ignored
  // and not reported, and an oversized text of blanks is called too large, not invalid JSON.
  const Case cases[] = {
      {input({{"hook_event_name", "Stop"}}), std::nullopt},
      {input({{"hook_event_name", absent()}}), std::nullopt},
      {input({{"prompt", " \n\t\u3000"}}), std::nullopt},
      {input({{"prompt", 7}}), std::nullopt},
      {input({{"source", "system"}, {"cwd", "relative"}}), std::nullopt},
      {input({{"source", 1}}), std::nullopt},
      {input({{"prompt", "  <task-notification>done</task-notification>"}}), std::nullopt},
      {input({{"cwd", "relative/dir"}}), "the hook input has no absolute cwd"},
      {input({{"cwd", ""}}), "the hook input has no absolute cwd"},
      {input({{"cwd", absent()}}), "the hook input has no absolute cwd"},
      {"[1,2]", "the hook input is not a JSON object"},
      {"{\"prompt\":", "the hook input is not valid JSON"},
      {std::string(kMaxHookInput + 1, ' '), "the hook input is too large"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.text);
    if (c.error) {
      // The text is shortened in the failure output because one case is longer than kMaxHookInput.
      ASSERT_FALSE(parsed) << c.text.substr(0, 200);
      EXPECT_EQ(parsed.error(), *c.error);
    } else {
      ASSERT_TRUE(parsed) << c.text.substr(0, 200);
      EXPECT_FALSE(parsed->has_value()) << c.text;
    }
  }
}

// A turn_id member goes with the host "codex" even when it is null. The notification prompt that
// the test above expects to be ignored is kept here, because its source is "user".
TEST(HookParse, APromptIsKeptWithItsSourceSessionAndHost) {
  struct Case {
    Json members;
    std::optional<std::string> source;
    std::string host;
  };
  const Case cases[] = {
      {Json{{"source", nullptr}, {"session_id", "s1"}, {"transcript_path", "/t.jsonl"}}, std::nullopt, "claude-code"},
      {Json{{"source", "sdk"}, {"turn_id", nullptr}, {"session_id", ""}}, "sdk", "codex"},
      {Json{{"source", "user"}, {"prompt", "  <task-notification>x"}}, "user", "claude-code"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(input(c.members));
    // Both layers must hold a value before the double dereference below: the parse succeeded, and
    // the input was not ignored.
    ASSERT_TRUE(parsed && *parsed) << c.members;
    const HookInput& hook = **parsed;
    EXPECT_EQ(hook.source, c.source);
    EXPECT_EQ(hook.host, c.host);
    EXPECT_EQ(hook.cwd, "/work/app");
    EXPECT_FALSE(hook.truncated);
  }
  const auto with_session = parse(input(Json{{"session_id", "s1"}, {"transcript_path", "/t.jsonl"}}));
  EXPECT_EQ((*with_session)->session_id, "s1");
  EXPECT_EQ((*with_session)->transcript_path, "/t.jsonl");
  // Empty session members are expected to read as absent, not as empty strings.
  const auto empty_session = parse(input(Json{{"session_id", ""}, {"transcript_path", ""}}));
  EXPECT_EQ((*empty_session)->session_id, std::nullopt);
  EXPECT_EQ((*empty_session)->transcript_path, std::nullopt);
}

TEST(HookParse, ALongPromptIsCutAtACharacterBoundary) {
  const auto ascii = parse(input(Json{{"prompt", std::string(40000, 'a')}}));
  EXPECT_EQ((*ascii)->prompt, std::string(kMaxPromptBytes, 'a'));
  EXPECT_TRUE((*ascii)->truncated);
  // "é" takes bytes 32,767 and 32,768 (counting from 1): it does not fit and is dropped.
  const std::string split = std::string(kMaxPromptBytes - 1, 'a') + "\xc3\xa9" + "tail";
  const auto cut = parse(input(Json{{"prompt", split}}));
  EXPECT_EQ((*cut)->prompt, std::string(kMaxPromptBytes - 1, 'a'));
  EXPECT_TRUE((*cut)->truncated);
  // The limit is inclusive: a prompt of exactly kMaxPromptBytes is not marked as truncated.
  const auto exact = parse(input(Json{{"prompt", std::string(kMaxPromptBytes, 'b')}}));
  EXPECT_FALSE((*exact)->truncated);
}

}  // namespace
}  // namespace tovrel::agent::hook
