/*
 * Checks the action builders with one table per tool, where a row pairs JSON arguments with the
 * exact text expected back, either the written action or the refusal sentence. The fixture pins
 * the two things a builder takes from its process, PATH and the current folder, so that the text
 * does not depend on where the tests run. check parses a row's arguments, calls the builder, turns
 * the outcome into text and compares. Many refusal rows leave out later members or hold a second
 * fault, and so pin the order of the checks too.
 */
#include "agent/tool_actions.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/temp_dir.hpp"

namespace tovrel::agent::mcp {
namespace {

using Builder = std::function<Read<wire::Action>(const Json&)>;

// Builders read PATH and the current folder; both are fixed here.
class ToolActions : public ::testing::Test {
 protected:
  // back_ has to be filled in here, because the body then changes the current folder of the whole
  // process.
  ToolActions() : path_("PATH", "/usr/bin:/bin"), back_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
    // Asked of the system again instead of taken from dir_, since the current folder can come back
    // with symbolic links resolved and so be spelled differently from the path that was set.
    here_ = std::filesystem::current_path().string();
  }
  // The body runs before the members are destroyed, so the process has left the temporary folder
  // by the time dir_ goes.
  ~ToolActions() override { std::filesystem::current_path(back_); }

  // A row has no mark for success or refusal; the expected text alone tells them apart.
  struct Case {
    const char* args;
    std::string expected;  // the action's wire text, or the refusal sentence
  };

  // Runs each case; `{cwd}` in an expectation stands for the current folder.
  void check(const Builder& build, std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
      auto args = json::parse_strict(c.args);
      // Arguments that do not parse end the table here, since a fatal assertion returns from
      // check. A wrong result below is only recorded, and the remaining rows still run.
      ASSERT_TRUE(args.has_value()) << c.args;
      std::string expected = c.expected;
      // Replaces the first {cwd} only, 5 being its length, so a row can name the current folder
      // once.
      if (const auto at = expected.find("{cwd}"); at != std::string::npos) expected.replace(at, 5, here_);
      auto action = build(*args);
      // Both outcomes become plain text, so an action that came where a refusal was expected is
      // shown in full by the failed comparison.
      const std::string got = action ? std::string(wire::write_action(*action).view()) : action.error();
      EXPECT_EQ(got, expected) << c.args;
    }
  }

 private:
  tovrel::testing::TempDir dir_;
  tovrel::testing::ScopedEnv path_;
  std::filesystem::path back_;
  std::string here_;
};

// Shared by several tables. The sentence does not say which argument was unknown.
const std::string kUnexpected = "An unexpected argument is not permitted. Use the tool schema.";

