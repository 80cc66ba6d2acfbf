/*
 * Checks the JSON parsers and the RecordReader that works on their documents: which texts are
 * refused, what a repeated key leaves behind, how deep a text may nest, and the exact faults of a
 * record. In the tables of record cases a null fault stands for a read that must succeed. The
 * helpers read and read_in take the whole path of a record: parse strictly, ask for each member,
 * then let finish() decide whether the values count.
 */
#include "common/json.hpp"

#include <array>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json_bounded.hpp"
#include "common/json_sources.hpp"
#include "tests/support/hostile_json.hpp"

namespace tovrel::json {
namespace {

TEST(StrictJson, DuplicateKeysAreRefusedAtAnyDepth) {
  // The repeat sits at the top level, in a nested object and in an object inside an array, so
  // checking the outermost object alone would not be enough.
  for (const char* text : {R"({"a":1,"a":2})", R"({"x":{"k":true,"k":false}})", R"([{"v":0},{"w":1,"w":1}])"}) {
    auto r = parse_strict(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().code, "invalid_json");
    EXPECT_NE(r.error().message.find("twice"), std::string::npos) << r.error().message;
  }
  // The same key in sibling objects is fine.
  EXPECT_TRUE(parse_strict(R"([{"a":1},{"a":2}])"));
}

TEST(StrictJson, MarkingRepeatsKeepsTheLaterValueAndNamesTheKey) {
  auto doc = parse_marking_repeats(R"({"a":1,"b":{"c":"x","c":"y"},"a":2})");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["a"], 2);
  // The mark belongs to the object that holds the repeat: a is repeated at the top and c inside b,
  // while b itself occurs once.
  EXPECT_TRUE(repeated(*doc, "a"));
  EXPECT_FALSE(repeated(*doc, "b"));
  EXPECT_EQ((*doc)["b"]["c"], "y");
  EXPECT_TRUE(repeated((*doc)["b"], "c"));
  EXPECT_FALSE(parse_marking_repeats(R"({"a":1} {"a":1})"));
}

TEST(StrictJson, SyntaxErrorsAndDepthAreReported) {
  EXPECT_FALSE(parse_strict(R"({"a":)"));
  EXPECT_FALSE(parse_strict(R"({"a":1} x)"));
  EXPECT_FALSE(parse_strict(""));
  // 100 levels exceed the default bound of 64, while the 10 levels below stay within it. The
  // brackets are balanced, so depth is the only reason for a refusal.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  auto r = parse_strict(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("nested"), std::string::npos);
  EXPECT_TRUE(parse_strict(std::string(10, '[') + std::string(10, ']')));
}

TEST(StrictJson, BuildsTheSameDocumentAsThePlainParser) {
  const char* text = R"({"v":0,"kind":"run","list":[1,-2,3.5,"x",null,true],"o":{"n":{"m":[]}}})";
  auto r = parse_strict(text);
  ASSERT_TRUE(r);
  // The library compares integers and floating point numbers by value, so this checks structure
  // and values rather than which number type is stored.
  EXPECT_EQ(*r, Json::parse(text));
  auto ordered = parse_strict_ordered(R"({"z":1,"a":2})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(dump_line(*ordered), R"({"z":1,"a":2})");
}

TEST(StrictJson, LaterValueWinsOnlyInTheNamedMapMember) {
  struct Case {
    const char* text;
    bool reads;
    const char* kept;  // the value of params.a when it reads
  };
  // The third argument names a member whose own object may repeat keys, found here at the top or
  // under x. In the second case a is given three times, once as an object, and the last value
  // stays.
  for (const Case& c : {
           Case{R"({"params":{"a":"1","b":"x","a":"2"}})", true, "2"},
           Case{R"({"x":{"params":{"a":"1","a":{"n":1},"a":"3"}}})", true, "3"},
           Case{R"({"params":{"a":"1"},"params":{"a":"2"}})", false, nullptr},    // the record itself
           Case{R"({"params":{"a":{"k":1,"k":2}}})", false, nullptr},             // an object inside the map
           Case{R"({"other":{"a":"1","a":"2"}})", false, nullptr},
           Case{R"({"params":[{"a":"1","a":"2"}]})", false, nullptr},             // not the member's own value
       }) {
    auto r = parse_strict(c.text, kDefaultMaxDepth, "params");
    ASSERT_EQ(r.has_value(), c.reads) << c.text;
    if (!c.reads) continue;
    // The second case keeps params under x, so the lookup falls back to it. Cases that must fail
    // have left the loop body already, so r holds a document here.
    const Json& params = r->contains("params") ? (*r)["params"] : (*r)["x"]["params"];
    EXPECT_EQ(params["a"], c.kept) << c.text;
    // A repeated key must replace its member and not add one: a and b make two, a alone makes one.
    EXPECT_EQ(params.size(), params.contains("b") ? 2u : 1u) << c.text;
  }
  EXPECT_FALSE(parse_strict(R"({"params":{"a":"1","a":"2"}})"));
}

// Counts the values it is given and takes every one.
class CountingSax : public nlohmann::json_sax<Json> {
 public:
  // A container counts once, at its start; keys and ends do not count. Each ++values here is at
  // least 1 and so converts to true, which tells the parser to go on.
  std::size_t values = 0;
  bool null() override { return ++values; }
  bool boolean(bool) override { return ++values; }
  bool number_integer(number_integer_t) override { return ++values; }
  bool number_unsigned(number_unsigned_t) override { return ++values; }
  bool number_float(number_float_t, const string_t&) override { return ++values; }
  bool string(string_t&) override { return ++values; }
  bool binary(binary_t&) override { return ++values; }
  bool start_object(std::size_t) override { return ++values; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return ++values; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

TEST(BoundedJson, EveryReaderRefusesDeepNestingAndReadsWideAndLongTexts) {
  using ReadFn = std::function<bool(std::string_view)>;
  const std::vector<std::pair<std::string, ReadFn>> readers = {
      {"parse_strict", [](std::string_view t) { return parse_strict(t).has_value(); }},
      {"parse_strict_ordered", [](std::string_view t) { return parse_strict_ordered(t).has_value(); }},
      {"later wins", [](std::string_view t) { return parse_strict(t, kDefaultMaxDepth, "params").has_value(); }},
      {"parse_marking_repeats", [](std::string_view t) { return parse_marking_repeats(t).has_value(); }},
      {"parse_keeping_later", [](std::string_view t) { return parse_keeping_later(t).has_value(); }},
      {"parse_or_discarded", [](std::string_view t) { return !parse_or_discarded(t).is_discarded(); }},
      {"parse_ordered_or_discarded", [](std::string_view t) { return !parse_ordered_or_discarded(t).is_discarded(); }},
      {"sax_parse_bounded",
       [](std::string_view t) {
         CountingSax sax;
         return sax_parse_bounded(t, sax);
       }},
      {"TextSource::read_any",
       [](std::string_view t) {
         // read_any stops after one value, so end() has to follow to refuse trailing text; without
         // it a broken tail would count as read.
         TextSource source(t);
         Json out;
         return source.read_any(out) && source.end();
       }},
      {"TextSource::skip",
       [](std::string_view t) {
         TextSource source(t);
         return source.skip() && source.end();
       }},
  };
  for (const auto& input : testing::hostile_json()) {
    for (const auto& [name, read] : readers) {
      // One flag serves the whole table although the limits differ: parse_strict allows 64 levels
      // by default and TextSource fails on reaching 128. An input of 100 levels would therefore
      // fit neither value of deep.
      EXPECT_EQ(read(input.text), !input.deep) << name << ": " << input.name;
    }
  }
  auto refused = parse_strict(testing::nested_objects(10000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The JSON text is nested more than 64 levels deep.");
  // The bound itself is reached, not passed.
  EXPECT_TRUE(parse_strict(testing::nested_arrays(kDefaultMaxDepth)));
  EXPECT_FALSE(parse_strict(testing::nested_arrays(kDefaultMaxDepth + 1)));
  CountingSax at_bound;
  EXPECT_TRUE(sax_parse_bounded(testing::nested_arrays(3), at_bound, 3));
  // With a bound of 3 the fourth array is refused before the handler hears of it, so the count
  // stays at 3.
  CountingSax past_bound;
  EXPECT_FALSE(sax_parse_bounded(testing::nested_arrays(4), past_bound, 3));
  EXPECT_EQ(past_bound.values, 3u);
}

TEST(BoundedJson, KeepingTheLaterValueHoldsInEveryObject) {
  // The later value replaces the earlier one whole, even when the kinds differ: e goes from 1 to
  // an object.
  auto doc = parse_keeping_later(R"({"a":1,"b":{"c":"x","c":"y"},"a":2,"d":[{"e":1,"e":{"f":0}}]})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(dump_line(*doc), R"({"a":2,"b":{"c":"y"},"d":[{"e":{"f":0}}]})");
}

TEST(BoundedJson, SyntaxCheckTakesAnyNestingAndRepeatedKeys) {
  // 100000 levels pass because this check looks at syntax alone; the extra closing bracket below
  // must still be noticed after all of them.
  EXPECT_TRUE(is_json_text(testing::nested_arrays(100000)));
  EXPECT_TRUE(is_json_text(R"({"a":1,"a":2})"));
  EXPECT_FALSE(is_json_text(R"({"a":)"));
  EXPECT_FALSE(is_json_text(testing::nested_arrays(100000) + "]"));
}

TEST(BoundedJson, WipingWalksAnyNestingWithoutRecursion) {
  // Deeper than any stack holds frames for: a recursive walk overflows here.
  Json doc = "secret";
  // Each round wraps the document in one more array. Moving matters: a copy would walk the whole
  // nesting again in each round, and the library's copy recurses.
  for (int i = 0; i < 300000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(doc));
    doc = std::move(outer);
  }
  wipe_strings(doc);
  const Json* inner = &doc;
  while (inner->is_array()) inner = &(*inner)[0];
  // The string keeps its length: the six characters of "secret" become six zero bytes.
  EXPECT_EQ(*inner, std::string(6, '\0'));
}

TEST(BoundedJson, MemberTextIsTheValueAsWritten) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})", "123456789012345678901234567890"},
      {R"( { "a" : [1, {"id": 2}] , "id" : -0 } )", "-0"},
      {R"({"id":1.50e3})", "1.50e3"},
      {R"({"i\u0064":"x"})", R"("x")"},
      {R"({"id":"a\"},b","n":1})", R"("a\"},b")"},
      {R"({"id":"\u00e9"})", R"("\u00e9")"},
      {R"({"id":{"x":[1,{"y":"]"}]},"z":0})", R"({"x":[1,{"y":"]"}]})"},
      {"{\"id\"\t:\nnull\r}", "null"},
      {R"({"a":"id","b":{"id":1}})", std::nullopt},
      {R"({"ids":1})", std::nullopt},
      {R"([{"id":1}])", std::nullopt},
      {R"("id")", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(parse_strict(c.text)) << c.text;
    const auto found = member_text(c.text, "id");
    EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, c.id) << c.text;
  }
}

