/*
 * Checks the key id against a fixed value, then signature checks in two ways: with a test key that
 * signs in process, and with the release script signing an archive through openssl. The last test
 * runs the whole path from key file to parsed manifest, so a change to the signed text on one side
 * alone makes it fail.
 */
#include "app/update/signing.hpp"

#include <gtest/gtest.h>

#include "app/update/manifest.hpp"
#include "app/update/test_update_trees.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop::update::signing {
namespace {

TEST(Signing, KeyIdIsTheOneTheBuildWritesIntoInfoJson) {
  PublicKey key{};
  // Just the last byte is set, so the hex text that gets hashed is 63 zeros and a 1.
  key.back() = 1;
  // cmake/TovrelUpdate.cmake: SHA-256 of the 64 hex digits, first ten, upper case.
  EXPECT_EQ(key_id(key), "C386D8E8D0");
}

TEST(Signing, OnlyTheSignedDigestUnderTheRightKeyVerifies) {
  update::testing::TestKey key, other;
  const std::string sha(64, 'a');
  const std::string signature = key.sign(sha);
  EXPECT_TRUE(verify_archive(key.public_key(), sha, signature));
  EXPECT_FALSE(verify_archive(other.public_key(), sha, signature));
  EXPECT_FALSE(verify_archive(key.public_key(), std::string(64, 'b'), signature));
  EXPECT_FALSE(verify_archive(key.public_key(), sha, "not base64"));
  // Dropping four base64 characters drops three bytes: 61 of 64 are left, so the length check
  // refuses it before Ed25519 runs.
  EXPECT_FALSE(verify_archive(key.public_key(), sha, signature.substr(4)));
}

// The release script signs what the updater verifies, with the stock openssl tool.
TEST(Signing, TheReleaseScriptMakesAManifestThatVerifies) {
  tovrel::testing::TempDir dir;
  using tovrel::testing::run_process;
  ASSERT_EQ(run_process("/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", (dir / "key.pem").string()})
                .exit_status, 0);
  update::testing::make_tree(dir / "build", {});
  update::testing::make_archive(dir / "build", dir / "Tovrel-1.4.0.tar.gz");
  const auto made = run_process("/bin/sh", {TOVREL_MANIFEST_SCRIPT, (dir / "Tovrel-1.4.0.tar.gz").string(), "1.4.0",
                                            std::string(update::testing::kTestCommit), std::string(build::architecture()),
                                            "12", (dir / "key.pem").string()});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  auto m = manifest::Manifest::parse(made.out, "12");
  ASSERT_TRUE(m) << m.error().sentence() << made.out;
  EXPECT_EQ(m->sha256, update::testing::sha256_hex_of(dir / "Tovrel-1.4.0.tar.gz"));

  // The DER form of an Ed25519 public key ends with the 32 raw key bytes; tail keeps those, and od
  // and tr turn them into plain hex.
  const auto der = run_process("/bin/sh", {"-c", "openssl pkey -in \"$1\" -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'",
                                           "sh", (dir / "key.pem").string()});
  const auto bytes = codec::hex_decode(der.out);
  ASSERT_TRUE(bytes && bytes->size() == 32) << der.out << der.err;
  PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  EXPECT_TRUE(verify_archive(key, m->sha256, m->signature));
}

}  // namespace
}  // namespace tovrel::desktop::update::signing