// The refusal rows walk down run_action, so a later one has to pass the checks before it:
// {"items":[1]} fails on command, and with a command added but no cwd it fails on cwd.
// {"items":"1","env":1} has two faults and shows that the unknown name wins.
TEST_F(ToolActions, RunWithSecrets) {
  // 2e3 is refused although it equals 2000, because a number with an exponent is read as floating
  // point. "4" is refused because digits in a string are not converted.
  const std::string bad_item = "Each item ID must be a positive integer.";
  // Codes have their own sentence, so a caller can tell which of the two lists held the bad ID.
  const std::string bad_code = "Each code item ID must be positive.";
  // Covers two cases: no ID in either list, and a command list without entries.
  const std::string nothing = "Give at least one item and a nonempty command argument list.";
  // The first two rows succeed and show what is let through: codes without items, the same item
  // listed twice, an empty command argument and an empty cwd. Their path comes from the fixture's
  // PATH, not from the arguments.
  check(run_action, {
      {R"({"items":[],"codes":[7],"command":["date"],"cwd":"/p","purpose":"x","user_request":"u"})",
       R"({"kind":"run","items":[],"codes":[7],"command":["date"],"cwd":"/p","purpose":"x","path":"/usr/bin:/bin","user_request":"u"})"},
      {R"({"items":[1,1],"command":["npm",""],"cwd":"","purpose":"","user_request":"","access_request_id":9})",
       R"({"kind":"run","access_request_id":9,"items":[1,1],"command":["npm",""],"cwd":"","purpose":"","path":"/usr/bin:/bin","user_request":""})"},
      {R"({"items":[1],"command":["a"],"cwd":"/p","purpose":"x","user_request":"u","env":{}})", kUnexpected},
      {R"({"items":"1","env":1})", kUnexpected},
      {R"("run")", "The arguments must be an object."},
      {R"({"command":["a"]})", "The items argument must be an array of item IDs."},
      {R"({"items":[0]})", bad_item},
      {R"({"items":[-3]})", bad_item},
      {R"({"items":[1.5]})", bad_item},
      {R"({"items":[2e3]})", bad_item},
      {R"({"items":["4"]})", bad_item},
      {R"({"items":[],"codes":null})", "codes must be an array of item IDs."},
      {R"({"items":[],"codes":[0]})", bad_code},
      {R"({"items":[],"codes":["4"]})", bad_code},
      {R"({"items":[1]})", "The command argument must be an array of strings."},
      {R"({"items":[1],"command":[1]})", "Each command argument must be a string."},
      {R"({"items":[],"command":["a"]})", nothing},
      {R"({"items":[1],"command":[]})", nothing},
      {R"({"items":[1],"command":["a"],"access_request_id":0})", "Use a positive access_request_id."},
      {R"({"items":[1],"command":["a"],"purpose":"x","user_request":"u"})", "The cwd argument must be a string."},
      {R"({"items":[1],"command":["a"],"cwd":null})", "The cwd argument must be a string."},
      {R"({"items":[1],"command":["a"],"cwd":"/p","user_request":"u"})", "The purpose argument must be a string."},
      {R"({"items":[1],"command":["a"],"cwd":"/p","purpose":"x"})", "The user_request argument must be a string."},
  });
}

TEST_F(ToolActions, UseCredential) {
  // Params are written as an empty object when left out and in name order otherwise, so b before a
  // comes out as a before b. Values must already be strings: the number 1 is not turned into text.
  check(call_action, {
      {R"({"item_id":3,"operation":"whoami"})", R"({"kind":"call","item_id":3,"operation":"whoami","params":{}})"},
      {R"({"item_id":3,"operation":"get","params":{"b":"2","a":""}})",
       R"({"kind":"call","item_id":3,"operation":"get","params":{"a":"","b":"2"}})"},
      {R"({"item_id":0,"operation":"get"})", "The item_id argument must be a positive integer."},
      {R"({"operation":"get"})", "The item_id argument must be a positive integer."},
      {R"({"item_id":3})", "The operation argument must be a string."},
      {R"({"item_id":3,"operation":"get","params":null})", "The params argument must be an object."},
      {R"({"item_id":3,"operation":"get","params":{"a":1}})", "Each operation parameter must be a string."},
      {R"({"item_id":3,"operation":"get","headers":{}})", kUnexpected},
  });
}

