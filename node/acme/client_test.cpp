/*
 * Tests the http-01 answer, the choice of directory and whole conversations with a CA. The issuing
 * test runs a local Pebble, whose validation requests reach a loopback server that answers from
 * the same `Challenges` object passed to `obtain_inner`. The failure tests put a loopback TLS
 * server, a closed port or a refused URL in the CA's place. They compare whole error messages, so
 * a change of wording in the client or in `AcmeError::message` has to be made here too.
 */
#include "node/acme/client.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/socket.hpp"
#include "node/acme/pebble_fixture.hpp"
#include "node/certs/public_cert.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::node::acme {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives a view and not a copy, so the text has to outlive the call that reads it, as the literals
// and `x.request` do here.
std::span<const std::uint8_t> bytes(std::string_view s) { return codec::as_bytes(s); }

TEST(AcmeHttp01, AnswersOnlyThePendingTokenOnAPlainGet) {
  Challenges challenges;
  // With nothing pending the answer is the bare 404 spelled out below: 24 bytes of status line, 19
  // for each of the two headers and 2 for the blank line make 64.
  EXPECT_EQ(http01_answer(challenges, bytes("GET /.well-known/acme-challenge/tok HTTP/1.1\r\n\r\n")).size(), 64u);
  challenges.set("tok", "tok.thumb");
  EXPECT_EQ(http01_answer(challenges, bytes("GET /.well-known/acme-challenge/tok HTTP/1.1\r\nHost: n\r\n\r\n")),
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
            "tok.thumb");
  // These vary the method, the version, the token, its alphabet, its presence and the spacing, and
  // the last head is empty. The same 404 is expected for each, so the answer does not tell one
  // reason from another.
  for (const char* head : {"HEAD /.well-known/acme-challenge/tok HTTP/1.1\r\n", "GET /.well-known/acme-challenge/tok HTTP/1.0\r\n",
                           "GET /.well-known/acme-challenge/other HTTP/1.1\r\n", "GET /.well-known/acme-challenge/t.k HTTP/1.1\r\n",
                           "GET /.well-known/acme-challenge/ HTTP/1.1\r\n", "GET  /.well-known/acme-challenge/tok HTTP/1.1\r\n",
                           ""}) {
    EXPECT_EQ(http01_answer(challenges, bytes(head)),
              "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
        << head;
  }
  challenges.clear();
  EXPECT_FALSE(challenges.answer("tok"));
}

TEST(AcmeOptionsTest, DirectoryFromTheEnvironmentOnlyWhenHttps) {
  for (const char* value : {"http://ca.example/dir", "HTTPS://ca.example/dir", "https:/"}) {
    tovrel::testing::ScopedEnv env(std::string(kDirectoryVariable), value);
    EXPECT_EQ(AcmeOptions::configured().directory, kDefaultDirectory) << value;
  }
  tovrel::testing::ScopedEnv env(std::string(kDirectoryVariable), "https://ca.example/dir");
  EXPECT_EQ(AcmeOptions::configured().directory, "https://ca.example/dir");
}

TEST(AcmeClient, PebbleIssuesACertificateForTheNodeName) {
  // Without both programs the test is skipped and not failed, so a passing run on such a machine
  // says nothing about issuing.
  if (!fs::exists("/usr/bin/pebble") || !fs::exists("/usr/bin/pebble-challtestsrv")) {
    GTEST_SKIP() << "Debian's pebble is not installed (scripts/bootstrap.sh installs it)";
  }
  tovrel::testing::TempDir dir;
  auto challenges = std::make_shared<Challenges>();
  // Plays the part of the tunnel's ACME streams. The handler holds `challenges` by reference,
  // which is why that is declared first and destroyed after the server.
  tovrel::testing::LoopbackServer validator([&](tovrel::testing::Exchange& x) { x.answer = http01_answer(*challenges, bytes(x.request)); });
  auto pki = tovrel::testing::TestPki::make("localhost");
  // Pebble is given the validator's port so that its http-01 requests arrive at the server above.
  tovrel::testing::Pebble pebble(dir.path(), validator.port(), pki);

  auto options = AcmeOptions::make(pebble.directory());
  // Pebble's directory is served under the test's own CA, so the client needs that root; a client
  // built without it is refused, as the last test shows.
  std::vector<x509::Bytes> roots{pki.ca.der};
  options.tls = std::make_shared<const http::TlsClient>(std::move(*http::TlsClient::build(roots)));
  // The default is 2 seconds, which would make the test spend most of its time between polls.
  options.poll_interval = 100ms;
  std::vector<std::uint8_t> master(32, 5);
  // The same seal key has to serve every call below: the account key and the stored certificate
  // open only under the key that sealed them.
  auto seal = net::sealed_key::SealKey::derive(master, "tovrel acme test");
  const auto node = dir / "node";
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const std::string name = "abcdefgh23.nodes.test";

  auto issued = obtain_inner(options, node, *seal, name, challenges, stop);
  ASSERT_TRUE(issued) << issued.error().message();
  // A lower bound, because an authority may validate one challenge more than once.
  EXPECT_GE(validator.connections(), 1);
  EXPECT_TRUE(covers(issued->certificates.front(), name));
  EXPECT_GT(issued->not_after, system_now());
  EXPECT_FALSE(challenges->answer("anything"));
  // The result goes into the sealed public certificate store as it is.
  ASSERT_TRUE(public_cert::store_public(node, issued->chain_pem, issued->key_der.bytes(), *seal));
  auto loaded = public_cert::load_public(node, *seal);
  // Two checks in one: the load succeeded, and it found a certificate.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->chain, issued->certificates);

  // A second conversation reuses the account key stored by the first.
  const auto thumb = AccountKey::load_or_make(node, *seal)->thumbprint();
  ASSERT_TRUE(obtain_inner(options, node, *seal, name, challenges, stop));
  // `load_or_make` would write a fresh key if the stored one were gone or did not open, so an
  // equal thumbprint shows that the second conversation kept the first one's key.
  EXPECT_EQ(AccountKey::load_or_make(node, *seal)->thumbprint(), thumb);

  // A stop raised before the conversation ends it at its first request.
  stop->store(true);
  auto stopped = obtain_inner(options, node, *seal, name, challenges, stop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "the tunnel stopped");
}

TEST(AcmeClient, DirectoryFailuresTouchNoKey) {
  tovrel::testing::TempDir dir;
  auto pki = tovrel::testing::TestPki::make("localhost");
  std::string directory_body;
  int status = 503;
  // The handler reads `status` and `directory_body` by reference, so each run sees the values set
  // just before it. They change only between runs, when no request is in progress.
  tovrel::testing::LoopbackServer ca(
      [&](tovrel::testing::Exchange& x) {
        x.answer = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                               directory_body.size(), directory_body);
      },
      pki.server);
  auto options = AcmeOptions::make(fmt::format("https://localhost:{}/dir", ca.port()));
  std::vector<x509::Bytes> roots{pki.ca.der};
  options.tls = std::make_shared<const http::TlsClient>(std::move(*http::TlsClient::build(roots)));
  std::vector<std::uint8_t> master(32, 5);
  auto seal = net::sealed_key::SealKey::derive(master, "tovrel acme test");
  auto challenges = std::make_shared<Challenges>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto run = [&] { return obtain_inner(options, dir.path(), *seal, "abcdefgh23.nodes.test", challenges, stop); };
  EXPECT_EQ(run().error().message(), "the certificate authority could not be reached (the directory answered 503)");
  status = 200;
  // `newOrder` has the CA's host name but port 1, which is enough to count as another host. The
  // doubled braces are literal braces to fmt, and `{0}` is the server's port.
  directory_body = fmt::format(
      R"({{"newNonce":"https://localhost:{0}/nonce","newAccount":"https://localhost:{0}/acct","newOrder":"https://localhost:1/order"}})",
      ca.port());
  EXPECT_EQ(run().error().message(),
            "the certificate authority gave an unexpected answer (a URL that is not on the CA's own host: "
            "https://localhost:1/order)");
  // `load_or_make` creates `connect` when it stores a new account key, so its absence shows that
  // both runs failed before that step.
  EXPECT_FALSE(fs::exists(dir / "connect"));
  const std::pair<std::string, std::string> refused[] = {
      {"http://127.0.0.1:9/dir",
       "the ACME directory http://127.0.0.1:9/dir is not an https:// URL (TOVREL_CONNECT_ACME_DIRECTORY)"},
      {"https://10.0.0.5:14000/dir",
       "the ACME directory https://10.0.0.5:14000/dir names its CA by an IP address; give it by the DNS name of the "
       "CA (TOVREL_CONNECT_ACME_DIRECTORY)"},
      {"https://[fd00::5]:14000/dir",
       "the ACME directory https://[fd00::5]:14000/dir names its CA by an IP address; give it by the DNS name of the "
       "CA (TOVREL_CONNECT_ACME_DIRECTORY)"},
  };
  // `run` holds `options` by reference, so setting the directory here is enough to change the next
  // conversation.
  for (const auto& [url, said] : refused) {
    options.directory = url;
    EXPECT_EQ(run().error().message(), said) << url;
  }
}

