#include "node/tunnel_link/link.hpp"

#include <array>
#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/socket.hpp"
#include "common/tls.hpp"
#include "tests/support/loopback_server.hpp"

namespace tovrel::node::tunnel {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// The hosted end of the tunnel, written from the frame formats alone: it answers the
// upgrade, sends unmasked server frames and reads the node's masked ones.
class HostedEnd {
 public:
  explicit HostedEnd(tls::Stream stream) : stream_(std::move(stream)) {}

  void upgrade() {
    std::string head;
    std::uint8_t byte = 0;
    while (!head.ends_with("\r\n\r\n") && stream_.read_some({&byte, 1}).value_or(0) == 1) head.push_back(static_cast<char>(byte));
    const std::string answer = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: {}\r\nSec-WebSocket-Protocol: tovrel-tunnel-v1\r\n\r\n",
        kAccept);
    ASSERT_TRUE(stream_.write_all({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()}));
  }

  void send(std::uint32_t id, std::uint8_t kind, std::uint8_t flags, std::string_view payload) {
    std::vector<std::uint8_t> f{static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                                static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), kind, flags,
                                static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    std::vector<std::uint8_t> ws{0x82};
    if (f.size() < 126) {
      ws.push_back(static_cast<std::uint8_t>(f.size()));
    } else {
      ws.insert(ws.end(), {126, static_cast<std::uint8_t>(f.size() >> 8), static_cast<std::uint8_t>(f.size())});
    }
    ws.insert(ws.end(), f.begin(), f.end());
    ASSERT_TRUE(stream_.write_all(ws));
  }

  struct Got {
    std::uint32_t id = 0;
    std::uint8_t kind = 0, flags = 0;
    std::string payload;
  };
  // The payloads of stream `id` up to its end (flag 2); none when the link ends first or
  // another stream's frame comes between.
  std::optional<std::string> until_end(std::uint32_t id) {
    std::string out;
    for (;;) {
      auto f = next();
      if (!f || f->id != id) return std::nullopt;
      out += f->payload;
      if (f->flags & 2) return out;
    }
  }
  // The next tunnel frame from the node (each in one masked binary message).
  std::optional<Got> next() {
    std::uint8_t h[2];
    if (!read_exact(h, 2)) return std::nullopt;
    EXPECT_EQ(h[0], 0x82);
    EXPECT_TRUE(h[1] & 0x80) << "node frames are masked";
    std::size_t len = h[1] & 0x7f;
    if (len == 126) {
      std::uint8_t ext[2];
      if (!read_exact(ext, 2)) return std::nullopt;
      len = (std::size_t{ext[0]} << 8) | ext[1];
    }
    std::uint8_t mask[4];
    std::vector<std::uint8_t> p(len);
    if (!read_exact(mask, 4) || !read_exact(p.data(), len)) return std::nullopt;
    for (std::size_t i = 0; i < len; ++i) p[i] ^= mask[i % 4];
    Got g;
    g.id = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    g.kind = p[4];
    g.flags = p[5];
    g.payload.assign(p.begin() + 8, p.end());
    return g;
  }

 private:
  bool read_exact(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      auto r = stream_.read_some({out + got, n - got});
      if (!r || *r == 0) return false;
      got += *r;
    }
    return true;
  }
  tls::Stream stream_;
};

// The node's end: connected over TLS pinned to the hosted end's test certificate, one
// reading thread that applies every binary message, as the tunnel's run loop does.
struct NodeEnd {
  explicit NodeEnd(std::uint16_t port, const std::vector<std::uint8_t>& pinned, std::shared_ptr<Serving> serving_in)
      : serving(std::move(serving_in)) {
    auto config = tls::ClientConfig::leaf_checked(
        [pinned](std::span<const std::uint8_t> der) { return std::equal(der.begin(), der.end(), pinned.begin(), pinned.end()); },
        {});
    auto stream = tls::Stream::connect(std::move(*io::connect_tcp(io::SocketAddr::loopback_v4(port), 2000ms)), *config,
                                       "tunnel.test");
    io = std::make_unique<ws::ClientStream>(std::move(*stream));
    const auto request = ws::client::request("tunnel.test", "/v1/tunnel/node", kKey, std::nullopt);
    EXPECT_TRUE(io->write_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}));
    EXPECT_TRUE(ws::client::finish(*io, kKey));
    link = std::make_shared<Link>(*io, [this] { io->shutdown(); });
    reader = std::thread([this] {
      ws::Reader r(*io, ws::kNodeMessageLimit, false);
      for (;;) {
        auto m = r.read_message();
        if (!m || m->kind == ws::Message::Kind::Close) break;
        if (m->kind == ws::Message::Kind::Binary) apply(link, serving, threads, std::move(m->bytes));
      }
      link->drain();
    });
  }
  ~NodeEnd() {
    link->close(1000);
    reader.join();
  }

  std::shared_ptr<Serving> serving;
  std::unique_ptr<ws::ClientStream> io;
  std::shared_ptr<Link> link;
  StreamThreads threads;
  std::thread reader;
};

