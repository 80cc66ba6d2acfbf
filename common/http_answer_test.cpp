/*
 * Runs scripted byte streams through the reading of head, framing and body and checks the outcome
 * under two rule sets. `ScriptedStream` plays the connection, and `read_all` makes the calls in
 * their required order and folds a failure into one result. Tables of answers go through
 * `read_both_ways`, which repeats each with another piece size. Two further tests watch the stream
 * itself: how many bytes it had to give, and which deadline it was passed.
 */
#include "common/http_answer.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace tovrel::http {
namespace {

using Kind = AnswerError::Kind;

// Bytes handed out `piece` at a time, then the end of the stream, cut or clean; or, with
// `endless`, the repeat part again and again after them.
class ScriptedStream final : public AnswerStream {
 public:
  // By default the piece size sets no bound, so a read is limited only by the caller's buffer,
  // which is `read_step` bytes.
  explicit ScriptedStream(std::string bytes, std::size_t piece = std::numeric_limits<std::size_t>::max())
      : bytes_(std::move(bytes)), piece_(piece) {}

  // Records the deadline of every call, failing ones included. One read does not cross the end of
  // the scripted bytes; the switch to `endless` waits for the next call.
  io::IoResult<std::size_t> read_before(std::span<std::uint8_t> out,
                                        std::optional<Clock::time_point> deadline) override {
    deadlines.push_back(deadline);
    // Comes before the test for the end, so a stream with `endless` set neither ends nor reports
    // `failure`.
    if (position_ == bytes_.size() && !endless.empty()) {
      bytes_ = endless;
      position_ = 0;
    }
    if (position_ == bytes_.size()) {
      if (failure) return std::unexpected(*failure);
      return 0;
    }
    auto n = std::min({out.size(), piece_, bytes_.size() - position_});
    std::copy_n(bytes_.data() + position_, n, out.data());
    position_ += n;
    delivered += n;
    return n;
  }
  bool cut() const override { return cut_at_end; }

  bool cut_at_end = false;
  std::optional<io::IoError> failure;  // in place of the end of the stream
  std::string endless;
  std::uint64_t delivered = 0;
  std::vector<std::optional<Clock::time_point>> deadlines;

