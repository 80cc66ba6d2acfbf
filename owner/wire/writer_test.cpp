/*
 * Checks the writer against nlohmann's serializer, which serves as the expected result instead of
 * hand-written text. String handling is compared over exhaustive short inputs and chosen longer
 * ones, each through a fresh writer. Layout is compared by building one nested document twice,
 * compact and indented, and dumping the parsed compact text in both forms.
 */
#include "owner/wire/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"

namespace tovrel::owner::wire {
namespace {

// nlohmann's text for the same string, the form every owner-wire answer had before.
std::string reference(const std::string& text) {
  // Indent -1 keeps one line, false leaves non-ASCII characters unescaped, and the replace handler
  // substitutes invalid bytes where the default would throw.
  return json::OrderedJson(text).dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace);
}

std::string written(const std::string& text) {
  Writer out;
  out.string(text);
  return std::string(out.take().view());
}

TEST(OwnerWireWriter, StringsMatchNlohmannForEveryShortByteSequence) {
  // Every string of one and two bytes, and three- and four-byte strings over the bytes where
  // UTF-8 decoding turns: ASCII, escapes, continuation edges, overlong and surrogate leads,
  // the end of Unicode and bytes that never start a sequence.
  for (int a = 0; a < 256; ++a) {
    // The count constructor keeps a zero byte as a one-character string.
    const std::string one(1, static_cast<char>(a));
    ASSERT_EQ(written(one), reference(one)) << a;
    for (int b = 0; b < 256; ++b) {
      const std::string two{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(written(two), reference(two)) << a << " " << b;
    }
  }
  // These 29 bytes give 24,389 triples, and five endings for each make 121,945 four-byte strings.
  const std::vector<unsigned char> edges = {0x00, 0x0a, 0x1f, 0x22, 0x41, 0x5c, 0x7f, 0x80, 0x8f, 0x90, 0x9f,
                                            0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee,
                                            0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  for (unsigned char a : edges) {
    for (unsigned char b : edges) {
      for (unsigned char c : edges) {
        const std::string three{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        ASSERT_EQ(written(three), reference(three)) << int(a) << " " << int(b) << " " << int(c);
        for (unsigned char d : {0x41, 0x80, 0xbf, 0xc2, 0xf0}) {
          const std::string four = three + static_cast<char>(d);
          ASSERT_EQ(written(four), reference(four)) << int(a) << " " << int(b) << " " << int(c) << " " << int(d);
        }
      }
    }
  }
  // The last two strings end in a cut-off sequence after valid multibyte text.
  for (const std::string text : {"plain text", "tab\there \"quoted\" back\\slash /", "é € 𝄞 日本",
                                 "x\xe2\x82\xacy\xe2", "\xf0\x9f\x98\x80\xf0\x9f"}) {
    EXPECT_EQ(written(text), reference(text)) << text;
  }
}

TEST(OwnerWireWriter, NestingIsLaidOutAsNlohmannDoes) {
  const auto build = [](Writer& out) {
    out.begin_object();
    // The largest 64-bit value shows that no digits are lost or turned negative.
    out.member("n", std::uint64_t{18446744073709551615u});
    out.key("empty_list");
    out.begin_array();
    out.end_array();
    out.key("empty_record");
    out.begin_object();
    out.end_object();
    out.key("rows");
    out.begin_array();
    // Two rows exercise the comma between objects and both boolean values.
    for (int i = 0; i < 2; ++i) {
      out.begin_object();
      out.member("on", i == 0);
      out.member("none", std::optional<std::string>());
      out.member("texts", std::vector<std::string>{"a", "b"});
      out.end_object();
    }
    out.end_array();
    out.end_object();
  };
  Writer compact;
  build(compact);
  const std::string line(compact.take().view());
  // Parsing throws on malformed text, and the ordered type keeps members in written order, so the
  // dumps can be compared exactly.
  const auto doc = json::OrderedJson::parse(line);
  EXPECT_EQ(line, doc.dump());
  Writer indented(2);
  build(indented);
  EXPECT_EQ(std::string(indented.take().view()), doc.dump(2));
}

}  // namespace
}  // namespace tovrel::owner::wire
