/*
 * Pins the reading and writing rules that the API records share, down to the exact fault text and
 * column, with EmptyRequest, Created, RoleChange and the member records as samples. Tables of
 * ReadCase pair an input with its fault, where an empty fault means that the input reads;
 * `fault_of` turns a Result into the same form, so one comparison serves both outcomes. The
 * writing tests then hold the direct text, the document and the print of one record against each
 * other. The tests share no state.
 */
#include "relay/records_api/record.hpp"

#include <string>

#include <gtest/gtest.h>

#include "relay/records_api/records_test_support.hpp"
#include "relay/records_api/team.hpp"

namespace tovrel_relay::api {
namespace {

using testing::fault_of;
using testing::ReadCase;

// With no fields to fill, any key is unknown and any array element is left over. The column of an
// unknown key is that of its closing quote: in {"a":1} that is 4.
TEST(RecordConventions, EmptyRequestTakesOnlyAnEmptyObjectOrArray) {
  for (const ReadCase& c : {
           ReadCase{"{}", ""},
           ReadCase{"{ \n\t}", ""},
           ReadCase{"[]", ""},
           ReadCase{" [ ] \n", ""},
           ReadCase{R"({"a":1})", "unknown field `a`, there are no fields at line 1 column 4"},
           ReadCase{"[1]", "trailing characters at line 1 column 2"},
           ReadCase{"", "EOF while parsing a value at line 1 column 0"},
           ReadCase{"null", "invalid type: null, expected struct EmptyRequest at line 1 column 4"},
           ReadCase{"\"x\"", "invalid type: string \"x\", expected struct EmptyRequest at line 1 column 3"},
           ReadCase{"7", "invalid type: integer `7`, expected struct EmptyRequest at line 1 column 1"},
       }) {
    EXPECT_EQ(fault_of(read_body<EmptyRequest>(c.input)), c.fault) << c.input;
  }
}

// Unlike a strict body, an answer may carry keys that the reader does not know, so a client keeps
// working when an answer gains a field.
TEST(RecordConventions, CreatedReadsItsIdAndSkipsWhatItDoesNotKnow) {
  auto read = read_answer<Created>(R"({"id":7,"extra":{"x":[1,2]}})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->id, 7u);
  // A record also reads from an array that holds its fields in declaration order.
  auto array = read_answer<Created>("[7]");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->id, 7u);
  EXPECT_TRUE(read_answer<Created>("{\"id\":7}\n   "));

  // A repeated known key is refused rather than the last one winning. An id must be written as a
  // plain unsigned integer: 7.0, 7e0 and -0 count as floating point, and so does
  // 18446744073709551616, which is one more than 64 bits hold.
  for (const ReadCase& c : {
           ReadCase{R"({"id":7,"id":8})", "duplicate field `id` at line 1 column 12"},
           ReadCase{"{}", "missing field `id` at line 1 column 2"},
           ReadCase{R"({"id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
           ReadCase{R"({"id":"7"})", "invalid type: string \"7\", expected u64 at line 1 column 9"},
           ReadCase{R"({"id":7.0})", "invalid type: floating point `7.0`, expected u64 at line 1 column 9"},
           ReadCase{R"({"id":7e0})", "invalid type: floating point `7.0`, expected u64 at line 1 column 9"},
           ReadCase{R"({"id":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 8"},
           ReadCase{R"({"id":18446744073709551616})",
                    "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 26"},
           ReadCase{R"({"id":null})", "invalid type: null, expected u64 at line 1 column 10"},
           ReadCase{"[]", "invalid length 0, expected struct Created with 1 element at line 1 column 2"},
           ReadCase{"[7,8]", "trailing characters at line 1 column 4"},
           ReadCase{"{\"id\":7}x", "trailing characters at line 1 column 9"},
           ReadCase{"{\"id\":7", "EOF while parsing an object at line 1 column 7"},
       }) {
    EXPECT_EQ(fault_of(read_answer<Created>(c.input)), c.fault) << c.input;
  }
  // The largest 64-bit value must come back exactly, with no detour through a floating point
  // number.
  EXPECT_EQ(read_answer<Created>(R"({"id":18446744073709551615})")->id, 18446744073709551615u);
}

TEST(RecordConventions, RelayWritesCreatedAsItsOneKey) {
  EXPECT_EQ(answer_text(Created{7}), R"({"id":7})");
  EXPECT_EQ(to_value(Created{7}).dump(), R"({"id":7})");
}

// An enum word may stand as a string or as the only key of an object whose value is null. Words
// match by case, and a second key is refused.
TEST(RecordConventions, RoleWordsReadAsStringsOrSingleNullMembers) {
  struct Case {
    std::string role;
    std::string fault;
  };
  // The head is 8 characters long, so each role starts at column 9; "Owner" with its quotes then
  // ends at column 15.
  const std::string head = R"({"role":)";
  for (const Case& c : {
           Case{R"("owner")", ""},
           Case{R"({"owner":null})", ""},
           Case{R"( { "owner" : null } )", ""},
           Case{R"("Owner")", "unknown variant `Owner`, expected one of `owner`, `manager`, `member` at line 1 column 15"},
           Case{R"({"Owner":null})", "unknown variant `Owner`, expected one of `owner`, `manager`, `member` at line 1 column 16"},
           Case{"5", "expected value at line 1 column 9"},
           Case{"null", "expected value at line 1 column 9"},
           Case{R"({"owner":null,"x":1})", "expected value at line 1 column 21"},
           Case{R"({"owner":1})", "invalid type: integer `1`, expected unit at line 1 column 18"},
           Case{R"({})", "expected value at line 1 column 10"},
       }) {
    auto read = read_body<RoleChange>(head + c.role + "}");
    EXPECT_EQ(fault_of(read), c.fault) << c.role;
    if (read) {
      // Each input of the table that reads names the owner, so one expected value is enough.
      EXPECT_EQ(read->role, Role::owner);
    }
  }
}

TEST(RecordConventions, AnswersSortKeysWhilePrintsKeepDeclarationOrder) {
  // Two flags are false here, but only `revoked` shows up in the texts below; the other is not
  // written.
  const MemberView member{ids::MemberId{3}, "ann", Role::manager, 1700000000, false, false, 2};
  EXPECT_EQ(answer_text(member), R"({"created_at":1700000000,"devices":2,"id":3,"name":"ann","revoked":false,"role":"manager"})");
  // The two writers take separate paths, one straight from the record and one through a document,
  // and must agree byte for byte.
  EXPECT_EQ(answer_text(member), to_value(member).dump());
  EXPECT_EQ(indented(MemberList{member}),
            "[\n  {\n    \"id\": 3,\n    \"name\": \"ann\",\n    \"role\": \"manager\",\n"
            "    \"created_at\": 1700000000,\n    \"revoked\": false,\n    \"devices\": 2\n  }\n]");
  EXPECT_EQ(indented(MemberList{}), "[]");
}

TEST(RecordConventions, StringsEscapeOnlyWhatJsonRequires) {
  // The literal is split after \x01 because a hex escape takes every hex digit that follows and
  // would swallow the d.
  const std::string name = "a\nb\tc\x01" "d\xC3\xA9/\x7F\"\\";
  const MemberView member{ids::MemberId{1}, name, Role::member, 0, false, false, 0};
  const std::string expected = R"("a\nb\tc\u0001dé/)" "\x7F" R"(\"\\")";
  EXPECT_NE(answer_text(member).find(expected), std::string::npos) << answer_text(member);
  EXPECT_NE(indented(MemberList{member}).find(expected), std::string::npos);
  EXPECT_EQ(answer_text(member), to_value(member).dump());
  auto back = read_answer<MemberView>(answer_text(member));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, name);
}

TEST(RecordConventions, NestingStopsAtTheDepthLimit) {
  // An unknown key's value is skipped, but no deeper than the limit either.
  const auto nested = [](int depth) {
    return R"({"id":7,"x":)" + std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']') + "}";
  };
  // The object itself is one level, so 126 arrays make 127 levels and read. With 127 arrays the
  // last opening bracket would be level 128; it stands after 12 characters of head, at column 12 +
  // 127 = 139.
  EXPECT_TRUE(read_answer<Created>(nested(126)));
  EXPECT_EQ(fault_of(read_answer<Created>(nested(127))), "recursion limit exceeded at line 1 column 139");
}

}  // namespace
}  // namespace tovrel_relay::api