TEST(TunnelLink, AcmeStreamIsAnsweredAndKindLimitsHold) {
  auto pki = tovrel::testing::TestPki::make("tunnel.test");
  auto listener = io::listen_loopback(io::SocketAddr::loopback_v4(0));
  const auto port = listener->local_addr()->port();
  std::optional<HostedEnd> hosted;
  std::thread accept([&] {
    auto socket = io::accept_from(*listener, 5000ms);
    hosted.emplace(std::move(*tls::Stream::accept(std::move(*socket), pki.server)));
    hosted->upgrade();
  });
  auto serving = std::make_shared<Serving>();
  serving->challenges = std::make_shared<acme::Challenges>();
  serving->challenges->set("tok", "tok.thumb");
  serving->stop = std::make_shared<std::atomic<bool>>(false);
  NodeEnd node(port, pki.leaf.der, serving);
  accept.join();
  ASSERT_TRUE(hosted);

  // An ACME stream: the node grants its first credit, answers the head and ends its half.
  hosted->send(1, 3, 1, "GET /.well-known/acme-challenge/tok HTTP/1.1\r\nHost: n\r\n\r\n");
  auto credit = hosted->next();
  ASSERT_TRUE(credit);
  EXPECT_EQ(std::tuple(credit->id, credit->flags), std::tuple(1u, 8));
  EXPECT_EQ(credit->payload, std::string("\x00\x03\x00\x00", 4));
  const auto read = hosted->until_end(1);
  ASSERT_TRUE(read);
  const std::string& answer = *read;
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\ntok.thumb"));

  // Four ACME streams at once; the fifth is reset at once and never recorded.
  for (std::uint32_t id : {3u, 5u, 7u, 9u}) hosted->send(id, 3, 1, "");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(hosted->next()->flags, 8);
  hosted->send(11, 3, 1, "");
  auto refused = hosted->next();
  EXPECT_EQ(std::tuple(refused->id, refused->flags), std::tuple(11u, 4));
  // Data for an id never opened is answered with a reset; the link stays up.
  hosted->send(99, 1, 0, "x");
  auto never = hosted->next();
  EXPECT_EQ(std::tuple(never->id, never->flags), std::tuple(99u, 4));
  for (std::uint32_t id : {3u, 5u, 7u, 9u}) hosted->send(id, 3, 4, "");
  // A new stream is accepted once the others are gone.
  hosted->send(13, 3, 1, "GET /.well-known/acme-challenge/other HTTP/1.1\r\n\r\n");
  auto again = hosted->next();
  EXPECT_EQ(std::tuple(again->id, again->flags), std::tuple(13u, 8));
  std::string not_found;
  for (;;) {
    auto f = hosted->next();
    ASSERT_TRUE(f);
    not_found += f->payload;
    if (f->flags & 2) break;
  }
  EXPECT_TRUE(not_found.starts_with("HTTP/1.1 404 Not Found"));

  // A stream that sends nothing holds its place for the ACME wait only, then gets the answer
  // to an empty head and the stream's end.
  hosted->send(15, 3, 1, "");
  EXPECT_EQ(hosted->next()->flags, 8);
  const auto waited_from = std::chrono::steady_clock::now();
  const auto read_unasked = hosted->until_end(15);
  ASSERT_TRUE(read_unasked);
  const std::string& unasked = *read_unasked;
  EXPECT_GE(std::chrono::steady_clock::now() - waited_from, kAcmeWait / 2) << "the node waited for a head";
  EXPECT_TRUE(unasked.starts_with("HTTP/1.1 404 Not Found")) << unasked;
  EXPECT_FALSE(node.link->closed());
}

