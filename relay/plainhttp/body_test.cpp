/*
 * Checks the body readers against in-memory sources. Chunked bodies go through a helper that reads
 * them in small pieces and keeps both the decoded bytes and the error, so a test can tell how far
 * decoding came before it failed. The length-delimited reader is checked for its exact length and
 * for what it consumes on release, and the full stack for when its shared flag turns true.
 */
#include "relay/plainhttp/body.hpp"

#include <gtest/gtest.h>

namespace tovrel_relay::plainhttp {
namespace {

// Both members can be set: data holds what earlier reads delivered before the one that failed.
// Without an error the reader reported its end.
struct Decoded {
  std::string data;
  std::optional<IoError> error;
};

// Reads the whole chunked body in small pieces, so chunks are split across reads.
Decoded decode(std::string wire, std::size_t piece = 3) {
  ChunkedReader reader(std::make_unique<MemoryReader>(wire));
  Decoded out;
  // The piece must not be zero, because the loop takes a count of 0 as the end of the body.
  std::vector<std::uint8_t> buffer(piece);
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) {
      out.error = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.data.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(ChunkedReader, DecodesChunksAndRefusesBadFraming) {
  struct Case {
    std::string wire;
    std::string data;
    std::optional<std::string_view> error;
  };
  const std::string framing = "invalid chunk framing";
  // With pieces of 3, "hello" arrives as "hel" and "lo". Where the line end after the chunk is
  // wrong or cut short, only "hel" is expected: the read that completes the chunk also checks its
  // line end and reports the error in place of "lo". The size of 17 hex digits is 2^64, one more
  // than 64 bits hold.
  const Case cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello", std::nullopt},
      {"5;name=value\r\nhello\r\n0\r\n\r\n", "hello", std::nullopt},
      {"3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", "abc0123456789", std::nullopt},
      {"00003\r\nabc\r\n000\r\n\r\n", "abc", std::nullopt},
      {"5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n", "hello", framing},
      {"5 \r\nhello\r\n0\r\n\r\n", "", framing},
      {"\r\nhello\r\n0\r\n\r\n", "", framing},
      {";x\r\n", "", framing},
      {"5\nhello\r\n0\r\n\r\n", "", framing},
      {"5\rxhello", "", framing},
      {"g\r\n", "", framing},
      {"5;a\x01\r\nhello", "", framing},
      {"5\r\nhelloXY0\r\n\r\n", "hel", framing},
      {"10000000000000000\r\n", "", framing},
      {"5\r\nhel", "hel", "incomplete chunk"},
      {"5\r\nhello\r", "hel", "failed to fill whole buffer"},
      {"5\r\nhello\r\n0\r\n", "hello", "failed to fill whole buffer"},
      {"5", "", "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto decoded = decode(c.wire);
    EXPECT_EQ(decoded.data, c.data) << c.wire;
    ASSERT_EQ(decoded.error.has_value(), c.error.has_value()) << c.wire;
    if (c.error) {
      EXPECT_EQ(decoded.error->detail, *c.error) << c.wire;
    }
  }
}

TEST(ChunkedReader, SizeLinesHoldAtMost8191Bytes) {
  // The limit counts the line without its CR LF: 8190 zeros and the "1" make 8191 bytes and pass,
  // one more zero makes 8192 and fails. Extension bytes count too, as "1;" with 8189 more is again
  // 8191.
  auto accepted = decode(std::string(8190, '0') + "1\r\nx\r\n0\r\n\r\n");
  EXPECT_FALSE(accepted.error);
  EXPECT_EQ(accepted.data, "x");
  auto refused = decode(std::string(8191, '0') + "1\r\nx\r\n0\r\n\r\n");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->kind, IoKind::invalid_data);
  auto long_extension = decode("1;" + std::string(8189, 'e') + "\r\nx\r\n0\r\n\r\n");
  EXPECT_FALSE(long_extension.error);
  auto too_long_extension = decode("1;" + std::string(8190, 'e') + "\r\nx\r\n0\r\n\r\n");
  EXPECT_TRUE(too_long_extension.error);
}

TEST(ChunkedReader, LargestSizeFitsSixtyFourBits) {
  // The size reads; the body then ends early.
  auto decoded = decode("ffffffffffffffff\r\nabc");
  // "incomplete chunk" rather than a framing error proves that the size 2^64 - 1 was accepted.
  ASSERT_TRUE(decoded.error);
  EXPECT_EQ(decoded.error->detail, "incomplete chunk");
}

TEST(EqualReader, ReadsExactlyItsLengthAndFailsOnAShortBody) {
  auto source = std::make_unique<MemoryReader>(std::string_view("abcdefgh"));
  EqualReader reader(std::move(source), 5);
  std::string body;
  ASSERT_TRUE(reader.read_to_string(body));
  EXPECT_EQ(body, "abcde");

  EqualReader short_body(std::make_unique<MemoryReader>(std::string_view("abc")), 5);
  std::string partial;
  // The call fails, yet the bytes that came before the early end stay in the string.
  auto result = short_body.read_to_string(partial);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoKind::unexpected_eof);
  EXPECT_EQ(result.error().detail, "incomplete body");
  EXPECT_EQ(partial, "abc");
}

// Counts what the stacked readers leave of their source.
class CountingSource final : public Reader {
 public:
  // The counter belongs to the test and has to outlive the reader, which may still be drained in a
  // destructor.
  CountingSource(std::string bytes, std::size_t* left) : inner_(bytes), left_(left) { *left_ = bytes.size(); }
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
    auto n = inner_.read(out);
    if (n) *left_ -= *n;
    return n;
  }

 private:
  MemoryReader inner_;
  std::size_t* left_;
};

TEST(EqualReader, DrainsAnUnreadRestWhenReleasedButNoMore) {
  std::size_t left = 0;
  {
    // "hello world" is 11 bytes. The test reads 2, and the closing brace releases the reader,
    // which has to consume the other 9 and stop before the comma.
    EqualReader reader(std::make_unique<CountingSource>("hello world, next request", &left), 11);
    std::uint8_t two[2];
    ASSERT_TRUE(reader.read(two));
  }
  EXPECT_EQ(left, std::string_view(", next request").size());
}

TEST(BodyStack, FlagsTheEndOnlyWhenTheBodyWasReadThrough) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  UntilEnd reader(std::make_unique<FusedReader>(std::make_unique<EqualReader>(
                      std::make_unique<MemoryReader>(std::string_view("abcdef")), 3)),
                  finished);
  std::uint8_t buffer[8];
  ASSERT_EQ(*reader.read({buffer, 3}), 3u);
  // All 3 bytes are out, but no read has reported the end yet, so the flag is still false.
  EXPECT_FALSE(finished->load());
  // An empty read says nothing of the end.
  ASSERT_EQ(*reader.read({buffer, 0}), 0u);
  EXPECT_FALSE(finished->load());
  ASSERT_EQ(*reader.read(buffer), 0u);
  EXPECT_TRUE(finished->load());
  // Reading on after the end has to give 0 again, although the fused reader has let its inner
  // reader go by then.
  ASSERT_EQ(*reader.read(buffer), 0u);
}

}  // namespace
}  // namespace tovrel_relay::plainhttp
