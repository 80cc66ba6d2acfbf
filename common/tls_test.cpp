#include "common/tls.hpp"

#include <sys/ioctl.h>

#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/codec.hpp"
#include "tests/support/loopback_server.hpp"

namespace tovrel::tls {
namespace {

using namespace std::chrono_literals;

struct Pair {
  io::Socket client, server;
};

Pair connected() {
  auto listener = io::listen_loopback(io::SocketAddr::loopback_v4(0)).value();
  auto port = listener.local_addr()->port();
  auto client = io::connect_tcp(io::SocketAddr::loopback_v4(port), 2000ms).value();
  auto server = io::accept_from(listener, 2000ms).value();
  return {std::move(client), std::move(server)};
}

TEST(Tls, BytesReadAheadReachTheServerSessionFirst) {
  auto pki = testing::TestPki::make("api.example.com");
  auto [client, server] = connected();
  std::vector<x509::Bytes> roots{pki.ca.der};
  auto config = ClientConfig::verified(roots, false).value();
  std::thread client_side([&, c = std::move(client)]() mutable {
    auto s = Stream::connect(std::move(c), config, "api.example.com");
    ASSERT_TRUE(s.has_value()) << s.error().detail;
    EXPECT_EQ(s->alpn(), "");
    ASSERT_TRUE(s->write_all(codec::as_bytes("ping")));
  });
  // Take the first bytes of the ClientHello off the socket, as a proxy that read them with
  // the CONNECT head would, and hand them to the session.
  std::vector<std::uint8_t> ahead(5);
  (void)server.set_read_timeout(5s);
  ASSERT_EQ(server.read_some(ahead).value(), 5u);
  auto session = Stream::accept(std::move(server), pki.server, ahead);
  ASSERT_TRUE(session.has_value()) << session.error().detail;
  EXPECT_EQ(session->server_name(), "api.example.com");
  std::vector<std::uint8_t> buf(16);
  auto n = session->read_some(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), "ping");
  client_side.join();
}

TEST(Tls, WrongNameAndUnknownRootAreRefused) {
  auto pki = testing::TestPki::make("api.example.com");
  std::vector<x509::Bytes> roots{pki.ca.der};
  auto trusting = ClientConfig::verified(roots, false).value();
  auto strangers = ClientConfig::verified({}, false).value();
  for (auto [config, name] : {std::pair{&trusting, "other.example.com"}, std::pair{&strangers, "api.example.com"}}) {
    auto [client, server] = connected();
    std::thread server_side([&, s = std::move(server)]() mutable { (void)Stream::accept(std::move(s), pki.server); });
    auto result = Stream::connect(std::move(client), *config, name);
    server_side.join();
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_TRUE(result.error().from_tls);
    EXPECT_FALSE(result.error().pin_mismatch);
  }
}

TEST(Tls, SharedStreamWritesWhileAReaderWaits) {
  auto pki = testing::TestPki::make("localhost");
  auto [client, server] = connected();
  std::vector<x509::Bytes> roots{pki.ca.der};
  auto config = ClientConfig::verified(roots, false).value();
  std::optional<Stream> client_stream;
  std::thread client_side([&, c = std::move(client)]() mutable { client_stream.emplace(Stream::connect(std::move(c), config, "localhost").value()); });
  auto session = Stream::accept(std::move(server), pki.server).value();
  client_side.join();
  SharedStream shared(std::move(session));
  (void)shared.socket().set_read_timeout(5s);
  std::string got;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(64);
    auto n = shared.read_some(buf);  // waits for the peer without holding the session
    if (n) got.assign(reinterpret_cast<char*>(buf.data()), *n);
  });
  ASSERT_TRUE(shared.write_all(codec::as_bytes("from the writer")));
  std::vector<std::uint8_t> buf(64);
  auto n = client_stream->read_some(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), "from the writer");
  ASSERT_TRUE(client_stream->write_all(codec::as_bytes("answer")));
  reader.join();
  EXPECT_EQ(got, "answer");
}

