/*
 * Pins down which header names, values, lines, methods and q values are accepted, mainly through
 * tables of inputs with their expected results. Headers are built both from separate names and
 * values and from whole lines, since lines go through splitting and trimming first. The upgrade
 * test builds its header lists from lines in the same way.
 */
#include "relay/plainhttp/common.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace tovrel_relay::plainhttp {
namespace {

TEST(Header, NamesMustBeTokensAndValuesFreeOfControlBytes) {
  struct Case {
    std::string_view name;
    std::string_view value;
    bool made;
  };
  // Values are kept as given, spaces included, because trimming belongs to the line parser. The
  // NUL case passes its length explicitly, since a view made from the plain literal would stop at
  // the NUL and hold only "a".
  const Case cases[] = {
      {"Content-Type", "application/json", true},
      {"WWW-Authenticate", "Bearer realm=\"relay\"", true},
      {"X-Token!#$%&'*+-.^_`|~", "", true},
      {"X-Tab", "a\tb", true},
      {"X-Spaces", "  kept as given  ", true},
      {"", "value", false},
      {"Bad Name", "v", false},
      {"Bad:Name", "v", false},
      {"Bad[Name]", "v", false},
      {"Caf\xc3\xa9", "v", false},
      {"X-Inject", "a\r\nSet-Cookie: x", false},
      {"X-Inject", "a\nb", false},
      {"X-Nul", std::string_view("a\0b", 3), false},
      {"X-Del", "a\x7f", false},
      {"X-High", "caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    auto header = Header::from_bytes(c.name, c.value);
    EXPECT_EQ(header.has_value(), c.made) << c.name << ": " << c.value;
    if (header) {
      EXPECT_EQ(header->value(), c.value);
    }
  }
  // The array has no terminating NUL, so the length has to come from the span.
  const std::uint8_t four[] = {'g', 'z', 'i', 'p'};
  EXPECT_EQ(Header::from_bytes("TE", std::span<const std::uint8_t, 4>(four))->value(), "gzip");
}

TEST(Header, ReadsRequestHeaderLines) {
  struct Case {
    std::string_view line;
    std::optional<std::pair<std::string_view, std::string_view>> header;
  };
  // Blanks around the value go, but a space before the colon makes the line fail. ": value" fails
  // for its empty name, while "X-Empty:" is a valid header with an empty value.
  const Case cases[] = {
      {"Host: relay", {{"Host", "relay"}}},
      {"Host:relay", {{"Host", "relay"}}},
      {"Host: \t  relay  \t ", {{"Host", "relay"}}},
      {"Referer: http://a:8080/x", {{"Referer", "http://a:8080/x"}}},
      {"X-Empty:", {{"X-Empty", ""}}},
      {"Host : relay", std::nullopt},
      {"NoColon", std::nullopt},
      {": value", std::nullopt},
      {"Host: caf\xc3\xa9", std::nullopt},
      {"Host: a\x01", std::nullopt},
  };
  for (const auto& c : cases) {
    auto header = Header::from_str(c.line);
    ASSERT_EQ(header.has_value(), c.header.has_value()) << c.line;
    if (!header) continue;
    EXPECT_EQ(header->name(), c.header->first);
    EXPECT_EQ(header->value(), c.header->second);
  }
}

TEST(Header, NamesCompareIgnoringAsciiCaseOnly) {
  auto header = *Header::from_str("Content-LENGTH: 5");
  // Case is ignored only in the comparison; the name itself keeps the case it came in, as checked
  // last.
  EXPECT_TRUE(header.field().equiv("content-length"));
  EXPECT_FALSE(header.field().equiv("content-lengt"));
  EXPECT_EQ(header.name(), "Content-LENGTH");
}

TEST(Header, ListsFromPairsLeaveOutThoseThatFail) {
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"WWW-Authenticate", "Bearer"}, {"X-Bad", "a\r\nb"}, {"Cache-Control", "no-store"}};
  // The middle pair has CR LF in its value and is left out without an error; the other two keep
  // their order.
  auto headers = headers_from_pairs(pairs);
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].name(), "WWW-Authenticate");
  EXPECT_EQ(headers[1].name(), "Cache-Control");
}

