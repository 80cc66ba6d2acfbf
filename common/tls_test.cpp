#include "common/tls.hpp"

#include <atomic>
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