// Reads {"s":..., "n":..., "o":...} where s is required, n and o optional.
struct Read {
  std::string s;
  std::optional<std::uint64_t> n;
  std::optional<std::string> o;
};

Result<Read> read(std::string_view text, RecordReader::Listed listed) {
  auto doc = parse_strict(text);
  if (!doc) return fail(doc.error());
  RecordReader r(*doc, "rec", {"s", "n", "o"}, "bad_rec", listed);
  // Nothing is checked between the reads; the values count only once finish() succeeds. Braced
  // initialization evaluates from left to right, so s, n and o are asked for in that order, which
  // decides the fault that comes first.
  Read out{r.text("s"), r.optional_u64("n"), r.optional_text("o")};
  if (auto status = r.finish(); !status) return fail(status.error());
  return out;
}

TEST(RecordReader, RefusesWhatTheRecordDoesNotAllowWithANamedFault) {
  using Listed = RecordReader::Listed;
  struct Case {
    const char* text;
    Listed listed;
    const char* fault;  // nullptr: reads
  };
  // With must_be_present a listed member has to be written, though null is enough:
  // {"s":"x","n":null} fails over o, and adding "o":null makes it read. For n the spelling counts
  // too: 7.0 and 7e0 are refused although they equal 7. 18446744073709551616 is 2^64, one more
  // than fits.
  for (const Case& c : {
           Case{R"({"s":"x"})", Listed::may_be_absent, nullptr},
           Case{R"({"s":"x","n":null,"o":null})", Listed::may_be_absent, nullptr},
           Case{R"({"s":"x","n":7,"o":"y"})", Listed::must_be_present, nullptr},
           Case{R"({"s":"x","n":null,"o":null})", Listed::must_be_present, nullptr},
           Case{R"({"s":"x","n":null})", Listed::must_be_present, "rec lacks \"o\""},
           Case{R"([1])", Listed::may_be_absent, "rec must be a JSON object"},
           Case{R"({"s":"x","z":1})", Listed::may_be_absent, "rec has the unknown member \"z\""},
           Case{R"({"n":1})", Listed::may_be_absent, "rec lacks \"s\""},
           Case{R"({"s":null})", Listed::may_be_absent, "rec lacks \"s\""},
           Case{R"({"s":1})", Listed::may_be_absent, "rec.s: must be a string"},
           Case{R"({"s":"x","n":-0})", Listed::may_be_absent, "rec.n: must be an unsigned integer"},
           Case{R"({"s":"x","n":7.0})", Listed::may_be_absent, "rec.n: must be an unsigned integer"},
           Case{R"({"s":"x","n":7e0})", Listed::may_be_absent, "rec.n: must be an unsigned integer"},
           Case{R"({"s":"x","n":18446744073709551616})", Listed::may_be_absent, "rec.n: must be an unsigned integer"},
           // The first fault is the one reported.
           Case{R"({"s":2,"n":"x","o":3})", Listed::may_be_absent, "rec.s: must be a string"},
       }) {
    auto r = read(c.text, c.listed);
    if (c.fault == nullptr) {
      // Asking for error() needs a failed result; that holds here because gtest evaluates the
      // streamed part only when the expectation fails.
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().code, "bad_rec");
    EXPECT_EQ(r.error().message, c.fault) << c.text;
  }
  auto full = read(R"({"o":"y","n":18446744073709551615,"s":"x"})", RecordReader::Listed::may_be_absent);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->s, "x");
  EXPECT_EQ(full->n, 18446744073709551615u);
  EXPECT_EQ(full->o, "y");
}