TEST(Method, StandardMethodsMatchExactlyInUpperCase) {
  EXPECT_EQ(Method::from_str("GET")->kind(), Method::Kind::Get);
  EXPECT_EQ(Method::from_str("PATCH")->kind(), Method::Kind::Patch);
  EXPECT_EQ(Method::from_str("OPTIONS")->as_str(), "OPTIONS");
  // Lower case is no failure: the method is made, but as a non-standard one that keeps its text.
  auto lower = Method::from_str("get");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->kind(), Method::Kind::NonStandard);
  EXPECT_EQ(lower->as_str(), "get");
  EXPECT_EQ(Method::from_str("PROPFIND")->as_str(), "PROPFIND");
  // The two bytes in the middle are above 0x7F, the one reason for which a method text is refused.
  EXPECT_FALSE(Method::from_str("G\xc3\x89T"));
}

TEST(StatusCode, ReasonPhrases) {
  struct Case {
    std::uint16_t code;
    std::string_view phrase;
  };
  // 306, 418 and 299 lie between or beside known codes and 0 is no HTTP status at all; each has to
  // give the fallback phrase instead of failing.
  const Case cases[] = {{200, "OK"},
                        {101, "Switching Protocols"},
                        {413, "Payload Too Large"},
                        {422, "Unprocessable Entity"},
                        {429, "Too Many Requests"},
                        {431, "Request Header Fields Too Large"},
                        {505, "HTTP Version Not Supported"},
                        {511, "Network Authentication Required"},
                        {306, "Unknown"},
                        {418, "Unknown"},
                        {299, "Unknown"},
                        {0, "Unknown"}};
  for (const auto& c : cases) EXPECT_EQ(StatusCode(c.code).default_reason_phrase(), c.phrase) << c.code;
}

TEST(AsksUpgrade, AnyUpgradeHeaderOrAConnectionTokenUpgrade) {
  struct Case {
    std::vector<std::string_view> lines;
    bool asks;
  };
  // "Upgrade:" asks by its mere presence. A Connection value needs the whole token, so "upgraded"
  // does not count, and the token may stand in a second Connection header. A Host named "upgrade"
  // shows that the header's name matters.
  const Case cases[] = {
      {{"Upgrade: websocket"}, true},
      {{"Upgrade:"}, true},
      {{"Connection: UpGrade"}, true},
      {{"Connection: keep-alive , upgrade"}, true},
      {{"Connection: keep-alive", "Connection: upgrade"}, true},
      {{"Connection: upgraded"}, false},
      {{"Connection: keep-alive"}, false},
      {{"Host: upgrade"}, false},
  };
  for (const auto& c : cases) {
    Headers headers;
    // Each line in the table has to parse, because the result is dereferenced unchecked.
    for (auto line : c.lines) headers.push_back(*Header::from_str(line));
    EXPECT_EQ(asks_upgrade(headers), c.asks) << c.lines.front();
  }
}

TEST(ParseHeaderValue, TokensWithTheirQValues) {
  // Four pieces come from three kinds of separator use: a parameter directly after its token, one
  // with blanks around the semicolon, and two commas in a row, which leave an empty token between
  // them.
  auto pairs = parse_header_value("gzip;q=1, chunked ; q=0.5,,trailers");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0].token, "gzip");
  EXPECT_EQ(pairs[0].q, 1.0F);
  EXPECT_EQ(pairs[1].token, "chunked");
  EXPECT_EQ(pairs[1].q, 0.5F);
  EXPECT_EQ(pairs[2].token, "");
  EXPECT_EQ(pairs[3].token, "trailers");

  struct Case {
    std::string_view text;
    float q;
  };
  // Every text is a single piece, so one pair comes back and only its q differs. Negative and
  // infinite values are expected unchanged, which leaves range checks to the caller.
  const Case cases[] = {
      {"chunked;q=abc;q=0.5", 0.5F},  // a q that is no number is passed over
      {"chunked;Q=0.5", 1.0F},        // only a lower-case q counts
      {"chunked;level=1;q=0", 0.0F},
      {"chunked; q= 0.25 ", 0.25F},
      {"chunked;q=0.3;q=0.9", 0.3F},  // the first number wins
      {"chunked;q=-1", -1.0F},
      {"chunked;q=inf", INFINITY},
  };
  for (const auto& c : cases) {
    auto parsed = parse_header_value(c.text);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].token, "chunked");
    // Exact equality works for 0.3 as well: the text is read as a double and narrowed to the same
    // float as the literal 0.3F.
    EXPECT_EQ(parsed[0].q, c.q) << c.text;
  }
  // NaN is unequal even to itself, so this case cannot stand in the table above.
  EXPECT_TRUE(std::isnan(parse_header_value("chunked;q=nan")[0].q));
}

}  // namespace
}  // namespace tovrel_relay::plainhttp
