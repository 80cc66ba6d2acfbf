/*
 * Pins the argument readers' accepted values and the exact sentences they refuse with. Inputs are
 * small JSON texts put through parse, and refusals are compared as whole strings, so rewording a
 * message means changing the expectation here too. Two tests alter process-wide state, the current
 * folder and PATH, and need it put back for whatever runs after them.
 */
#include "agent/tool_args.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "agent/testing/json_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::agent::mcp {
namespace {

// Calling error() on a result that holds a value is undefined, so an unexpected acceptance becomes
// the text "(accepted)" and shows up as an ordinary mismatch.
template <class T>
std::string refusal(const Read<T>& read) {
  return read.has_value() ? std::string("(accepted)") : read.error();
}

TEST(ArgumentsObject, RefusesNonObjectsAndUnlistedMembers) {
  EXPECT_TRUE(arguments_object(parse("{}"), {"a"}).has_value());
  EXPECT_TRUE(arguments_object(parse(R"({"a":1})"), {"a", "b"}).has_value());
  // "A" differs from the permitted "a" only in case, which is enough for a refusal.
  EXPECT_EQ(refusal(arguments_object(parse(R"({"a":1,"A":2})"), {"a"})), kUnexpectedArgument);
  for (const char* text : {"[]", "null", "\"x\"", "3"}) {
    EXPECT_EQ(refusal(arguments_object(parse(text), {"a"})), kNotAnObject) << text;
  }
}

TEST(TextReaders, NullCountsAsAbsentAndTextsStayUntrimmed) {
  const Json args = parse(R"({"n":null,"blank":"   ","padded":" a ","num":4,"empty":""})");
  EXPECT_EQ(optional_text(args, "missing").value(), std::nullopt);
  EXPECT_EQ(optional_text(args, "n").value(), std::nullopt);
  // An empty text is a value, not an absence; required_text is what turns it down below.
  EXPECT_EQ(optional_text(args, "empty").value(), std::optional<std::string>(""));
  EXPECT_EQ(refusal(optional_text(args, "num")), "The num argument must be a string.");

  EXPECT_EQ(required_text(args, "padded").value(), " a ");
  for (const char* name : {"missing", "n", "blank", "empty"}) {
    EXPECT_EQ(refusal(required_text(args, name)), fmt::format("The {} argument must be a nonempty string.", name));
  }
  // The wrong type keeps the sentence from optional_text, because required_text passes that error
  // on before its own check.
  EXPECT_EQ(refusal(required_text(args, "num")), "The num argument must be a string.");
}

// The rows follow the order of the checks: null members first, then the count, then the content of
// file and command. For instance, two sources plus a null "generate" report the null, not the
// count.
TEST(ExactlyOneSource, FirstFailingRuleWins) {
  struct Case {
    const char* args;
    bool three;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"command":["gh"]})", false, nullptr},
      {R"({"file":"/f"})", false, nullptr},
      {R"({"generate":{}})", true, nullptr},
      {R"({"generate":"anything"})", true, nullptr},  // its builder reads it
      {R"({"command":["gh"],"file":"/f"})", false, "Give exactly one source: command, file."},
      {R"({})", false, "Give exactly one source: command, file."},
      {R"({"file":"/f","generate":{}})", true, "Give exactly one source: command, file, generate."},
      {R"({"command":["gh"],"file":null})", false, "Omit unused source fields instead of sending null."},
      {R"({"command":["gh"],"file":"/f","generate":null})", true, "Omit unused source fields instead of sending null."},
      {R"({"file":""})", false, "The selected file or command must be nonempty."},
      {R"({"file":7})", false, "The selected file or command must be nonempty."},
      {R"({"command":[]})", false, "The selected file or command must be nonempty."},
      {R"({"command":"gh"})", false, "The selected file or command must be nonempty."},
  };
  for (const auto& c : cases) {
    const Json args = parse(c.args);
    // A braced list cannot be an operand of the conditional operator, so the flag chooses between
    // two whole calls.
    const auto read = c.three ? exactly_one_source(args, {"command", "file", "generate"})
                              : exactly_one_source(args, {"command", "file"});
    if (c.message == nullptr) {
      // GoogleTest evaluates the streamed part only when the expectation fails, so error() is not
      // called on an accepted result.
      EXPECT_TRUE(read.has_value()) << c.args << ": " << read.error();
    } else {
      EXPECT_EQ(refusal(read), c.message) << c.args;
    }
  }
}