TEST(TunnelLink, DeviceStreamWithoutUpstreamIsReset) {
  auto pki = tovrel::testing::TestPki::make("tunnel.test");
  auto listener = io::listen_loopback(io::SocketAddr::loopback_v4(0));
  const auto port = listener->local_addr()->port();
  std::optional<HostedEnd> hosted;
  std::thread accept([&] {
    auto socket = io::accept_from(*listener, 5000ms);
    hosted.emplace(std::move(*tls::Stream::accept(std::move(*socket), pki.server)));
    hosted->upgrade();
  });
  NodeEnd node(port, pki.leaf.der, std::make_shared<Serving>());
  accept.join();
  hosted->send(2, 1, 1, "hello");
  EXPECT_EQ(hosted->next()->flags, 8);
  auto reset = hosted->next();
  EXPECT_EQ(std::tuple(reset->id, reset->flags), std::tuple(2u, 4));
}

// The node's frames kept in memory, unmasked and split into tunnel frames.
class Recorder final : public ws::Writable {
 public:
  // One write may carry several WebSocket frames.
  io::IoResult<void> write_all(std::span<const std::uint8_t> d) override {
    std::lock_guard lock(mutex_);
    ++writes_;
    while (!d.empty()) {
      std::size_t len = d[1] & 0x7f, at = 2;
      if (len == 126) {
        len = (std::size_t{d[2]} << 8) | d[3];
        at = 4;
      }
      const auto mask = d.subspan(at, 4);
      EXPECT_LE(at + 4 + len, d.size());
      std::vector<std::uint8_t> p(d.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                  d.begin() + static_cast<std::ptrdiff_t>(std::min(at + 4 + len, d.size())));
      for (std::size_t i = 0; i < p.size(); ++i) p[i] ^= mask[i % 4];
      frames_.push_back(std::move(p));
      d = d.subspan(std::min(at + 4 + len, d.size()));
    }
    changed_.notify_all();
    return {};
  }
  // Waits until the credits come to `sum` (they go out on the link's own thread).
  void wait_for_credit(std::uint64_t sum) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return credited_locked() >= sum; });
  }
  // (flags, payload size) of every frame so far.
  std::vector<std::pair<int, std::size_t>> sent() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<int, std::size_t>> out;
    for (const auto& f : frames_) out.emplace_back(f[5], f.size() - 8);
    return out;
  }
  // How many writes came so far.
  std::size_t writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // The sum of the credit frames so far.
  std::uint64_t credited() const {
    std::lock_guard lock(mutex_);
    return credited_locked();
  }

 private:
  std::uint64_t credited_locked() const {
    std::uint64_t sum = 0;
    for (const auto& f : frames_) {
      if (f[5] == frame::kCredit) sum += std::uint32_t{f[8]} << 24 | std::uint32_t{f[9]} << 16 | f[10] << 8 | f[11];
    }
    return sum;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::vector<std::uint8_t>> frames_;
  std::size_t writes_ = 0;
};

// Queues `n` bytes as a message that is nothing but its payload.
bool push_bytes(StreamShared& stream, std::size_t n) {
  SecretBytes message(std::vector<std::uint8_t>(n, 'a'));
  const auto payload = message.bytes();
  return stream.push(std::move(message), payload, false);
}

// Opens device stream 1 straight in the link's table, as a stream the test drives by hand
// (no upstream and no picker: the stream thread would reset it at once).
std::shared_ptr<StreamShared> open_by_hand(const std::shared_ptr<Link>& link) {
  std::shared_ptr<StreamShared> shared;
  std::lock_guard lock(link->table_lock());
  auto opened = link->table().apply_parts(frame::Direction::FromOpener, 1, Kind::Device, frame::kOpen, {},
                                          [&](std::uint32_t id, Kind kind) {
                                            return shared = std::make_shared<StreamShared>(id, kind, link);
                                          });
  if (!std::holds_alternative<frame::Opened<std::shared_ptr<StreamShared>>>(opened)) return nullptr;
  return shared;
}