// The same record {"s": required text, "n": optional u64, "o": optional text, "b": bool
// defaulting to false} read in each wording; a fault is the message alone.
std::string read_in(Wording wording, std::string_view text) {
  static constexpr std::array<std::string_view, 4> kMembers = {"s", "n", "o", "b"};
  auto doc = parse_strict(text);
  if (!doc) return doc.error().message;
  RecordReader r = wording == Wording::data_file
                       ? RecordReader::data_file(*doc, "struct Rec", kMembers)
                       : RecordReader(*doc, "rec", kMembers);
  const std::string s = r.text("s");
  const auto n = r.optional_u64("n");
  const auto o = r.optional_text("o");
  bool b = false;
  // The value reader must match the wording because it words the fault for its own value: for 5,
  // one says "must be true or false" and the other "invalid type: integer `5`, expected a
  // boolean".
  if (wording == Wording::data_file) {
    r.defaulted_with("b", b, data_file::boolean);
  } else {
    r.defaulted_with("b", b, RecordReader::read_bool);
  }
  // The locals above may not reflect the text after a fault, so nothing is printed before finish()
  // has agreed.
  if (auto status = r.finish(); !status) return status.error().message;
  // An absent optional prints as a dash, so a record with s alone gives x|-|-|false.
  return fmt::format("{}|{}|{}|{}", s, n ? std::to_string(*n) : "-", o.value_or("-"), b);
}

