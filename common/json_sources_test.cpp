/*
 * Checks the exact record readers by comparing fault texts, going through json_fields so that a
 * type's reader drives the source underneath. Text cases pin the place as well as the wording.
 * Reading as Json reaches the decoding paths, reading as One reaches the skipping paths, and
 * reading as an integer shows how a value of the wrong type is named. The last test reads parsed
 * documents, where a fault carries no place.
 */
#include "common/json_sources.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_fields.hpp"

namespace tovrel::json {
namespace {

// A lenient record with one field, for faults met while skipping an unknown value.
struct One {
  std::uint64_t id = 0;
  static constexpr std::string_view kName = "One";
  static constexpr auto fields() { return std::tuple{fields::field("id", &One::id)}; }
};

// Reads the text as T and gives back only the message. An empty string means that the read
// succeeded, so a case that must read compares with "".
template <class T>
std::string fault(std::string_view text) {
  auto read = fields::read_text<T>(text);
  return read ? std::string() : read.error().message;
}

struct SourceCase {
  std::string text;
  std::string fault;
};

TEST(JsonTextSource, SyntaxFaultsHaveTheLibrarysWordsAndPlace) {
  for (const SourceCase& c : {
           SourceCase{R"({"a" 1})", "expected `:` at line 1 column 6"},
           SourceCase{R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
           SourceCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
           SourceCase{"{1:2}", "key must be a string at line 1 column 2"},
           SourceCase{"[1,]", "trailing comma at line 1 column 4"},
           SourceCase{R"({"a":1,})", "trailing comma at line 1 column 8"},
           SourceCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
           SourceCase{R"("a\qb")", "invalid escape at line 1 column 4"},
           SourceCase{"\"a\x01" "b\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
           SourceCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
           SourceCase{R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
           SourceCase{R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
           SourceCase{R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
           SourceCase{R"("\u12")", "EOF while parsing a string at line 1 column 6"},
           SourceCase{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
           SourceCase{"tru", "EOF while parsing a value at line 1 column 3"},
           SourceCase{"trux", "expected ident at line 1 column 4"},
           SourceCase{"01", "invalid number at line 1 column 2"},
           SourceCase{"-", "EOF while parsing a value at line 1 column 1"},
           SourceCase{"-a", "invalid number at line 1 column 2"},
           SourceCase{"1.", "EOF while parsing a value at line 1 column 2"},
           SourceCase{"1.e5", "invalid number at line 1 column 3"},
           SourceCase{"1e", "EOF while parsing a value at line 1 column 2"},
           SourceCase{"1e+x", "invalid number at line 1 column 4"},
           SourceCase{"1e400", "number out of range at line 1 column 5"},
           SourceCase{"\n\n  x", "expected value at line 3 column 3"},
           SourceCase{"[", "EOF while parsing a list at line 1 column 1"},
           SourceCase{"{", "EOF while parsing an object at line 1 column 1"},
           SourceCase{R"({"a":)", "EOF while parsing a value at line 1 column 5"},
           SourceCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
           SourceCase{"{} {}", "trailing characters at line 1 column 4"},
       }) {
    EXPECT_EQ(fault<Json>(c.text), c.fault) << c.text;
  }
  // Numbers too small for a double become zero instead of a fault, unlike 1e400 above. The
  // comparison also accepts -0.0, because the two zeros compare equal, so the sign is not checked
  // here.
  for (const std::string& tiny : {std::string("-1e-400"), std::string("123.4e-400"), "0." + std::string(400, '0') + "1"}) {
    auto read = fields::read_text<Json>(tiny);
    ASSERT_TRUE(read) << tiny;
    EXPECT_EQ(read->get<double>(), 0.0);
  }
  EXPECT_EQ(fault<Json>("1" + std::string(400, '0')), "number out of range at line 1 column 401");
  // The two escapes form one code point: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which is the
  // four UTF-8 bytes expected below.
  auto pair = fields::read_text<Json>(R"(["\ud83d\ude00",{"k":1,"k":2}])");
  ASSERT_TRUE(pair);
  EXPECT_EQ((*pair)[0], "\xF0\x9F\x98\x80");
  EXPECT_EQ((*pair)[1]["k"], 2);  // any value keeps the later member, as the library's value does
}

TEST(JsonTextSource, SkippedValuesAreCheckedButNotDecoded) {
  // The id comes first and is valid, so each fault arises while the unknown member x is being
  // skipped. In the second case the minus is byte 13 and the closing brace, which is no digit, is
  // byte 14.
  for (const SourceCase& c : {
           SourceCase{"{\"id\":7,\"x\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
           SourceCase{R"({"id":7,"x":-})", "invalid number at line 1 column 14"},
           SourceCase{R"({"id":7,"x":[1 2]})", "expected `,` or `]` at line 1 column 16"},
           SourceCase{R"({"id":7,"x":{"a" 1}})", "expected `:` at line 1 column 18"},
           SourceCase{R"({"id":7,"x":{1:2}})", "key must be a string at line 1 column 14"},
           SourceCase{R"({"id":7,"x":[}])", "expected value at line 1 column 14"},
           SourceCase{R"({"id":7,"x":"\q"})", "invalid escape at line 1 column 15"},
       }) {
    EXPECT_EQ(fault<One>(c.text), c.fault) << c.text;
  }
  // Skipped strings need no valid UTF-8 or surrogate pairs; skipped numbers no range.
  EXPECT_EQ(fault<One>("{\"id\":7,\"x\":[\"\xff\",\"\\udc00\",1e999,{\"k\":1,\"k\":2}]}"), "");
}

TEST(JsonTextSource, NumbersAreFoundAsTheLibraryNamesThem) {
  struct Number {
    const char* text;
    const char* found;
  };
  // Each text is refused as a u64, which makes the message name the value found. Exponents appear
  // at 1e16 and 1.5e-7, while 1e15 and 0.00001 are still written out. -9223372036854775809 is one
  // below the smallest int64, so it is found as a floating point number.
  for (const Number& n : {
           Number{"7.0", "floating point `7.0`"},
           Number{"1e300", "floating point `1e300`"},
           Number{"0.1", "floating point `0.1`"},
           Number{"1.5e-7", "floating point `1.5e-7`"},
           Number{"0.00001", "floating point `0.00001`"},
           Number{"123456.789", "floating point `123456.789`"},
           Number{"1e15", "floating point `1000000000000000.0`"},
           Number{"1e16", "floating point `1e16`"},
           Number{"-2.5", "floating point `-2.5`"},
           Number{"-9223372036854775809", "floating point `-9.223372036854776e18`"},
           Number{"true", "boolean `true`"},
           Number{"\"a\\\"b\\\\c\\n\\u0001\xC3\xA9\"", "string \"a\\\"b\\\\c\\n\\u{1}\xC3\xA9\""},
           Number{"[]", "sequence"},
           Number{"{}", "map"},
       }) {
    const std::string message = fault<std::uint64_t>(n.text);
    EXPECT_EQ(message.substr(0, message.find(", expected")), std::string("invalid type: ") + n.found) << n.text;
  }
  // The smallest int64 is still an integer, so the fault is about its value and not its type; the
  // sign and 19 digits end at column 20.
  EXPECT_EQ(fault<std::uint64_t>("-9223372036854775808"), "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20");
  // 2^32 - 1, the largest value a uint32 holds, must still read.
  EXPECT_EQ(fault<std::uint32_t>("4294967295"), "");
}

TEST(JsonValueSource, ReadsADocumentWithoutPlaces) {
  auto list = fields::read_document<std::vector<std::uint64_t>>(Json::parse("[1,2]"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  auto bad = fields::read_document<std::vector<std::uint64_t>>(Json::parse("[1,-2]"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid value: integer `-2`, expected u64");
  EXPECT_EQ(fields::read_document<One>(Json::parse("null")).error().message, "invalid type: null, expected struct One");
  // An array fills the record by position: the first element goes to id and the second is left
  // over. The length named is that of the whole array, 2.
  EXPECT_EQ(fields::read_document<One>(Json::parse("[1,2]")).error().message,
            "invalid length 2, expected fewer elements in array");
}

}  // namespace
}  // namespace tovrel::json
