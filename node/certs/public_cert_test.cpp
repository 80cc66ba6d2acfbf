#include "node/certs/public_cert.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/trace_capture.hpp"

namespace tovrel::node::public_cert {
namespace {

namespace fs = std::filesystem;

net::sealed_key::SealKey seal_key() {
  std::vector<std::uint8_t> master(32, 7);
  return std::move(*net::sealed_key::SealKey::derive(master, "tovrel public cert test"));
}

void write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

std::string error_of(const io::IoError& e) { return e.detail; }

TEST(PublicCertFiles, PrivateFilesAreBoundedAndNotShared) {
  tovrel::testing::TempDir dir;
  struct Case {
    const char* name;
    std::size_t size;
    mode_t mode;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {"64 KiB", 65'536, 0600, ""},
      {"one byte more", 65'537, 0600, "too long"},
      {"group-readable", 10, 0640, "not a private file"},
      {"empty", 0, 0600, ""},
  };
  for (const auto& c : cases) {
    const auto path = dir / c.name;
    write_file(path, std::string(c.size, 'k'), c.mode);
    auto got = read_private(path);
    if (c.error.empty()) {
      ASSERT_TRUE(got && *got) << c.name;
      EXPECT_EQ((*got)->size(), c.size) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(error_of(got.error()), c.error) << c.name;
    }
  }
  fs::create_symlink(dir / "64 KiB", dir / "link");
  EXPECT_EQ(error_of(read_private(dir / "link").error()), "not a private file");
  auto missing = read_private(dir / "none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  ASSERT_TRUE(write_private(dir / "written.bin", codec::as_bytes("abc")));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "written.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PublicCertFiles, PemChainSkipsOtherBlocks) {
  auto pki = tovrel::testing::TestPki::make("abcdefgh23.nodes.example");
  const std::string text = pki.leaf.pem() + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + pki.ca.pem();
  auto chain = pem_certificates(text);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[0], pki.leaf.der);
  EXPECT_EQ((*chain)[1], pki.ca.der);
  EXPECT_EQ(error_of(pem_certificates("-----BEGIN CERTIFICATE-----\nAAAA").error()), "an open PEM block");
  EXPECT_EQ(error_of(pem_certificates("-----BEGIN CERTIFICATE-----\nAA*A\n-----END CERTIFICATE-----").error()),
            "a PEM block is not base64");
  EXPECT_TRUE(pem_certificates("no blocks")->empty());
}

TEST(PublicCertFiles, PublicNamesOfNodes) {
  const std::string label64(64, 'a');
  const std::string long_rest(201, 'a');
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"abcdefgh23.nodes.example", true},     {"abcdefgh2.nodes.example", false},
      {"abcdefgh234.nodes.example", false},   {"abcdefgh20.nodes.example", false},
      {"abcdefgh29.nodes.example", false},    {"abcdefgh23.", false},
      {"abcdefgh23." + long_rest, false},     {"abcdefgh23." + label64 + ".x", false},
      {"abcdefgh23.-nodes.example", false},   {"abcdefgh23.nodes..example", false},
      {"abcdefgh23.Nodes.example", false},    {"abcdefgh23.nodes.example.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_public_name(c.name), c.valid) << c.name;
}

TEST(PublicCertStore, StoresSealedAndLoadsBack) {
  // A changed label would make every stored certificate fail to open after an update.
  EXPECT_EQ(kSealLabel, "tovrel public cert v1");
  tovrel::testing::TempDir node;
  auto key = seal_key();
  auto pki = tovrel::testing::TestPki::make("abcdefgh23.nodes.example");
  const std::string chain = pki.leaf.pem() + pki.ca.pem();
  auto key_der = pki.leaf_key.pkcs8_der();
  ASSERT_TRUE(key_der);
  // Nothing stored yet; the earlier layout's files go anyway.
  fs::create_directories(node / "connect");
  write_file(node / "connect" / "public-chain.pem", "old", 0600);
  auto none = load_public(node.path(), key);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(node / "connect" / "public-chain.pem"));

  ASSERT_TRUE(store_public(node.path(), chain, key_der->bytes(), key));
  const auto sealed = node / "connect" / "public-cert.sealed";
  struct stat st {};
  ASSERT_EQ(::stat(sealed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key is sealed, not written in the clear.
  std::ifstream in(sealed, std::ios::binary);
  std::string on_disk((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(on_disk.find("BEGIN CERTIFICATE"), std::string::npos);
  auto loaded = load_public(node.path(), key);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->chain, (std::vector<std::vector<std::uint8_t>>{pki.leaf.der, pki.ca.der}));
  EXPECT_TRUE(std::equal(key_der->bytes().begin(), key_der->bytes().end(), (*loaded)->key_der.bytes().begin(),
                         (*loaded)->key_der.bytes().end()));
  // Another node's key does not open it.
  std::vector<std::uint8_t> other(32, 9);
  auto wrong = net::sealed_key::SealKey::derive(other, "tovrel public cert test");
  EXPECT_FALSE(load_public(node.path(), *wrong));
}

TEST(PublicCertStore, AStoredCertificateThatDoesNotOpenIsLoggedWithoutItsBytes) {
  tovrel::testing::TempDir node;
  auto key = seal_key();
  auto pki = tovrel::testing::TestPki::make("abcdefgh23.nodes.example");
  auto key_der = pki.leaf_key.pkcs8_der();
  ASSERT_TRUE(key_der);
  ASSERT_TRUE(store_public(node.path(), pki.leaf.pem(), key_der->bytes(), key));
  const auto sealed = node / "connect" / "public-cert.sealed";
  std::string bytes;
  {
    std::ifstream in(sealed, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
  ASSERT_TRUE(write_private(sealed, codec::as_bytes(bytes)));

  const tovrel::testing::TraceCapture log("tovrel::node::public_cert");
  auto loaded = load_public(node.path(), key);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(error_of(loaded.error()), "the sealed key does not open with this node key");
  const auto lines = log.with_message("the sealed public certificate does not open");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields.size(), 1u);
  EXPECT_EQ(lines[0].text("path"), sealed.string());
  EXPECT_TRUE(fs::exists(sealed));  // left as it was
}

TEST(PublicCertStore, RefusesBadInputBeforeWriting) {
  tovrel::testing::TempDir node;
  auto key = seal_key();
  auto pki = tovrel::testing::TestPki::make("abcdefgh23.nodes.example");
  auto other_key = pki.ca_key.pkcs8_der();
  EXPECT_FALSE(store_public(node.path(), pki.leaf.pem(), other_key->bytes(), key));
  EXPECT_EQ(error_of(store_public(node.path(), "no chain", other_key->bytes(), key).error()), "an empty chain");
  EXPECT_FALSE(fs::exists(node / "connect" / "public-cert.sealed"));
  // Plaintexts that are sealed right but do not hold a certificate and a key.
  auto seal_plain = [&](std::string plain) {
    auto sealed = net::sealed_key::seal_with(key, codec::as_bytes(kSealLabel), codec::as_bytes(plain));
    fs::create_directories(node / "connect");
    ASSERT_TRUE(write_private(node / "connect" / "public-cert.sealed", *sealed));
  };
  const std::string pem = pki.leaf.pem();
  const std::string len = {0, 0, static_cast<char>(pem.size() >> 8), static_cast<char>(pem.size() & 0xff)};
  for (const auto& plain : {std::string("\0\0\1\0abc", 7), len + pem, std::string("ab")}) {
    seal_plain(plain);
    auto r = load_public(node.path(), key);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_of(r.error()), "not a public certificate");
  }
}

}  // namespace
}  // namespace tovrel::node::public_cert