TEST(RecordReader, EachWordingKeepsItsCallersTexts) {
  struct Case {
    const char* text;
    const char* record;     // what the record wording reads or says
    const char* data_file;  // what the data-file wording reads or says
  };
  // For -0 the wordings differ in outcome and not just in text: a record refuses it, while a data
  // file reads 0. The data file also separates a bad value (-1, an integer out of range) from a
  // bad type (1.5).
  for (const Case& c : {
           Case{R"({"s":"x"})", "x|-|-|false", "x|-|-|false"},
           Case{R"({"s":"x","n":7,"o":"y","b":true})", "x|7|y|true", "x|7|y|true"},
           Case{R"({"s":"x","n":null,"o":null})", "x|-|-|false", "x|-|-|false"},
           Case{R"([1])", "rec must be a JSON object", "invalid type: sequence, expected struct Rec"},
           Case{R"({"s":"x","z":1})", "rec has the unknown member \"z\"",
                "unknown field `z`, expected one of `s`, `n`, `o`, `b`"},
           Case{R"({"n":1})", "rec lacks \"s\"", "missing field `s`"},
           // Null is an absent member in a record; in a data file only an optional one.
           Case{R"({"s":null})", "rec lacks \"s\"", "invalid type: null, expected a string"},
           Case{R"({"s":"x","b":null})", "x|-|-|false", "invalid type: null, expected a boolean"},
           Case{R"({"s":1})", "rec.s: must be a string", "invalid type: integer `1`, expected a string"},
           Case{R"({"s":"x","b":5})", "rec.b: must be true or false", "invalid type: integer `5`, expected a boolean"},
           Case{R"({"s":"x","n":-1})", "rec.n: must be an unsigned integer", "invalid value: integer `-1`, expected u64"},
           Case{R"({"s":"x","n":1.5})", "rec.n: must be an unsigned integer",
                "invalid type: floating point `1.5`, expected u64"},
           Case{R"({"s":"x","n":-0})", "rec.n: must be an unsigned integer", "x|0|-|false"},
           Case{R"({"s":"x","o":["y"]})", "rec.o: must be a string", "invalid type: sequence, expected a string"},
           // The first fault is the one reported.
           Case{R"({"s":2,"n":"x","o":3})", "rec.s: must be a string", "invalid type: integer `2`, expected a string"},
       }) {
    EXPECT_EQ(read_in(Wording::record, c.text), c.record) << c.text;
    EXPECT_EQ(read_in(Wording::data_file, c.text), c.data_file) << c.text;
  }
}