 private:
  std::string bytes_;
  std::size_t position_ = 0;
  std::size_t piece_;
};

// Small limits, so that each case reaches its own. `Streamed` reads as the relay client does,
// `Buffered` as the small client does: one limit over the whole answer, the other rules each
// the other way.
constexpr AnswerRules kStreamed{
    .read_step = 16,
    .buffer_capacity = 64,
    .max_answer = std::nullopt,
    .max_head = 96,
    .min_status = 100,
    .max_status = 599,
    .skip_interim = true,
    .bodiless_204_304 = true,
    .every_framing_header = false,
    .max_content_length = std::numeric_limits<std::uint64_t>::max(),
    .max_chunk_line = 24,
    .max_chunk = std::nullopt,
    .max_trailer = 32,
    .until_close_needs_clean_end = true,
    .max_body = 64,
};
// The absent `max_head` leaves an endless head to `max_answer`. Head and chunk lines count towards
// `max_answer` too, so with both limits at 160 a body cannot pass `max_body` first. The absent
// `max_trailer` leaves trailer bytes unread.
constexpr AnswerRules kBuffered{
    .read_step = 16,
    .buffer_capacity = 64,
    .max_answer = 160,
    .max_head = std::nullopt,
    .min_status = 0,
    .max_status = 65'535,
    .skip_interim = false,
    .bodiless_204_304 = false,
    .every_framing_header = true,
    .max_content_length = std::numeric_limits<std::uint32_t>::max(),
    .max_chunk_line = std::nullopt,
    .max_chunk = 64,
    .max_trailer = std::nullopt,
    .until_close_needs_clean_end = false,
    .max_body = 160,
};

// `head` also carries a failure of the framing or the body, so a test has one place to look;
// `body` and `whole` then keep their defaults.
struct Read {
  AnswerResult<Head> head = Head{};
  std::string body;
  bool whole = false;
};

// Head, framing and whole body, as both clients read an answer.
Read read_all(ScriptedStream& stream, const AnswerRules& rules) {
  Read out;
  AnswerSource source(stream, SecretBytes(), rules);
  out.head = read_answer_head(source);
  if (!out.head) return out;
  auto framing = body_framing(out.head->status, out.head->headers, rules);
  if (!framing) {
    out.head = std::unexpected(framing.error());
    return out;
  }
  // The source moves with its buffer, because the read that completed the head may have brought
  // the first body bytes along.
  BodyReader reader(*framing, std::move(source));
  auto body = read_body(reader);
  if (!body) {
    out.head = std::unexpected(body.error());
    return out;
  }
  out.body = std::string(body->view());
  out.whole = reader.whole();
  return out;
}

constexpr std::size_t kAllAtOnce = std::numeric_limits<std::size_t>::max();

// The outcome may not depend on how the bytes arrive: all at once or one by one.
template <class Check>
void read_both_ways(const std::string& bytes, const AnswerRules& rules, bool cut, Check check) {
  // Single bytes split every CR LF and every chunk size line over several reads. All at once still
  // means at most 16 bytes a read, the `read_step` of both rule sets.
  for (std::size_t piece : {kAllAtOnce, std::size_t{1}}) {
    ScriptedStream stream(bytes, piece);
    stream.cut_at_end = cut;
    check(read_all(stream, rules), piece);
  }
}

// Some answers appear under both rule sets and must come out differently: `interim` gives 201 and
// "ok" when streamed, but 100 with the second head as its body when buffered.
TEST(AnswerReader, ReadsHeadsAndFramingsByEachClientsRules) {
  struct Case {
    std::string name;
    const AnswerRules& rules;
    std::string bytes;
    std::uint16_t status;
    std::string body;
    bool whole;
    bool cut = false;
  };
  const std::string interim = "HTTP/1.1 100 Continue\r\nX: 1\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok";
  // "1a" is 26, the number of letters, with an extension to ignore. The length of 3 contradicts
  // the chunks and must lose. The trailer tells the rule sets apart: streamed reads it and is
  // whole, buffered leaves it unread and is not.
  const std::string chunks = "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 3\r\n\r\n"
                             "1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nT: 1\r\n\r\n";
  // With lengths 2 and 5 the streamed rules stop at "ab" and leave "cde" over, so `whole` is
  // false, while the buffered rules take all five bytes. The 103 head passes despite a line
  // without a colon, because its headers are not parsed. A body that runs until the end is not
  // whole, whether cut or clean.
  const std::vector<Case> cases = {
      {"length", kStreamed, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", true},
      {"length, buffered", kBuffered, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", true},
      {"a length with a plus", kStreamed, "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nfives", 200, "fives", true},
      {"bytes beyond the length", kBuffered, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcdefgh", 200, "abcde",
       false},
      {"chunks win over a length", kStreamed, chunks, 200, "abcdefghijklmnopqrstuvwxyz", true},
      {"chunks, buffered", kBuffered, chunks, 200, "abcdefghijklmnopqrstuvwxyz", false},
      {"a buffered trailer is not read", kBuffered,
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n", 200, "z", true},
      {"until the end", kStreamed, "HTTP/1.0 200 OK\r\n\r\nuntil the end", 200, "until the end", false},
      {"until a cut end, buffered", kBuffered, "HTTP/1.1 200 OK\r\n\r\ncut", 200, "cut", false, true},
      {"interim heads skipped", kStreamed, interim, 201, "ok", true},
      {"an interim head is skipped unread", kStreamed,
       "HTTP/1.1 103 Early\r\nBroken\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "", true},
      {"an interim head is the answer, buffered", kBuffered, interim, 100,
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", false},
      {"204 has no body", kStreamed, "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", 204, "", true},
      {"204 by its length, buffered", kBuffered, "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\nabc", 204, "abc",
       true},
      {"the first length decides", kStreamed, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nabcde",
       200, "ab", false},
      {"the last length decides, buffered", kBuffered,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nabcde", 200, "abcde", true},
      {"the first coding decides", kStreamed,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n", 200, "", true},
      {"any status, buffered", kBuffered, "HTTP/1.1 99 Odd\r\nContent-Length: 0\r\n\r\n", 99, "", true},
  };
  for (const auto& c : cases) {
    read_both_ways(c.bytes, c.rules, c.cut, [&](const Read& r, std::size_t piece) {
      ASSERT_TRUE(r.head) << c.name << " (pieces of " << piece << ")";
      EXPECT_EQ(r.head->status, c.status) << c.name;
      EXPECT_EQ(r.body, c.body) << c.name;
      // Bytes beyond the body are seen only when they came with it.
      if (piece == kAllAtOnce) {
        // One byte at a time, "abcdefgh" with length 5 leaves "fgh" in the stream instead of the
        // buffer, and `whole` gives true where the table says false.
        EXPECT_EQ(r.whole, c.whole) << c.name;
      }
    });
  }

  // Comparing the headers themselves shows what the table does not: the name in lower case and the
  // value without its blanks.
  ScriptedStream mixed("HTTP/1.0 200 OK\r\nContent-LENGTH:   12  \r\n\r\n0123456789ab");
  auto r = read_all(mixed, kStreamed);
  ASSERT_TRUE(r.head);
  EXPECT_EQ(r.head->headers, (std::vector<Header>{{"content-length", "12"}}));
  EXPECT_FALSE(r.head->http11);
}

// Both piece sizes must give the same kind, even where different checks catch the fault. The
// endless trailer is a line of 43 characters: in single bytes `line` refuses it at the 33rd, while
// in reads of 16 its end arrives in time and `skip_trailer` refuses the sum of 45.
TEST(AnswerReader, EachBadAnswerIsAClearErrorWithinItsLimit) {
  struct Case {
    std::string name;
    const AnswerRules& rules;
    std::string bytes;
    Kind kind;
    bool cut = false;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // This already ends the head, so what a case appends starts at the first chunk size.
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  // Several numbers lie one past a limit: 4294967296 is 2^32, and hexadecimal 41 is 65 against a
  // `max_chunk` of 64. The chunk size of 2^64 gives two kinds: streamed fails at the seventeenth
  // digit, where 64 bits overflow, while buffered is over 64 at the third, with 256. Sixteen f
  // digits still fit, so that case runs out of bytes instead.
  const std::vector<Case> cases = {
      {"version 2", kStreamed, "HTTP/2 200 OK\r\n\r\n", Kind::Malformed},
      {"status 99", kStreamed, "HTTP/1.1 99 X\r\n\r\n", Kind::Malformed},
      {"status 600", kStreamed, "HTTP/1.1 600 X\r\n\r\n", Kind::Malformed},
      {"status past 16 bits", kBuffered, "HTTP/1.1 65536 X\r\n\r\n", Kind::Malformed},
      {"a lone plus", kBuffered, "HTTP/1.1 + X\r\n\r\n", Kind::Malformed},
      {"no status", kBuffered, "HTTP/1.1\r\n\r\n", Kind::Malformed},
      {"header without colon", kBuffered, ok + "Broken\r\n\r\n", Kind::Malformed},
      {"head not UTF-8", kStreamed, ok + "X: \xff\r\n\r\n", Kind::Malformed},
      {"head with an overlong form", kBuffered, ok + "X: \xc0\xaf\r\n\r\n", Kind::Malformed},
      {"head without end", kStreamed, ok + std::string(200, 'a'), Kind::TooLarge},
      {"head without end, buffered", kBuffered, ok + std::string(200, 'a'), Kind::TooLarge},
      {"head cut", kStreamed, ok + "Content-Le", Kind::EndedEarly},
      {"gzip then chunked", kStreamed, ok + "Transfer-Encoding: gzip, chunked\r\n\r\n", Kind::Malformed},
      {"a later coding, buffered", kBuffered,
       ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n", Kind::Malformed},
      {"negative length", kStreamed, ok + "Content-Length: -5\r\n\r\n", Kind::Malformed},
      {"blank in length", kStreamed, ok + "Content-Length: 5 5\r\n\r\n", Kind::Malformed},
      {"hex length", kStreamed, ok + "Content-Length: 0x5\r\n\r\n", Kind::Malformed},
      {"empty length", kStreamed, ok + "Content-Length:\r\n\r\n", Kind::Malformed},
      {"length past 32 bits, buffered", kBuffered, ok + "Content-Length: 4294967296\r\n\r\n", Kind::Malformed},
      {"a length beside chunks, buffered", kBuffered, ok + "Transfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n",
       Kind::Malformed},
      {"body shorter than its length", kStreamed, ok + "Content-Length: 10\r\n\r\nshort", Kind::EndedEarly},
      {"body over its limit", kStreamed, ok + "Content-Length: 65\r\n\r\n" + std::string(65, 'x'), Kind::TooLarge},
      {"answer over its limit, buffered", kBuffered, ok + "Content-Length: 150\r\n\r\n" + std::string(150, 'x'),
       Kind::TooLarge},
      {"chunk size of 2^64", kStreamed, chunked + "10000000000000000\r\nx", Kind::Malformed},
      {"chunk size of 2^64, buffered", kBuffered, chunked + "10000000000000000\r\nx", Kind::TooLarge},
      {"chunk over its limit, buffered", kBuffered, chunked + "41\r\n" + std::string(65, 'x') + "\r\n0\r\n",
       Kind::TooLarge},
      {"chunk size near 2^64", kStreamed, chunked + "ffffffffffffffff\r\n" + std::string(40, 'x'), Kind::EndedEarly},
      {"chunk size not hexadecimal", kStreamed, chunked + "1g\r\nx\r\n0\r\n\r\n", Kind::Malformed},
      {"chunk size empty", kBuffered, chunked + ";ext\r\n", Kind::Malformed},
      {"chunk size line not UTF-8", kBuffered, chunked + "1;\xff\r\nx\r\n0\r\n", Kind::Malformed},
      {"chunk without its line end", kStreamed, chunked + "2\r\nabX\r\n0\r\n\r\n", Kind::Malformed},
      {"chunk cut", kBuffered, chunked + "5\r\nab", Kind::EndedEarly},
      {"chunk size line without end", kStreamed, chunked + std::string(40, '1'), Kind::Malformed},
      {"endless trailer", kStreamed, chunked + "0\r\nT: " + std::string(40, 'x') + "\r\n", Kind::Malformed},
      {"trailers past their limit", kStreamed, chunked + "0\r\nA: 123456789\r\nB: 123456789\r\nC: 123456789\r\n\r\n",
       Kind::Malformed},
      {"trailer without its end", kStreamed, chunked + "1\r\nz\r\n0\r\n", Kind::EndedEarly},
      {"until a cut end", kStreamed, ok + "\r\ncut short", Kind::EndedEarly, true},
  };
  for (const auto& c : cases) {
    read_both_ways(c.bytes, c.rules, c.cut, [&](const Read& r, std::size_t piece) {
      ASSERT_FALSE(r.head) << c.name << " (pieces of " << piece << ")";
      EXPECT_EQ(r.head.error().kind, c.kind) << c.name << " (pieces of " << piece << ")";
    });
  }
}

TEST(AnswerReader, APeerSendingWithoutEndIsCutAtTheLimit) {
  // Hexadecimal 40 is 64, which `max_chunk` just lets through and which fills the streamed
  // `max_body` exactly, so both rule sets refuse only in the second chunk.
  const std::string chunk = "40\r\n" + std::string(64, 'x') + "\r\n";
  struct Case {
    std::string name;
    const AnswerRules& rules;
    std::string head;
    std::string repeat;
  };
  // A gibibyte each, if nothing stopped them.
  const std::vector<Case> cases = {
      {"chunks", kStreamed, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk},
      {"length", kStreamed, "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", std::string(64, 'x')},
      {"until the end", kStreamed, "HTTP/1.1 200 OK\r\n\r\n", std::string(64, 'x')},
      {"chunks, buffered", kBuffered, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk},
      {"head, buffered", kBuffered, "HTTP/1.1 200 OK\r\n", "X: 1\r\n"},
  };
  for (const auto& c : cases) {
    ScriptedStream stream(c.head);
    stream.endless = c.repeat;
    auto r = read_all(stream, c.rules);
    ASSERT_FALSE(r.head) << c.name;
    EXPECT_EQ(r.head.error().kind, Kind::TooLarge) << c.name;
    // The bound is the head, the largest body, one repeat for the lines around chunks, and one
    // read. For streamed chunks it is 47 + 64 + 70 + 16 = 197 bytes, and the reader stops at 133:
    // the head, one whole repeat and the 16 bytes that start the second chunk.
    EXPECT_LE(stream.delivered, c.head.size() + c.rules.max_body + c.repeat.size() + c.rules.read_step) << c.name;
  }
}

TEST(AnswerReader, TheSourceReadsByItsDeadlineAndPassesStreamFailuresOn) {
  // The ten bytes received before complete this to "HTTP/1.1 200 OK", so the status is 200 only if
  // both parts join in order.
  ScriptedStream stream("00 OK\r\nContent-Length: 10\r\n\r\nabc");
  // Takes the place of the end after "abc", three bytes of ten; a plain end there would give
  // EndedEarly.
  stream.failure = io::IoError{io::IoKind::timed_out, false, false, "deadline"};
  AnswerSource source(stream, SecretBytes(std::string_view("HTTP/1.1 2")), kStreamed);
  const auto deadline = Clock::now() + std::chrono::hours(1);
  source.set_deadline(deadline);
  auto head = read_answer_head(source);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);  // the bytes received before come first
  // The deadline has to travel with the moved source, as the reader offers no way to set one. The
  // last recorded deadline belongs to the failing read made through the reader, so comparing it
  // checks this.
  BodyReader reader(LengthFraming{10}, std::move(source));
  auto body = read_body(reader);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, Kind::Stream);
  EXPECT_EQ(body.error().io.kind, io::IoKind::timed_out);
  ASSERT_FALSE(stream.deadlines.empty());
  EXPECT_EQ(stream.deadlines.back(), deadline);
}

}  // namespace
}  // namespace tovrel::http
