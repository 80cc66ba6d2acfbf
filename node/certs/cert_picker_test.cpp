#include "node/certs/cert_picker.hpp"

#include <thread>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "tests/support/loopback_server.hpp"

namespace tovrel::node::public_cert {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kName = "abcdefgh23.nodes.example";

// One handshake on loopback: the server presents what the picker chooses for `kind`; the
// result is the leaf certificate the client saw, or nothing when the handshake failed.
std::optional<std::vector<std::uint8_t>> handshake(const std::shared_ptr<const CertPicker>& picker, Kind kind,
                                                   std::string_view server_name, bool tls12_client = false) {
  auto config = CertPicker::config(picker, kind);
  if (!config) return std::nullopt;
  auto listener = io::listen_loopback(io::SocketAddr::loopback_v4(0));
  const auto addr = *listener->local_addr();
  std::thread server([&] {
    auto socket = io::accept_from(*listener, 5000ms);
    if (!socket) return;
    auto stream = tls::Stream::accept(std::move(*socket), *config);
    if (stream) stream->close_notify();
  });
  std::vector<std::uint8_t> seen;
  auto client = tls::ClientConfig::leaf_checked(
      [&](std::span<const std::uint8_t> der) {
        seen.assign(der.begin(), der.end());
        return true;
      },
      {"http/1.1"});
  if (tls12_client) {
    SSL_CTX_set_min_proto_version(client->native(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(client->native(), TLS1_2_VERSION);
  }
  auto socket = io::connect_tcp(addr, 2000ms);
  auto stream = tls::Stream::connect(std::move(*socket), *client, server_name);
  server.join();
  if (!stream) return std::nullopt;
  return seen;
}

struct Fixture {
  net::certificate::NodeCertificate node = *net::certificate::NodeCertificate::generate("Owner's Mac");
  tovrel::testing::TestPki pki = tovrel::testing::TestPki::make(std::string(kName));
  std::shared_ptr<CertPicker> picker = *CertPicker::make(node, "ABCDEFGH23.nodes.example");
};

TEST(CertPickerTest, DeviceStreamsGetTheNodeCertificateExceptForThePublicName) {
  Fixture f;
  EXPECT_EQ(f.picker->public_name(), kName);
  EXPECT_EQ(handshake(f.picker, Kind::Device, "127.0.0.1"), f.node.cert_der);
  EXPECT_EQ(handshake(f.picker, Kind::Device, "other.example"), f.node.cert_der);
  EXPECT_FALSE(handshake(f.picker, Kind::Device, kName));
  // Device streams speak TLS 1.3 alone; public ones take 1.2 too.
  EXPECT_FALSE(handshake(f.picker, Kind::Device, "other.example", true));
  EXPECT_FALSE(CertPicker::config(f.picker, Kind::Acme));
}

TEST(CertPickerTest, PublicStreamsGetThePublicCertificateOnceInstalled) {
  Fixture f;
  EXPECT_FALSE(handshake(f.picker, Kind::Public, kName));
  auto key = f.pki.leaf_key.pkcs8_der();
  const std::vector<std::vector<std::uint8_t>> chain{f.pki.leaf.der, f.pki.ca.der};
  ASSERT_TRUE(f.picker->install_public(chain, key->bytes()));
  EXPECT_EQ(handshake(f.picker, Kind::Public, kName), f.pki.leaf.der);
  EXPECT_TRUE(f.picker->pick(Kind::Public, "ABCDEFGH23.NODES.EXAMPLE."));
  EXPECT_FALSE(f.picker->pick(Kind::Public, "other.example"));
  EXPECT_FALSE(f.picker->pick(Kind::Public, std::nullopt));
  EXPECT_EQ(handshake(f.picker, Kind::Public, kName, true), f.pki.leaf.der);
  // A key that does not sign for the leaf is refused and the installed one stays.
  auto wrong = f.pki.ca_key.pkcs8_der();
  EXPECT_FALSE(f.picker->install_public(chain, wrong->bytes()));
  EXPECT_EQ(handshake(f.picker, Kind::Public, kName), f.pki.leaf.der);
}

TEST(CertPickerTest, RefusesNamesThatAreNoNodesPublicName) {
  Fixture f;
  EXPECT_EQ(CertPicker::make(f.node, "abcdefgh2.nodes.example").error().detail, "not a public name of a node");
}

}  // namespace
}  // namespace tovrel::node::public_cert