// A CA that this computer cannot reach or does not trust is named with the settings that
// point it at one it reaches and trusts.
TEST(AcmeClient, AnUnreachableOrUntrustedCaNamesTheSettingsThatMendIt) {
  tovrel::testing::TempDir dir;
  auto pki = tovrel::testing::TestPki::make("localhost");
  // The 503 must not show up in the untrusted case: the expected message is about the certificate,
  // so the conversation has to end in the TLS handshake.
  tovrel::testing::LoopbackServer ca([](tovrel::testing::Exchange& x) { x.answer = "HTTP/1.1 503 X\r\n\r\n"; },
                                     pki.server);
  // The first case relies on nothing listening on this port while the test runs.
  const std::uint16_t closed = tovrel::testing::free_port();
  std::vector<x509::Bytes> roots{pki.ca.der};
  const auto trusting = std::make_shared<const http::TlsClient>(std::move(*http::TlsClient::build(roots)));
  // Built without the test's root, so the server's certificate leads to no root that this client
  // knows.
  const auto system_only = std::make_shared<const http::TlsClient>(std::move(*http::TlsClient::build()));
  struct Case {
    std::uint16_t port;
    std::shared_ptr<const http::TlsClient> tls;
    std::string said;
  };
  const Case cases[] = {
      {closed, trusting,
       fmt::format("the certificate authority could not be reached (no connection to localhost:{}); "
                   "TOVREL_CONNECT_ACME_DIRECTORY names the directory of a CA that this computer reaches",
                   closed)},
      {ca.port(), system_only,
       fmt::format("the certificate authority could not be reached (localhost:{} showed a certificate that this "
                   "computer does not trust); SSL_CERT_FILE names a PEM file of the roots to trust, "
                   "TOVREL_CONNECT_ACME_DIRECTORY the directory of the CA",
                   ca.port())},
  };
  std::vector<std::uint8_t> master(32, 5);
  auto seal = net::sealed_key::SealKey::derive(master, "tovrel acme test");
  auto challenges = std::make_shared<Challenges>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  for (const auto& c : cases) {
    auto options = AcmeOptions::make(fmt::format("https://localhost:{}/dir", c.port));
    options.tls = c.tls;
    auto got = obtain_inner(options, dir.path(), *seal, "abcdefgh23.nodes.test", challenges, stop);
    // Stops the test here if a conversation succeeds, since `error()` may not be read from a
    // result that holds a value.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.said);
  }
  EXPECT_FALSE(fs::exists(dir / "connect"));
}

}  // namespace
}  // namespace tovrel::node::acme