TEST(CwdOrHere, GivenTextOrTheCurrentFolder) {
  EXPECT_EQ(cwd_or_here(parse(R"({"cwd":"/given"})")).value(), std::optional<std::string>("/given"));
  EXPECT_EQ(refusal(cwd_or_here(parse(R"({"cwd":1})"))), "The cwd argument must be a string.");

  tovrel::testing::TempDir dir;
  // The current folder belongs to the whole process. It is restored before the expectation, so a
  // failing or throwing check cannot leave later tests in the temporary folder.
  const auto back = std::filesystem::current_path();
  // A folder name that is not UTF-8 comes back with the replacement character.
  const auto odd = dir.path() / "a\xff" "b";
  std::filesystem::create_directory(odd);
  std::filesystem::current_path(odd);
  const auto here = cwd_or_here(parse(R"({"cwd":null})"));
  std::filesystem::current_path(back);
  // EF BF BD is U+FFFD in UTF-8 and stands for the single byte FF. The literal is split before "b"
  // because a \x escape would take that letter as another hex digit.
  EXPECT_EQ(here.value(), std::optional<std::string>(dir.path().string() + "/a\xEF\xBF\xBD" "b"));
}

TEST(Extract, ReadsOneOfThreeFormsOrGivesTheExample) {
  EXPECT_EQ(extract(parse("{}")).value(), std::nullopt);
  EXPECT_EQ(extract(parse(R"({"extract":null})")).value(), std::nullopt);
  EXPECT_EQ(extract(parse(R"({"extract":{"line":2}})")).value(), std::optional<wire::Extract>(wire::ExtractLine{2}));
  EXPECT_EQ(extract(parse(R"({"extract":{"json":"a.b"}})")).value(),
            std::optional<wire::Extract>(wire::ExtractJson{"a.b"}));
  // In turn: no key, two keys, an unknown key, a negative line and a bare string. All get the same
  // sentence, whatever made the read fail.
  for (const char* bad : {R"({"extract":{}})", R"({"extract":{"line":2,"json":"a"}})", R"({"extract":{"regex":"x"}})",
                          R"({"extract":{"line":-1}})", R"({"extract":"a.b"})"}) {
    EXPECT_EQ(refusal(extract(parse(bad))),
              R"(The extract argument must be one of {"json": "a.b"}, {"line": 2}, or {"after": "Token:"}.)")
        << bad;
  }
}

TEST(ExtractSchema, HasExactlyOneOfThreeKeys) {
  // Compares the whole serialized schema, whose members come out in alphabetical order rather than
  // in the order extract_schema lists them.
  EXPECT_EQ(json::dump_line(extract_schema()),
            R"({"additionalProperties":false,"description":"Which part of the output is the credential. Give one key: {\"json\": \"Credentials.SessionToken\"} (a dot path; numbers index arrays), {\"line\": 2} (from 1), or {\"after\": \"Token:\"} (the rest of the first line with this label; it ends with : or =). Tovrel applies it; you never see the output.","maxProperties":1,"minProperties":1,"properties":{"after":{"type":"string"},"json":{"type":"string"},"line":{"minimum":1,"type":"integer"}},"type":"object"})");
}

TEST(PathValue, AbsentWhenUnsetOrNotUtf8) {
  {
    tovrel::testing::ScopedEnv env("PATH", "/usr/bin:/bin");
    EXPECT_EQ(path_value(), std::optional<std::string>("/usr/bin:/bin"));
  }
  {
    // The byte FF never occurs in valid UTF-8, so the whole variable is dropped, including its
    // readable part. Each ScopedEnv here has its own block, so one is destroyed before the next is
    // made.
    tovrel::testing::ScopedEnv env("PATH", "/usr/\xff");
    EXPECT_EQ(path_value(), std::nullopt);
  }
  tovrel::testing::ScopedEnv env("PATH", std::nullopt);
  EXPECT_EQ(path_value(), std::nullopt);
}

}  // namespace
}  // namespace tovrel::agent::mcp