TEST(RecordReader, DataFileValueReadersNameWhatTheyFound) {
  struct Case {
    const char* text;
    const char* fault;
  };
  static constexpr std::array<std::string_view, 2> kNames = {"skip", "skip_with_n"};
  // A variant may be written as a string or as an object whose member is null. With 1 in place of
  // the null, the fault names the whole object as a map and not the 1.
  for (const Case& c : {
           Case{R"("skip_with_n")", nullptr},
           Case{R"({"skip":null})", nullptr},
           Case{R"("other")", "unknown variant `other`, expected `skip` or `skip_with_n`"},
           Case{R"({"skip":1})", "invalid type: map, expected enum DryRun"},
           Case{R"(true)", "invalid type: boolean `true`, expected enum DryRun"},
       }) {
    auto r = data_file::variant(Json::parse(c.text), "DryRun", kNames);
    if (c.fault == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      // The error of these value readers is the text itself, with no code beside it.
      EXPECT_EQ(r.error(), c.fault) << c.text;
    }
  }
  EXPECT_EQ(data_file::texts(Json::parse(R"(["a",2])")).error(), "invalid type: integer `2`, expected a string");
  // The decoded value is q followed by a quote; the message escapes that quote again.
  EXPECT_EQ(data_file::u64(Json::parse(R"("q\"")")).error(), R"(invalid type: string "q\"", expected u64)");
  EXPECT_EQ(data_file::invalid_length(1, "struct FlagRule with 5 elements"),
            "invalid length 1, expected struct FlagRule with 5 elements");
}

}  // namespace
}  // namespace tovrel::json
