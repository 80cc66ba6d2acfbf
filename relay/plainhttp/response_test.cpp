/*
 * Checks the header rules, the framing choice and the date format, mainly by comparing exact wire
 * text. The print helper sends a response into a string through raw_print and masks the Date
 * value, which changes from run to run. Rules that need no output are tested directly on the
 * header list, choose_transfer_encoding and http_date.
 */
#include "relay/plainhttp/response.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace tovrel_relay::plainhttp {
namespace {

// Collects the output in memory and cannot fail, so when raw_print returns an error here it comes
// from the body reader.
class StringWriter final : public Writer {
 public:
  IoResult<void> write_all(std::span<const std::uint8_t> data) override {
    text.append(data.begin(), data.end());
    return {};
  }
  IoResult<void> flush() override { return {}; }
  std::string text;
};

// Dereferences without a check, so a test may pass only names and values that from_bytes accepts.
Header h(std::string_view name, std::string_view value) { return *Header::from_bytes(name, value); }

// The answer as written, with the Date header's value replaced by "D".
std::string print(Response response, HttpVersion version = {1, 1}, Headers request = {}, bool no_body = false,
                  std::optional<std::string_view> upgrade = std::nullopt) {
  // The response is taken by value because printing uses it up. Success is expected here, so a
  // test of a failing body has to call raw_print itself.
  StringWriter out;
  EXPECT_TRUE(response.raw_print(out, version, request, no_body, upgrade));
  // The pattern stops before the carriage return, so line ends and the headers after Date stay
  // comparable.
  return std::regex_replace(out.text, std::regex("Date: [^\r]*"), "Date: D");
}

// A body without a known length.
std::unique_ptr<Reader> stream_of(std::string_view text) { return std::make_unique<MemoryReader>(text); }

TEST(Response, AddHeaderKeepsOnlyWhatAnAnswerMayCarry) {
  auto response = Response::new_empty(200);
  response.add_header(h("Connection", "keep-alive"));
  // The capital letter is enough for it to be dropped, since only the exact "close" is kept.
  response.add_header(h("Connection", "Close"));
  response.add_header(h("Transfer-Encoding", "chunked"));
  response.add_header(h("Trailer", "X"));
  response.add_header(h("Upgrade", "websocket"));
  response.add_header(h("Content-Type", "text/plain"));
  response.add_header(h("X-One", "1"));
  // Replaces the earlier Content-Type despite the different case, and stays in front of X-One
  // although it was added later.
  response.add_header(h("content-type", "application/json"));
  response.add_header(h("Connection", "close"));
  // Of nine calls, three leave a header: the replaced Content-Type, X-One and the final close.
  ASSERT_EQ(response.headers().size(), 3u);
  EXPECT_EQ(response.headers()[0].name(), "content-type");
  EXPECT_EQ(response.headers()[0].value(), "application/json");
  EXPECT_EQ(response.headers()[1].name(), "X-One");
  EXPECT_EQ(response.headers()[2].value(), "close");
}

TEST(Response, ContentLengthHeadersSetTheDataLengthOnlyWhenPlainNumbers) {
  struct Case {
    std::string_view value;
    std::optional<std::size_t> length;
  };
  // Each response starts with a length of 3, so an expected 3 means that the value was refused.
  // The last value has twenty digits and does not fit in 64 bits.
  const Case cases[] = {{"12", 12}, {"+5", 5}, {"0", 0}, {"12abc", 3}, {"-1", 3}, {"", 3}, {"0x10", 3},
                        {"99999999999999999999", 3}};
  for (const auto& c : cases) {
    Response response(200, {}, stream_of("abc"), 3);
    response.add_header(h("Content-Length", c.value));
    EXPECT_EQ(response.data_length(), c.length) << c.value;
    // Accepted or refused, a Content-Length is not kept as a header.
    EXPECT_TRUE(response.headers().empty());
  }
}

TEST(Response, WritesServerDateOwnHeadersThenTheFraming) {
  Response response(201, {h("X-A", "1"), h("X-B", "2")}, stream_of("body"), 4);
  EXPECT_EQ(print(std::move(response)),
            "HTTP/1.1 201 Created\r\nServer: tovrel-relay\r\nDate: D\r\nX-A: 1\r\nX-B: 2\r\nContent-Length: 4\r\n\r\n"
            "body");
  // 299 has no standard reason phrase, so the status line falls back to "Unknown".
  auto unknown = Response::new_empty(299);
  EXPECT_TRUE(print(std::move(unknown)).starts_with("HTTP/1.1 299 Unknown\r\n"));
}

TEST(Response, HeadAnswersCarryTheFullLengthAndNoBody) {
  // The length is that of "hello", although the body is left out.
  EXPECT_EQ(print(Response::from_string("hello"), {1, 1}, {}, true),
            "HTTP/1.1 200 OK\r\nServer: tovrel-relay\r\nDate: D\r\nContent-Type: text/plain; charset=UTF-8\r\n"
            "Content-Length: 5\r\n\r\n");
}

TEST(Response, A304KeepsItsFramingWhileInterimAnswersAnd204CarryNone) {
  // The seven bytes of "ignored" are announced but not sent.
  Response not_modified(304, {}, stream_of("ignored"), 7);
  EXPECT_EQ(print(std::move(not_modified)), "HTTP/1.1 304 Not Modified\r\nServer: tovrel-relay\r\nDate: D\r\nContent-Length: 7\r\n\r\n");
  // new_empty sets a length of 0, which would print "Content-Length: 0" if raw_print did not
  // override the framing for these statuses.
  for (std::uint16_t status : {100, 103, 204}) {
    auto text = print(Response::new_empty(status));
    EXPECT_EQ(text.find("Content-Length"), std::string::npos) << status << ": " << text;
    EXPECT_EQ(text.find("Transfer-Encoding"), std::string::npos) << status;
    // Nothing follows the blank line that ends the head.
    EXPECT_TRUE(text.ends_with("\r\n\r\n")) << status;
  }
}

TEST(Response, LargeOrUnknownBodiesGoChunkedInPiecesOf8192) {
  // 20000 bytes make two full pieces of 8192 and a rest of 3616, which are 2000, 2000 and e20 in
  // hexadecimal.
  std::string big(20'000, 'x');
  auto text = print(Response(200, {}, stream_of(big), std::nullopt));
  auto head_end = text.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // The framing header is appended last, so it closes the head.
  EXPECT_TRUE(text.substr(0, head_end).ends_with("Transfer-Encoding: chunked"));
  EXPECT_EQ(text.substr(head_end + 4),
            "2000\r\n" + std::string(8192, 'x') + "\r\n2000\r\n" + std::string(8192, 'x') + "\r\n" + "e20\r\n" +
                std::string(3616, 'x') + "\r\n0\r\n\r\n");

  // Both sides of the threshold: exactly 32768 bytes go chunked, one byte less gets a
  // Content-Length.
  auto at_threshold = print(Response(200, {}, stream_of(std::string(32768, 'y')), 32768));
  EXPECT_NE(at_threshold.find("Transfer-Encoding: chunked"), std::string::npos);
  auto below = print(Response(200, {}, stream_of(std::string(32767, 'y')), 32767));
  EXPECT_NE(below.find("Content-Length: 32767"), std::string::npos);
  Response lowered(200, {}, stream_of("abc"), 3);
  // Lowered to 2, the threshold makes even a body of three bytes chunked.
  lowered.set_chunked_threshold(2);
  EXPECT_TRUE(print(std::move(lowered)).ends_with("3\r\nabc\r\n0\r\n\r\n"));
}

TEST(Response, OldClientsGetTheWholeBodyWithItsLength) {
  // The length was not given, so raw_print has to count the 8 bytes of "streamed" before it can
  // write the head.
  auto text = print(Response(200, {}, stream_of("streamed"), std::nullopt), {1, 0});
  EXPECT_TRUE(text.starts_with("HTTP/1.0 200 OK\r\n"));
  EXPECT_TRUE(text.ends_with("Content-Length: 8\r\n\r\nstreamed"));
}

TEST(ChooseTransferEncoding, TheClientsTeHeaderDecidesBeforeTheThreshold) {
  struct Case {
    std::string_view te;
    std::optional<std::size_t> length;
    TransferEncoding framing;
  };
  // In the first row gzip ranks highest but is not a coding this server picks, so the search goes
  // on to chunked. With "chunked;q=0" nothing usable is left and the length decides: 10 gives
  // identity, an unknown length gives chunked. In the sixth row the higher q moves IDENTITY ahead
  // of chunked, and its case does not matter. Negative values are passed over just as 0 is.
  const Case cases[] = {
      {"gzip;q=1, chunked;q=0.5", 10, TransferEncoding::chunked},
      {"chunked;q=0", 10, TransferEncoding::identity},
      {"chunked;q=0", std::nullopt, TransferEncoding::chunked},
      {"identity", std::nullopt, TransferEncoding::identity},
      {"identity;q=0.2, chunked;q=0.9", std::nullopt, TransferEncoding::chunked},
      {"chunked;q=0.2, IDENTITY;q=0.9", 10, TransferEncoding::identity},
      {"trailers", 10, TransferEncoding::identity},
      {"chunked;q=-1, identity;q=-2", std::nullopt, TransferEncoding::chunked},
  };
  for (const auto& c : cases) {
    Headers request{h("TE", c.te)};
    EXPECT_EQ(choose_transfer_encoding(200, request, {1, 1}, c.length, kChunkedThreshold), c.framing) << c.te;
  }
  // TE asks for chunked here, yet version 1.0 and status 204 are checked first and win.
  Headers chunked{h("TE", "chunked")};
  EXPECT_EQ(choose_transfer_encoding(200, chunked, {1, 0}, 10, kChunkedThreshold), TransferEncoding::identity);
  EXPECT_EQ(choose_transfer_encoding(204, chunked, {1, 1}, std::nullopt, kChunkedThreshold), TransferEncoding::identity);
  EXPECT_EQ(choose_transfer_encoding(101, {}, {1, 1}, std::nullopt, kChunkedThreshold), TransferEncoding::identity);
}

TEST(Response, UpgradeAnswersLeadWithConnectionAndUpgradeAndHaveNoFraming) {
  auto response = Response::new_empty(101);
  response.add_header(h("Sec-WebSocket-Accept", "abc"));
  // The two upgrade headers come first because raw_print puts them in front after Server and Date.
  // The empty body's length of 0 is not announced.
  EXPECT_EQ(print(std::move(response), {1, 1}, {}, false, "websocket"),
            "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\nServer: tovrel-relay\r\n"
            "Date: D\r\nSec-WebSocket-Accept: abc\r\n\r\n");
}

TEST(Response, ABodyThatFailsWhileReadIntoMemoryWritesNothing) {
  class Failing final : public Reader {
   public:
    IoResult<std::size_t> read(std::span<std::uint8_t>) override {
      return std::unexpected(IoError{IoKind::other, false, false, "gone"});
    }
  };
  StringWriter out;
  Response response(200, {}, std::make_unique<Failing>(), std::nullopt);
  // Version 1.0 with no length makes raw_print read the body before it writes the head, so the
  // error comes while the output is still empty. On 1.1 the body would go chunked and the head
  // would already be out.
  EXPECT_FALSE(response.raw_print(out, {1, 0}, {}, false, std::nullopt));
  EXPECT_TRUE(out.text.empty());
}

TEST(HttpDate, IsTheImfFixdateForm) {
  using namespace std::chrono;
  EXPECT_EQ(http_date(system_clock::time_point(seconds(784111777))), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The epoch checks the zero case: January is month index 0, and day and time fields are padded
  // to two digits.
  EXPECT_EQ(http_date(system_clock::time_point(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
  // A leap day in a century year, which exists because 2000 is divisible by 400.
  EXPECT_EQ(http_date(system_clock::time_point(seconds(951782400))), "Tue, 29 Feb 2000 00:00:00 GMT");
  // The current time cannot be compared with a fixed text, so only the shape is matched.
  EXPECT_TRUE(std::regex_match(build_date_header().value(),
                               std::regex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT")));
}

}  // namespace
}  // namespace tovrel_relay::plainhttp
