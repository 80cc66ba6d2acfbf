/*
 * Checks the proxy's HTTP/1 layer on text held in memory: head parsing, body framing, the search
 * for needles, and body copying that puts placeholders where real values were. FakeStream takes
 * the socket's place, and its piece size sets where reads are cut, so a value can be made to fall
 * across two of them. Parsing tests compare whole error texts, so a reworded error shows up here.
 * Two scanner tests set the result beside a plain search of the bytes fed so far. The copy tests
 * run Conn, Replacer and copy_response_body together.
 */
#include "broker/proxy_per_run/http1.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"

namespace tovrel::broker::proxy::http1 {
namespace {

using codec::as_bytes;

// A scripted stream: reads come from `input` in pieces of `piece`, writes are collected.
struct FakeStream {
  std::string input;
  std::size_t piece = 7;
  std::size_t at = 0;
  std::string written;

  // Gives at most `piece` bytes a call and 0 once `input` is used up, which a reader takes as the
  // peer closing. Given room in `out`, 22 bytes in pieces of 5 come as 5, 5, 5, 5, 2 and then 0.
  IoResult<std::size_t> read_some(std::span<std::uint8_t> out) {
    std::size_t n = std::min({piece, out.size(), input.size() - at});
    std::memcpy(out.data(), input.data() + at, n);
    at += n;
    return n;
  }
  IoResult<void> write_all(std::span<const std::uint8_t> data) {
    written.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
};

FakeStream fake(std::string input, std::size_t piece = 7) {
  FakeStream f;
  f.input = std::move(input);
  f.piece = piece;
  return f;
}

Parsed<RequestHead> request(std::string_view text) { return parse_request_head(as_bytes(text)); }
// The request's method is needed beside the bytes, because an answer to HEAD has no body whatever
// its headers say.
Parsed<ResponseHead> response(std::string_view text, std::string_view method = "GET") {
  return parse_response_head(as_bytes(text), method);
}

TEST(Http1, RequestHeadReasons) {
  struct Case {
    // A std::string keeps its own length, which the head with a NUL byte needs: its 26 is 16 bytes
    // of request line, 4 of `A: b`, the NUL, `c` and the 4 closing bytes.
    std::string head, reason;
  };
  const std::vector<Case> cases = {
      {"GET  / HTTP/1.1\r\n\r\n", "the request line is not valid"},
      {"GET / http/1.1\r\n\r\n", "only HTTP/1.1 and HTTP/1.0"},
      {"GET / HTTP/1.1\r\nName : v\r\n\r\n", "a header name is not valid"},
      {"GET / HTTP/1.1\r\nA: b\r\n\tfolded\r\n\r\n", "a folded header"},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", "a header without a colon"},
      {std::string("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 26), "a header value is not valid"},
      {"GET / HTTP/1.1\r\n", "the head has no end"},
      {"G(T / HTTP/1.1\r\n\r\n", "the method is not valid"},
      {"GET /\x7f HTTP/1.1\r\n\r\n", "the request target is not valid"},
      {"GET /\xff HTTP/1.1\r\n\r\n", "the head is not UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = request(c.head);
    ASSERT_FALSE(r.has_value()) << c.head;
    EXPECT_EQ(r.error(), c.reason) << c.head;
  }
  // A lower-case method is kept as sent, the target may hold valid UTF-8 (the lone 0xff above may
  // not), and the blanks around a header value are dropped.
  auto ok = request("get /caf\xc3\xa9 HTTP/1.0\r\nHost:  a.example  \r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->method, "get");
  EXPECT_TRUE(ok->http10);
  EXPECT_EQ(ok->headers.at(0), (Header{"Host", "a.example"}));
  // HTTP/1.0 closes unless keep-alive is given. HTTP/1.1 stays open unless `close` is given, which
  // is also found as the second item of a list and with a capital letter.
  EXPECT_FALSE(ok->wants_close());
  EXPECT_TRUE(request("GET / HTTP/1.0\r\n\r\n")->wants_close());
  EXPECT_TRUE(request("GET / HTTP/1.1\r\nConnection: upgrade, Close\r\n\r\n")->wants_close());
}

TEST(Http1, ResponseHeadFramingAndClose) {
  EXPECT_EQ(response("HTTP/1.1 200\r\n\r\n")->status, 200);
  // 99 and 600 are the nearest numbers outside 100 to 599.
  EXPECT_EQ(response("HTTP/1.1 99 Low\r\n\r\n").error(), "the status is not valid");
  EXPECT_EQ(response("HTTP/1.1 600 High\r\n\r\n").error(), "the status is not valid");
  EXPECT_EQ(response("HTTP/2 200 OK\r\n\r\n").error(), "the status line is not valid");

  // The method is matched in lower case too, and it outranks the Content-Length of 10: a reader
  // that trusted the length would wait for ten bytes that do not come.
  auto head = response("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "head");
  EXPECT_EQ(head->framing.kind, BodyKind::None);
  // With neither a length nor chunked coding, the body ends where the connection ends, so the
  // connection cannot be reused and `close` is set. For the same reason keep-alive does not help
  // the HTTP/1.0 answer below that has no length.
  auto open = response("HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(open->framing.kind, BodyKind::UntilClose);
  EXPECT_TRUE(open->close);
  // Chunked as the last coding still marks where the body ends, but the gzip under it is flagged,
  // since the chunks then do not hold plain text. Gzip alone marks no end, so that body runs until
  // the close.
  auto gzip_chunked = response("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n");
  EXPECT_EQ(gzip_chunked->framing.kind, BodyKind::Chunked);
  EXPECT_TRUE(gzip_chunked->other_transfer_coding);
  EXPECT_EQ(response("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n")->framing.kind, BodyKind::UntilClose);
  auto keep10 = response("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\n");
  EXPECT_FALSE(keep10->close);
  EXPECT_TRUE(response("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n")->close);
  EXPECT_TRUE(response("HTTP/1.1 101 Switching\r\n\r\n")->upgrade);
  EXPECT_TRUE(response("HTTP/1.1 200 OK\r\nContent-Encoding: identity, br\r\nContent-Length: 1\r\n\r\n")->content_coded);
  // A service's invalid UTF-8 is read leniently.
  EXPECT_TRUE(response("HTTP/1.1 200 \xff\r\nContent-Length: 1\r\n\r\n").has_value());
}

TEST(Http1, ContentLengthAndRequestBody) {
  // Each value becomes a header of its own: `{"5, 5"}` is one header with a list, `{"5", "5"}` is
  // two headers. Equal repeats count as one length.
  auto length = [](std::vector<std::string> values) {
    Headers h;
    for (auto& v : values) h.emplace_back("Content-Length", v);
    return content_length(h);
  };
  EXPECT_EQ(length({"5, 5"}).value(), 5u);
  EXPECT_EQ(length({"5", "5"}).value(), 5u);
  EXPECT_EQ(length({"5", "6"}).error(), "two different Content-Length values");
  EXPECT_EQ(length({"+5"}).error(), "Content-Length is not valid");
  // This is 2^64, one more than 64 bits hold. It must fail and not wrap to 0; the next line has
  // the largest length that fits.
  EXPECT_EQ(length({"18446744073709551616"}).error(), "Content-Length is not valid");
  EXPECT_EQ(length({"18446744073709551615"}).value(), UINT64_MAX);
  // Refused, with neither header preferred: two readers that chose differently would disagree on
  // where the body ends and the next request starts.
  EXPECT_EQ(request_body({{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}).error(),
            "both Content-Length and Transfer-Encoding");
  EXPECT_EQ(request_body({{"Transfer-Encoding", "gzip, chunked"}}).error(), "a transfer coding other than chunked");
  EXPECT_EQ(request_body({{"transfer-encoding", "Chunked"}})->kind, BodyKind::Chunked);
  EXPECT_EQ(request_body({{"Content-Length", "0"}})->kind, BodyKind::None);
  EXPECT_EQ(request_body({}).value(), Framing{});
}

TEST(Http1, ChunkSizes) {
  // The size is hexadecimal and ends at the extension: 1a is 1 * 16 + 10 = 26.
  EXPECT_EQ(chunk_size("1a;name=v\r\n"), 26u);
  EXPECT_EQ(chunk_size("  1A  \r\n"), 26u);
  EXPECT_EQ(chunk_size("+10\r\n"), 16u);
  // The value is 26 once more, yet sixteen digits are refused, so leading zeros count towards the
  // limit on the text's length.
  EXPECT_FALSE(chunk_size("000000000000001a\r\n"));
  EXPECT_FALSE(chunk_size("+\r\n"));
  EXPECT_FALSE(chunk_size("-1\r\n"));
  EXPECT_FALSE(chunk_size("1a"));
  EXPECT_FALSE(chunk_size("xyz\r\n"));
}

TEST(Http1, ConnReadsHeadsLinesAndKnowsTheEnd) {
  // The second argument is bytes read before the Conn existed; they come ahead of the stream. In
  // pieces of 5, the read of bytes 16 to 20 can bring `re` along with the end of the 18-byte head,
  // and those two must be kept for read_some.
  Conn<FakeStream> conn(fake("GET / HTTP/1.1\r\n\r\nrest", 5), as_bytes("ahead "));
  auto head = conn.read_head();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ((*head)->view(), "ahead GET / HTTP/1.1\r\n\r\n");
  std::string rest;
  for (auto piece = conn.read_some(100); piece && !piece->empty(); piece = conn.read_some(100)) rest += piece->view();
  EXPECT_EQ(rest, "rest");
  // An end before the first byte of a head is a value holding an empty optional, not an error. The
  // cut head below, ended after one line, is an error.
  auto none = conn.read_head();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());  // the peer closed between messages

  Conn<FakeStream> cut(fake("GET / HTTP/1.1\r\n", 64));
  EXPECT_EQ(cut.read_head().error().kind, io::IoKind::unexpected_eof);
  // These bytes hold no blank line, so without a size limit the result would be unexpected_eof
  // once they ran out. The detail shows that the reader gave up because of the size, and the same
  // goes for the line below.
  Conn<FakeStream> big(fake(std::string(65'537, 'a'), 16'384));
  EXPECT_EQ(big.read_head().error().detail, "head too large");
  Conn<FakeStream> line(fake(std::string(5'000, 'a'), 1'000));
  EXPECT_EQ(line.read_line().error().detail, "line too long");
}

TEST(Http1, ScannerFindsANeedleSplitAcrossReads) {
  Scanner s({"tvk_AAAA", "tvk_BBBB"});
  // The trailing `tvk_BB` must be remembered between calls: the next read brings `BB`, and the
  // match is reported as index 1 in the needle list.
  EXPECT_FALSE(s.feed(as_bytes("xx tvk_BB")));
  EXPECT_EQ(s.feed(as_bytes("BB yy")), 1u);
  Scanner first({"tvk_AAAA", "tvk_BBBB"});
  EXPECT_EQ(first.feed(as_bytes("tvk_BBBB tvk_AAAA")), 0u);  // list order, not position
}

TEST(Http1, ScannerFindsWhatASearchOfEverythingReadSoFarFinds) {
  // Reads shorter and longer than a needle, so that a needle starts in a tail held over
  // several reads, ends at the very start of a read, or lies whole inside one.
  const std::vector<std::string> needles{"tvk_AAAA", "tvk_BB", "kA_"};
  // A fixed seed gives the same bodies on each run, so a failure can be repeated. The unsigned
  // arithmetic wraps, which is well defined.
  std::uint32_t seed = 5;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 3000; ++round) {
    std::string body(1 + next() % 90, 'x');
    // Few letters, mostly from the needles, make partial and whole matches frequent. The shift
    // drops the lowest bits, which repeat quickly in a generator of this kind.
    for (auto& c : body) c = "tvk_ABx"[(next() >> 8) % 7];
    Scanner scanner(needles);
    std::string read_so_far;
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t n = std::min<std::size_t>(body.size() - at, 1 + next() % 12);
      read_so_far += body.substr(at, n);
      // The reference answer: the first needle in list order found anywhere in the bytes so far,
      // by a search that has no state to get wrong at a seam.
      std::optional<std::size_t> expected;
      for (std::size_t i = 0; i < needles.size() && !expected; ++i) {
        if (read_so_far.find(needles[i]) != std::string::npos) expected = i;
      }
      const auto found = scanner.feed(as_bytes(std::string_view(body).substr(at, n)));
      ASSERT_EQ(found, expected) << body << " read through " << at + n;
      if (found) break;
      at += n;
    }
  }
}

TEST(Http1, ScannerFindsAPlaceholderInLargeReadsOfItsOwnBytes) {
  // Texts made of the needle's own bytes, on which a search may skip wrongly; the needle
  // nowhere, at the very start or end, inside, and over the seam of two reads.
  const std::string needle = "uK7q-Zt0aB-Xy3dE9fGh2jkLuNu";
  auto repeated = [](std::string unit, std::size_t size) {
    std::string out;
    while (out.size() < size) out += unit;
    out.resize(size);
    return out;
  };
  const std::vector<std::pair<const char*, std::string>> texts{
      {"a run of its first byte", std::string(70'000, 'u')},
      {"its first two bytes in turn", repeated("uK", 70'000)},
      {"all of it but its last byte, repeated", repeated(needle.substr(0, 26) + "x", 70'000)},
      {"other text", repeated("{\"value\": \"uK7q-Zt0aB\"}\n", 70'000)},
  };
  for (const auto& [name, text] : texts) {
    std::vector<std::string> bodies{text, needle + text, text + needle};
    // Put at 65,530, the 27-byte needle has 6 bytes before the seam at 65,536 and 21 after it, for
    // pieces of 4,096 and of 65,536 alike.
    for (std::size_t at : {std::size_t{1000}, std::size_t{1015}, std::size_t{65'530}}) {
      bodies.push_back(text.substr(0, at) + needle + text.substr(at));
    }
    for (const auto& body : bodies) {
      for (std::size_t piece : {std::size_t{7}, std::size_t{4'096}, std::size_t{65'536}, body.size()}) {
        Scanner scanner({"tvk_never", needle});
        std::optional<std::size_t> found;
        std::size_t at = 0;
        // `at` is raised after the read that finds the needle too, so afterwards it counts the
        // bytes fed. It can pass the body's end, hence the `min` below.
        for (; at < body.size() && !found; at += piece) found = scanner.feed(as_bytes(std::string_view(body).substr(at, piece)));
        const bool expected = body.substr(0, std::min(at, body.size())).find(needle) != std::string::npos;
        EXPECT_EQ(found, expected ? std::optional<std::size_t>(1) : std::nullopt)
            << name << ", " << body.size() << " bytes in pieces of " << piece;
      }
    }
  }
}

TEST(Http1, ResponseBodiesArriveWithEchoesReplaced) {
  SecretBytes real("real-secret/1");
  std::string ph = "tvk_PLACEHOLD";
  // The pair points at `real`, so `real` has to outlive the replacers built from it.
  std::vector<ValuePair> pairs{{&real, ph}};

  // Length framing: exact byte count kept, value replaced across read boundaries.
  std::string body = "{\"k\":\"real-secret\\/1\",\"r\":\"real-secret/1\"}";
  Conn<FakeStream> by_length(fake(body, 5));
  FakeStream out = fake("");
  Replacer r1(pairs);
  ASSERT_TRUE(copy_response_body(by_length, out, Framing{BodyKind::Length, body.size()}, r1).has_value());
  // The JSON-escaped form `real-secret\/1` has 14 bytes and the placeholder 13, so one more `D`
  // fills the gap. The plain form has 13 and needs none. The body thus keeps the length it was
  // framed with.
  EXPECT_EQ(out.written, "{\"k\":\"tvk_PLACEHOLDD\",\"r\":\"tvk_PLACEHOLD\"}");
  EXPECT_TRUE(r1.hit);

  // Chunked: the value split over two chunks is still replaced; chunk sizes are our own.
  Conn<FakeStream> chunked(fake("7\r\nxx real\r\n9;ext=1\r\n-secret/1\r\n0\r\nX-T: real-secret/1\r\n\r\n", 64));
  FakeStream out2 = fake("");
  Replacer r2(pairs);
  ASSERT_TRUE(copy_response_body(chunked, out2, Framing{BodyKind::Chunked, 0}, r2).has_value());
  // The first chunk ends in `real`, which may begin the value, so just the 3 bytes before it go
  // out. The next chunk completes the 13 bytes (hex d). The extension is dropped and the trailer
  // is replaced as well.
  EXPECT_EQ(out2.written, "3\r\nxx \r\nd\r\ntvk_PLACEHOLD\r\n0\r\nX-T: tvk_PLACEHOLD\r\n\r\n");

  Conn<FakeStream> bad_end(fake("3\r\nabcXY\r\n", 4));
  FakeStream out3 = fake("");
  Replacer r3(pairs);
  EXPECT_EQ(copy_response_body(bad_end, out3, Framing{BodyKind::Chunked, 0}, r3).error().detail, "chunk end");

  Conn<FakeStream> short_body(fake("abc", 4));
  FakeStream out4 = fake("");
  Replacer r4(pairs);
  EXPECT_EQ(copy_response_body(short_body, out4, Framing{BodyKind::Length, 10}, r4).error().kind,
            io::IoKind::unexpected_eof);

  // Here the end of the stream is the proper end of the body, so bytes held back as a possible
  // start of the value must still be settled and written.
  Conn<FakeStream> until_close(fake("a real-secret/1", 3));
  FakeStream out5 = fake("");
  Replacer r5(pairs);
  ASSERT_TRUE(copy_response_body(until_close, out5, Framing{BodyKind::UntilClose, 0}, r5).has_value());
  EXPECT_EQ(out5.written, "a tvk_PLACEHOLD");
}

// Bodies from kPipeAtLeast on are read on a thread of their own: the same bytes, the same
// replacements across the pieces of either thread, the same errors, and a writer that fails
// stops the reading.
TEST(Http1, LargeBodiesCopiedOnTwoThreadsKeepEveryRule) {
  SecretBytes real("real-secret/1");
  std::string ph = "tvk_PLACEHOLD";
  std::vector<ValuePair> pairs{{&real, ph}};
  std::string body(3 * kPipeAtLeast + 11, 'x');
  // The 13-byte value at the very start, with 5 bytes before one chunk boundary, with a single
  // byte before another, just past kPipeAtLeast, and at the very end.
  for (const std::size_t at : {std::size_t{0}, kBodyChunk - 5, 2 * kBodyChunk - 1, kPipeAtLeast + 3, body.size() - 13}) {
    body.replace(at, 13, "real-secret/1");
  }
  // The value and the placeholder both have 13 bytes, so replacing in place keeps each offset and
  // the framed length.
  std::string expected = body;
  for (auto at = expected.find("real-secret/1"); at != std::string::npos; at = expected.find("real-secret/1", at)) {
    expected.replace(at, 13, ph);
  }

  struct Case {
    Framing framing;
    std::size_t piece;
    std::size_t cut;  // input bytes the source has
  };
  for (const auto& c : {Case{{BodyKind::Length, body.size()}, 100'003, body.size()},
                        Case{{BodyKind::Length, body.size()}, 1 << 20, body.size()},
                        Case{{BodyKind::UntilClose, 0}, 65'536, body.size()}}) {
    Conn<FakeStream> service(fake(body.substr(0, c.cut), c.piece));
    FakeStream out = fake("");
    Replacer replacer(pairs);
    ASSERT_TRUE(copy_response_body(service, out, c.framing, replacer).has_value()) << c.piece;
    EXPECT_TRUE(out.written == expected) << c.piece;
    EXPECT_TRUE(replacer.hit);
  }

  // The source ends after two thirds of the promised length, so the end is met by the reading
  // thread and its error must reach the caller.
  Conn<FakeStream> short_body(fake(body.substr(0, 2 * kPipeAtLeast), 65'536));
  FakeStream out = fake("");
  Replacer replacer(pairs);
  EXPECT_EQ(copy_response_body(short_body, out, Framing{BodyKind::Length, body.size()}, replacer).error().kind,
            io::IoKind::unexpected_eof);

  // A sink that gives up after its first piece ends the copy with its own error.
  Conn<FakeStream> source(fake(body, 65'536));
  int pieces = 0;
  // On success the sink gives the piece back to read_piped. Its second call fails, and the count
  // of 2 below shows that it is not called again after that, though the source has more.
  auto stopped = read_piped(source, body.size(), [&](SecretBytes&& piece) -> IoResult<SecretBytes> {
    if (++pieces > 1) return std::unexpected(io::IoError{io::IoKind::other, false, false, "sink gone"});
    return std::move(piece);
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().detail, "sink gone");
  EXPECT_EQ(pieces, 2);
}

}  // namespace
}  // namespace tovrel::broker::proxy::http1