// The certificates a configuration's store holds.
int roots_held(const ClientConfig& config) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(config.native())));
}

TEST(Tls, SystemRootsReadAtTheFirstConnectionAreThoseReadAtOnce) {
  auto pki = testing::TestPki::make("localhost");
  std::vector<x509::Bytes> roots{pki.ca.der};
  auto at_once = ClientConfig::verified(roots).value();
  auto later = ClientConfig::verified_on_first_use(roots).value();
  ASSERT_GT(roots_held(at_once), 1) << "the machine has no system roots to compare";
  EXPECT_EQ(roots_held(later), 1);  // the given root only, until a connection needs the rest

  // First connections on several threads at once: each verifies after the roots are in.
  constexpr int kClients = 6;
  std::vector<Pair> pairs;
  for (int i = 0; i < kClients; ++i) pairs.push_back(connected());
  std::atomic<int> verified{0};
  std::vector<std::thread> threads;
  for (auto& p : pairs) {
    threads.emplace_back([&, s = std::move(p.server)]() mutable { (void)Stream::accept(std::move(s), pki.server); });
    threads.emplace_back([&, c = std::move(p.client)]() mutable {
      if (Stream::connect(std::move(c), later, "localhost")) ++verified;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(verified.load(), kClients);
  EXPECT_EQ(roots_held(later), roots_held(at_once));

  // A server whose root is neither given nor a system root is refused.
  auto strangers = ClientConfig::verified_on_first_use({}).value();
  auto [client, server] = connected();
  std::thread server_side([&, s = std::move(server)]() mutable { (void)Stream::accept(std::move(s), pki.server); });
  auto refused = Stream::connect(std::move(client), strangers, "localhost");
  server_side.join();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().from_tls);
}

}  // namespace
}  // namespace tovrel::tls

namespace tovrel::tls {
namespace {

// One exchange of `client` with a server session on `config`: the client writes, the
// server answers, so the client has read past the server's tickets.
struct Exchanged {
  ResumableSession next;
  bool client_resumed = false;
  bool server_resumed = false;
};

Exchanged exchange(const ClientConfig& client, const ServerConfig& server, std::string_view name,
                   ResumableSession resume, bool tickets_after_handshake = true) {
  auto [c, s] = connected();
  Exchanged out;
  std::thread server_side([&, s = std::move(s)]() mutable {
    auto session = Stream::accept(std::move(s), server);
    if (!session) return;
    std::vector<std::uint8_t> buf(16);
    (void)session->read_some(buf);
    out.server_resumed = session->resumed();
    (void)session->write_all(codec::as_bytes("pong"));
    session->close_notify();
  });
  auto stream = Stream::connect(std::move(c), client, name, std::move(resume));
  if (stream) {
    if (tickets_after_handshake) {
      EXPECT_FALSE(stream->resumable_session()) << "no new ticket before the first read";
    }
    (void)stream->write_all(codec::as_bytes("ping"));
    std::vector<std::uint8_t> buf(16);
    (void)stream->read_some(buf);
    out.client_resumed = stream->resumed();
    out.next = stream->resumable_session();
  }
  server_side.join();
  return out;
}

TEST(Tls, ASessionResumesWithTheServerThatIssuedIt) {
  auto pki = testing::TestPki::make("api.example.com");
  std::vector<x509::Bytes> roots{pki.ca.der};
  auto config = ClientConfig::verified(roots, false).value();
  auto first = exchange(config, pki.server, "api.example.com", {});
  EXPECT_FALSE(first.client_resumed);
  ASSERT_TRUE(first.next);
  auto second = exchange(config, pki.server, "api.example.com", std::move(first.next));
  EXPECT_TRUE(second.client_resumed);
  EXPECT_TRUE(second.server_resumed);
  EXPECT_TRUE(second.next);
  // Another server does not know the ticket: a full handshake with the full checks.
  auto other = testing::TestPki::make("api.example.com");
  auto third = exchange(config, other.server, "api.example.com", std::move(second.next));
  EXPECT_FALSE(third.client_resumed);
  EXPECT_FALSE(third.server_resumed);
}

// A TLS 1.2 server that resumes without sending a new ticket takes the same one again, so
// every connection after the first resumes.
TEST(Tls, ATls12SessionResumesAgainWithItsOwnTicket) {
  auto pki = testing::TestPki::make("api.example.com");
  ASSERT_EQ(SSL_CTX_set_max_proto_version(pki.server.native(), TLS1_2_VERSION), 1);
  std::vector<x509::Bytes> roots{pki.ca.der};
  auto config = ClientConfig::verified(roots, false).value();
  auto first = exchange(config, pki.server, "api.example.com", {}, false);
  EXPECT_FALSE(first.client_resumed);
  ResumableSession next = std::move(first.next);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(next) << round;
    auto again = exchange(config, pki.server, "api.example.com", std::move(next), false);
    EXPECT_TRUE(again.client_resumed) << round;
    EXPECT_TRUE(again.server_resumed) << round;
    next = std::move(again.next);
  }
}

}  // namespace
}  // namespace tovrel::tls