// The url comes back as written, capital E included, and fields keep the caller's order, code
// first. Absent and null fields both end as username and password.
TEST_F(ToolActions, FillInBrowser) {
  // One sentence covers the empty list, a repeated name and a name in the wrong case. A value that
  // is not a list, or an entry that is not a string, fails earlier, while the list is read, and
  // gets another sentence.
  const std::string subset = "fields must be a nonempty unique subset of username, password, code.";
  // The rows that lack item_id but expect a url or fields sentence pass only while those two are
  // judged first. With a good url and nothing else, the call gets as far as the missing ID.
  check(fill_browser_action, {
      {R"({"item_id":2,"url":"https://Example.com/login","user_request":"log in","purpose":"p"})",
       R"({"kind":"fill_in_browser","item_id":2,"url":"https://Example.com/login","fields":["username","password"],"user_request":"log in","purpose":"p","cwd":"{cwd}"})"},
      {R"({"item_id":2,"url":"http://localhost:3000","fields":["code","username","password"],"user_request":"u","purpose":"p","cwd":"/w"})",
       R"({"kind":"fill_in_browser","item_id":2,"url":"http://localhost:3000","fields":["code","username","password"],"user_request":"u","purpose":"p","cwd":"/w"})"},
      {R"({"item_id":2,"url":"https://e.com","fields":null,"user_request":"u","purpose":"p","cwd":"/w"})",
       R"({"kind":"fill_in_browser","item_id":2,"url":"https://e.com","fields":["username","password"],"user_request":"u","purpose":"p","cwd":"/w"})"},
      {R"({"url":"http://example.com/"})", "Tovrel fills logins on https pages only. http works only for localhost."},
      {R"({"url":"example.com"})", "Tovrel fills logins on web pages only."},
      {R"({"url":"  "})", "The url argument must be a nonempty string."},
      {R"({"url":"https://e.com","fields":[]})", subset},
      {R"({"url":"https://e.com","fields":["code","code"]})", subset},
      {R"({"url":"https://e.com","fields":["Password"]})", subset},
      {R"({"url":"https://e.com","fields":"password"})", "The fields argument must be an array of strings."},
      {R"({"url":"https://e.com","fields":[1]})", "Each fields entry must be a string."},
      {R"({"url":"https://e.com"})", "The item_id argument must be a positive integer."},
      {R"({"url":"https://e.com","item_id":1,"purpose":"p"})", "The user_request argument must be a nonempty string."},
      {R"({"url":"https://e.com","item_id":1,"user_request":"u","cwd":1,"purpose":"p"})", "The cwd argument must be a string."},
  });
}

// The pair ["deploy",["api.example.com"]] is written back in object form, so both ways of sending
// a scope give the same kind of action.
TEST_F(ToolActions, RequestAccess) {
  // Each malformed scope ends in this sentence: plain text, null, a missing or extra member, an
  // unknown action, a host that is not a string, or an array of one.
  const std::string scope = "Use the scope schema.";
  // An empty reason is accepted but a missing one is not. A null cwd is refused here, whereas
  // describe_action takes null notes as left out.
  check(request_action, {
      {R"({"item_id":4,"reason":""})", R"({"kind":"request_access","item_id":4,"reason":""})"},
      {R"({"item_id":4,"reason":"r","cwd":"/w","scope":["deploy",["api.example.com"]]})",
       R"({"kind":"request_access","scope":{"action":"deploy","hosts":["api.example.com"]},"item_id":4,"reason":"r","cwd":"/w"})"},
      {R"({"item_id":4,"reason":"r","scope":{"action":"read","hosts":[]}})",
       R"({"kind":"request_access","scope":{"action":"read","hosts":[]},"item_id":4,"reason":"r"})"},
      {R"({"item_id":4,"reason":"r","cwd":null})", "The cwd argument must be a string."},
      {R"({"item_id":4})", "The reason argument must be a string."},
      {R"({"reason":"r"})", "The item_id argument must be a positive integer."},
      {R"({"item_id":4,"reason":"r","scope":"read"})", scope},
      {R"({"item_id":4,"reason":"r","scope":null})", scope},
      {R"({"item_id":4,"reason":"r","scope":{"action":"read"}})", scope},
      {R"({"item_id":4,"reason":"r","scope":{"action":"write","hosts":[]}})", scope},
      {R"({"item_id":4,"reason":"r","scope":{"action":"read","hosts":[1]}})", scope},
      {R"({"item_id":4,"reason":"r","scope":{"action":"read","hosts":[],"why":""}})", scope},
      {R"({"item_id":4,"reason":"r","scope":["read"]})", scope},
      {R"({"item_id":4,"reason":"r","user":"x"})", kUnexpected},
  });
}

// Leaving cwd out fills in the fixture's folder, while name, folder, purpose and extract are then
// simply missing from the written action.
TEST_F(ToolActions, CaptureCredential) {
  // Two sources, an empty one, and one beside an explicit null are each refused with a different
  // sentence. extract takes a single selector, so line together with after is refused although
  // either is valid alone.
  check(capture_action, {
      {R"({"command":["gh","auth","token"]})",
       R"({"kind":"capture_credential","command":["gh","auth","token"],"cwd":"{cwd}","path":"/usr/bin:/bin"})"},
      {R"({"file":"/w/.env","cwd":"/w","name":"n","folder":"F","purpose":"p","extract":{"after":"Token:"}})",
       R"({"kind":"capture_credential","name":"n","file":"/w/.env","cwd":"/w","folder":"F","purpose":"p","path":"/usr/bin:/bin","extract":{"after":"Token:"}})"},
      {R"({"command":["gh"],"file":"/f"})", "Give exactly one source: command, file."},
      {R"({"file":""})", "The selected file or command must be nonempty."},
      {R"({"command":["gh"],"file":null})", "Omit unused source fields instead of sending null."},
      {R"({"command":["gh",2]})", "Each command entry must be a string."},
      {R"({"command":["gh"],"name":5})", "The name argument must be a string."},
      {R"({"command":["gh"],"extract":{"line":1,"after":"x"}})",
       R"(The extract argument must be one of {"json": "a.b"}, {"line": 2}, or {"after": "Token:"}.)"},
      {R"({"command":["gh"],"env":"x"})", kUnexpected},
  });
}

TEST_F(ToolActions, GenerateCredential) {
  // 16 and 128 are accepted in this table while 15 and 129 are not, which fixes both ends as
  // included. 0 gets this sentence too, being a whole number that is merely too small.
  const std::string range = "Use a generated length from 16 through 128.";
  // These values stop before the range check: 20.5 and -1 are not unsigned integers, "20" is text,
  // and 4294967296 is one more than 32 bits can hold.
  const std::string integer = "The length argument must be a positive integer.";
  // A null alphabet counts as left out and does not appear in the written action. The HEX row also
  // lacks a name, yet hears about the alphabet, because that is checked first.
  check(generate_action, {
      {R"({"name":"db"})", R"({"kind":"generate_credential","name":"db","cwd":"{cwd}"})"},
      {R"({"name":"db","length":16,"alphabet":"hex","cwd":"/w","folder":"F"})",
       R"({"kind":"generate_credential","name":"db","length":16,"alphabet":"hex","cwd":"/w","folder":"F"})"},
      {R"({"name":"db","length":128,"alphabet":null})", R"({"kind":"generate_credential","name":"db","length":128,"cwd":"{cwd}"})"},
      {R"({"name":"db","length":15})", range},
      {R"({"name":"db","length":129})", range},
      {R"({"name":"db","length":0})", range},
      {R"({"name":"db","length":20.5})", integer},
      {R"({"name":"db","length":-1})", integer},
      {R"({"name":"db","length":"20"})", integer},
      {R"({"name":"db","length":4294967296})", integer},
      {R"({"alphabet":"HEX"})", "Choose alphabet: alnum, hex, base64url, or symbols."},
      {R"({"length":16})", "The name argument must be a nonempty string."},
  });
}

TEST_F(ToolActions, SaveCredential) {
  // An empty string is a valid value and is written as such, while 12 and null are refused for
  // their type. The last row has a good value and so gets as far as name.
  check(save_action, {
      {R"({"value":""})", R"({"kind":"save_credential","value":"","cwd":"{cwd}"})"},
      {R"({"value":"s3cr3t","name":"n","cwd":"/w","folder":"F"})",
       R"({"kind":"save_credential","name":"n","value":"s3cr3t","cwd":"/w","folder":"F"})"},
      {R"({"value":12})", "The value argument must be a string."},
      {R"({"value":null})", "The value argument must be a string."},
      {R"({"value":"s","name":1})", "The name argument must be a string."},
  });
}

TEST_F(ToolActions, AskOwnerForCredential) {
  // The row without a name also lacks nothing else that is required, so its sentence can only come
  // from name. The folder row shows that an optional member may be left out but not sent as
  // another type.
  check(ask_owner_action, {
      {R"({"name":"Sentry","purpose":"errors","where_to_get":"https://sentry.io"})",
       R"({"kind":"ask_owner_for_credential","name":"Sentry","purpose":"errors","where_to_get":"https://sentry.io","cwd":"{cwd}"})"},
      {R"({"purpose":"p"})", "The name argument must be a nonempty string."},
      {R"({"name":"n","purpose":" "})", "The purpose argument must be a nonempty string."},
      {R"({"name":"n","purpose":"p","folder":[]})", "The folder argument must be a string."},
  });
}

// The source is checked before item_id: {"item_id":5} fails for want of a source, while
// {"file":"/f"} gets past that check to the missing ID.
TEST_F(ToolActions, UpdateCredential) {
  // A generate length of 8 is passed on here, because the range of 16 to 128 belongs to
  // generated_length, which only generate_action calls. [null,"hex"] becomes an object with just
  // alphabet, whereas a third entry makes the array too long to be read.
  check(update_action, {
      {R"({"item_id":5,"generate":{"length":8}})",
       R"({"kind":"update_credential","item_id":5,"generate":{"length":8},"cwd":"{cwd}","path":"/usr/bin:/bin"})"},
      {R"({"item_id":5,"generate":[null,"hex"],"cwd":"/w"})",
       R"({"kind":"update_credential","item_id":5,"generate":{"alphabet":"hex"},"cwd":"/w","path":"/usr/bin:/bin"})"},
      {R"({"item_id":5,"command":["op","read","x"],"extract":{"json":"a.0"}})",
       R"({"kind":"update_credential","item_id":5,"command":["op","read","x"],"cwd":"{cwd}","path":"/usr/bin:/bin","extract":{"json":"a.0"}})"},
      {R"({"item_id":5,"file":"/f","generate":null})", "Omit unused source fields instead of sending null."},
      {R"({"item_id":5,"generate":{"size":8}})", "The generate argument must be an object with length and alphabet."},
      {R"({"item_id":5,"generate":[8,"hex",1]})", "The generate argument must be an object with length and alphabet."},
      {R"({"item_id":5,"generate":"hex"})", "The generate argument must be an object with length and alphabet."},
      {R"({"item_id":5})", "Give exactly one source: command, file, generate."},
      {R"({"file":"/f"})", "The item_id argument must be a positive integer."},
  });
}

TEST_F(ToolActions, DescribeCredential) {
  // The bare ID gives an action without further members, and notes sent as null are missing from
  // the result just as if they had been left out. placeholder_hosts fails in two ways, as text in
  // place of a list and as a list with a number in it.
  check(describe_action, {
      {R"({"item_id":6})", R"({"kind":"describe_credential","item_id":6})"},
      {R"({"item_id":6,"name":"n","notes":null,"env_name":"K","placeholder_hosts":["api.example.com"]})",
       R"({"kind":"describe_credential","item_id":6,"name":"n","env_name":"K","placeholder_hosts":["api.example.com"]})"},
      {R"({"item_id":"6"})", "The item_id argument must be a positive integer."},
      {R"({"item_id":6,"placeholder_hosts":"api"})", "The placeholder_hosts argument must be an array of strings."},
      {R"({"item_id":6,"placeholder_hosts":[1]})", "Each placeholder_hosts entry must be a string."},
  });
}

}  // namespace
}  // namespace tovrel::agent::mcp