// A stream opened by hand on a link whose frames are recorded, granted its first credit.
struct GrantedStream {
  GrantedStream() {
    if (shared) shared->grant(kFirstCredit);
  }
  Recorder out;
  std::shared_ptr<Link> link = std::make_shared<Link>(out, [] {});
  std::shared_ptr<StreamShared> shared = open_by_hand(link);
};

TEST(TunnelStreamCredit, BufferReadsAndWritesFollowTheWindows) {
  GrantedStream opened;
  ASSERT_TRUE(opened.shared);
  auto& [out, link, shared] = opened;
  TunnelStream stream(shared);
  // 256 KiB are buffered for a reader that does not read; one byte more is refused.
  EXPECT_TRUE(push_bytes(*shared, kMaxBuffered));
  EXPECT_FALSE(push_bytes(*shared, 1));
  // Reading 65,535 bytes grants nothing; one more byte grants 65,536.
  std::vector<std::uint8_t> buf(65'535);
  std::size_t read = 0;
  while (read < buf.size()) read += *stream.read_some(std::span(buf).first(buf.size() - read));
  std::uint8_t one = 0;
  EXPECT_EQ(*stream.read_some({&one, 1}), 1u);
  out.wait_for_credit(kFirstCredit + 65'536u);
  ASSERT_EQ(out.sent().size(), 2u);
  EXPECT_EQ(out.sent().back(), std::pair(8, std::size_t{4}));
  EXPECT_EQ(out.credited(), kFirstCredit + 65'536u);

  // A write of 100,000 bytes sends the window of 64 KiB as four frames of 16 KiB, in one
  // write to the link; the window then runs out.
  std::vector<std::uint8_t> data(100'000, 'w');
  const auto writes_before = out.writes();
  EXPECT_EQ(*stream.write_some(data), 65'536u);
  EXPECT_EQ(out.writes(), writes_before + 1);
  const auto frames = out.sent();
  ASSERT_GE(frames.size(), 4u);
  for (auto f = frames.end() - 4; f != frames.end(); ++f) EXPECT_EQ(*f, std::pair(0, std::size_t{16'384}));
  ASSERT_TRUE(stream.set_write_timeout(50ms));
  auto stuck = stream.write_some(data);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().detail, "timed out");
  // A credit from the peer wakes a blocked writer.
  ASSERT_TRUE(stream.set_write_timeout(std::chrono::microseconds(0)));
  std::thread writer([&] { EXPECT_EQ(*stream.write_some(data), 100u); });
  std::this_thread::sleep_for(30ms);
  StreamThreads threads;
  auto credit = frame::encode(1, Kind::Device, frame::kCredit, frame::credit_payload(100));
  apply(link, std::make_shared<Serving>(), threads, std::move(credit));
  writer.join();

  // After the peer's end the rest is read, then 0; writes go on until this side ends.
  auto end = frame::encode(1, Kind::Device, frame::kEnd, {});
  apply(link, std::make_shared<Serving>(), threads, std::move(end));
  std::vector<std::uint8_t> rest(kMaxBuffered);
  std::size_t left = kMaxBuffered - 65'536;
  while (left > 0) left -= *stream.read_some(std::span(rest).first(left));
  EXPECT_EQ(*stream.read_some(rest), 0u);
  // Every byte read is credited back, and no more: the peer's window is never overdrawn.
  out.wait_for_credit(kFirstCredit + kMaxBuffered);
  EXPECT_EQ(out.credited(), kFirstCredit + kMaxBuffered);
  stream.finish();
  EXPECT_EQ(out.sent().back(), std::pair(2, std::size_t{0}));
  auto after = stream.write_some(data);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().detail, "broken pipe");
}

// The link's reading thread wakes a stream once for the frames of one socket read. A reader
// that reads slowly and in small pieces still gets every byte of many frames whole and in
// order, and the credits it sends from its own thread let the peer send them all without
// ever overrunning the window (the table would reset the stream).
TEST(TunnelStreamCredit, ASlowReaderGetsEveryByteOfManyFramesInOrderWithWakesOncePerRead) {
  GrantedStream opened;
  ASSERT_TRUE(opened.shared);
  auto& [out, link, shared] = opened;
  TunnelStream stream(shared);
  ASSERT_TRUE(stream.set_read_timeout(20s));  // a lost wake fails the read rather than hanging
  std::vector<std::uint8_t> sent(3 << 20);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 131 + i / 4099);
  std::vector<std::uint8_t> got;
  std::thread reader([&] {
    std::array<std::uint8_t, 5'000> buf{};
    for (int round = 0; got.size() < sent.size(); ++round) {
      auto n = stream.read_some(buf);
      if (!n || *n == 0) {
        ADD_FAILURE() << "after " << got.size() << " bytes: " << (n ? "the end" : n.error().detail);
        return;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      if (round % 16 == 0) std::this_thread::sleep_for(200us);
    }
  });
  StreamThreads threads;
  const auto serving = std::make_shared<Serving>();
  PendingWakes wakes;
  std::size_t at = 0;
  for (std::size_t i = 0; at < sent.size(); ++i) {
    const std::size_t n = std::min<std::size_t>(1 + (i * 7'919) % kMaxDataPayload, sent.size() - at);
    // The peer sends only within the window its credits opened; the wakes due go first, as
    // the reading thread gives them before it waits on the socket.
    if (frame::kInitialWindow + out.credited() < at + n) {
      wakes.wake();
      out.wait_for_credit(at + n - frame::kInitialWindow);
      ASSERT_GE(frame::kInitialWindow + out.credited(), at + n) << "no credit after " << at << " bytes";
    }
    apply(link, serving, threads, frame::encode(1, Kind::Device, frame::kData, std::span(sent).subspan(at, n)), &wakes);
    at += n;
    if (i % 3 == 2) wakes.wake();
  }
  wakes.wake();
  reader.join();
  EXPECT_TRUE(got == sent);
  EXPECT_LE(out.credited(), sent.size() - frame::kInitialWindow + kMaxBuffered);
}

// A read with a time-out gives "would block" when nothing came in time; a read waiting
// without one wakes for the peer's data, then for its end.
TEST(TunnelStreamCredit, AReadWaitsAtMostItsTimeOutAndWakesForDataAndTheEnd) {
  Recorder out;
  auto link = std::make_shared<Link>(out, [] {});
  const auto shared = open_by_hand(link);
  ASSERT_TRUE(shared);
  TunnelStream stream(shared);
  std::array<std::uint8_t, 8> buf{};
  ASSERT_TRUE(stream.set_read_timeout(50ms));
  auto late = stream.read_some(buf);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, io::IoKind::would_block);

  ASSERT_TRUE(stream.set_read_timeout(std::chrono::microseconds(0)));
  std::thread reader([&] {
    auto got = stream.read_some(buf);
    EXPECT_TRUE(got && *got == 3) << (got ? "" : got.error().detail);
    auto end = stream.read_some(buf);
    EXPECT_TRUE(end && *end == 0) << (end ? "" : end.error().detail);
  });
  StreamThreads threads;
  const auto data = codec::as_bytes(std::string_view("abc"));
  apply(link, std::make_shared<Serving>(), threads, frame::encode(1, Kind::Device, frame::kData, data));
  apply(link, std::make_shared<Serving>(), threads, frame::encode(1, Kind::Device, frame::kEnd, {}));
  reader.join();
}

// The client over TLS on loopback against a stand-in of the hosted end, pinned to its
// test certificate: the handshake, then a tunnel frame in a binary message.
// A writer whose first write waits until the test lets it go, noting which thread made
// each write.
class HeldWriter final : public ws::Writable {
 public:
  io::IoResult<void> write_all(std::span<const std::uint8_t> d) override {
    {
      std::unique_lock lock(mutex_);
      writers_.push_back(std::this_thread::get_id());
      if (writers_.size() == 1) {
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
      }
    }
    return recorded.write_all(d);
  }
  void wait_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !writers_.empty(); });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::thread::id> writers() {
    std::lock_guard lock(mutex_);
    return writers_;
  }
  Recorder recorded;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread::id> writers_;
  bool released_ = false;
};

// A credit earned while another stream's frame is being written neither waits for that
// write nor for a thread to be woken: the writer's holder sends it before its own send
// returns, and credits that piled up meanwhile go out together.
TEST(TunnelStreamCredit, CreditsEarnedWhileTheWriterIsBusyGoOutWithTheHoldersWrite) {
  HeldWriter out;
  auto link = std::make_shared<Link>(out, [] {});
  const std::vector<std::uint8_t> payload(3, 'a');
  std::vector<std::pair<int, std::size_t>> sent_when_done;
  std::thread::id holder_id;
  std::thread holder([&] {
    holder_id = std::this_thread::get_id();
    EXPECT_TRUE(link->send(2, Kind::Device, frame::kData, payload));
    sent_when_done = out.recorded.sent();
  });
  out.wait_held();
  auto earned = std::async(std::launch::async, [&] {
    link->send_credit(1, Kind::Device, 65'536);
    link->send_credit(3, Kind::Device, 65'536);
  });
  EXPECT_EQ(earned.wait_for(10s), std::future_status::ready) << "a credit waited for another stream's write";
  out.release();
  holder.join();
  earned.get();
  const std::vector<std::pair<int, std::size_t>> expected{{frame::kData, 3}, {frame::kCredit, 4}, {frame::kCredit, 4}};
  EXPECT_EQ(sent_when_done, expected);
  EXPECT_EQ(out.recorded.credited(), 2u * 65'536u);
  EXPECT_EQ(out.writers(), (std::vector<std::thread::id>{holder_id, holder_id}));
}

// The service's stop and its loop drain the link at the same moment; no credit goes out
// after either drain.
TEST(TunnelStreamCredit, TwoDrainsAtOnceLeaveNoCreditToSend) {
  for (int round = 0; round < 200; ++round) {
    Recorder out;
    auto link = std::make_shared<Link>(out, [] {});
    link->send_credit(1, Kind::Device, 4096);
    std::atomic<int> ready{0};
    auto drain = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      link->drain();
    };
    std::thread a(drain), b(drain);
    a.join();
    b.join();
    const auto sent = out.sent().size();
    link->send_credit(1, Kind::Device, 4096);
    EXPECT_EQ(out.sent().size(), sent);
  }
}

TEST(TunnelWsClient, UpgradesOverPinnedTlsAndReadsATunnelFrame) {
  auto pki = tovrel::testing::TestPki::make("tunnel.test");
  const std::string tunnel_frame = std::string("\0\0\0\x07\x01\x01\0\x05hello", 13);
  tovrel::testing::LoopbackServer server(
      [&](tovrel::testing::Exchange& x) {
        const auto at = x.request.find("Sec-WebSocket-Key: ");
        const auto key = x.request.substr(at + 19, x.request.find("\r\n", at) - at - 19);
        EXPECT_EQ(key, kKey);
        x.answer = fmt::format(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: {}\r\nSec-WebSocket-Protocol: tovrel-tunnel-v1\r\n\r\n",
            kAccept);
        x.answer += std::string("\x82\x0d", 2) + tunnel_frame;
      },
      pki.server);
  const auto pinned = pki.leaf.der;
  auto config = tls::ClientConfig::leaf_checked(
      [pinned](std::span<const std::uint8_t> der) { return std::equal(der.begin(), der.end(), pinned.begin(), pinned.end()); },
      {});
  ASSERT_TRUE(config);
  auto socket = io::connect_tcp(io::SocketAddr::loopback_v4(server.port()), 2000ms);
  ASSERT_TRUE(socket);
  auto stream = tls::Stream::connect(std::move(*socket), *config, "tunnel.test");
  ASSERT_TRUE(stream) << stream.error().detail;
  ws::ClientStream io(std::move(*stream));
  const auto head = ws::client::request("tunnel.test", "/v1/tunnel/node", kKey, std::nullopt);
  ASSERT_TRUE(io.write_all(tovrel::codec::as_bytes(head)));
  ASSERT_TRUE(ws::client::finish(io, kKey));
  ws::Reader reader(io, ws::kNodeMessageLimit, false);
  auto m = reader.read_message();
  ASSERT_TRUE(m);
  auto f = std::get<frame::Frame>(frame::decode(m->bytes.bytes()));
  EXPECT_EQ(f.stream, 7u);
  EXPECT_EQ(f.kind, Kind::Device);
  EXPECT_EQ(f.flags, frame::kOpen);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.payload.data()), f.payload.size()), "hello");
}

}  // namespace
}  // namespace tovrel::node::tunnel