namespace tovrel::tls {
namespace {

struct Sessions {
  Stream client, server;
};

Sessions sessions(const testing::TestPki& pki, Transfer client_transfer) {
  auto [c, s] = connected();
  std::vector<x509::Bytes> roots{pki.ca.der};
  auto config = ClientConfig::verified(roots, false).value();
  std::optional<Stream> client;
  std::thread client_side([&, c = std::move(c)]() mutable {
    client.emplace(Stream::connect(std::move(c), config, "localhost", {}, client_transfer).value());
  });
  auto server = Stream::accept(std::move(s), pki.server, {}, Transfer::bulk).value();
  client_side.join();
  return {std::move(*client), std::move(server)};
}

// Waits until the socket holds at least `n` received bytes.
void wait_for_bytes(const io::Socket& socket, int n) {
  for (int i = 0, queued = 0; i < 5000 && queued < n; ++i) {
    ::ioctl(socket.fd(), FIONREAD, &queued);
    if (queued < n) std::this_thread::sleep_for(1ms);
  }
}

TEST(Tls, ABulkReadTakesEveryRecordThatHasArrived) {
  auto pki = testing::TestPki::make("localhost");
  constexpr std::size_t kRecords = 3, kRecord = 16'384;
  std::string sent(kRecords * kRecord, 'x');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 23);
  for (auto transfer : {Transfer::messages, Transfer::bulk}) {
    auto [client, server] = sessions(pki, transfer);
    (void)client.socket().set_read_timeout(5s);
    ASSERT_TRUE(server.write_all(codec::as_bytes(sent)));
    wait_for_bytes(client.socket(), static_cast<int>(sent.size()));
    std::vector<std::uint8_t> buf(4 * kRecord);
    auto first = client.read_some(buf);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, transfer == Transfer::bulk ? sent.size() : kRecord);
    std::string got(reinterpret_cast<char*>(buf.data()), *first);
    while (got.size() < sent.size()) {
      auto n = client.read_some(buf);
      ASSERT_TRUE(n && *n > 0);
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, sent);
  }
}

TEST(Tls, ABulkWriteToAPeerThatLeftFails) {
  auto pki = testing::TestPki::make("localhost");
  auto [client, server] = sessions(pki, Transfer::messages);
  client.socket().shutdown_both();
  { auto gone = std::move(client); }
  std::string big(8 << 20, 'z');
  IoResult<void> result;
  for (int i = 0; i < 4 && result; ++i) result = server.write_all(codec::as_bytes(big));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().from_tls);
}

}  // namespace
}  // namespace tovrel::tls
