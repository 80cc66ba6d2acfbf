/*
 * Exercises the field checks at their limits and compares the error sentences, since callers pass
 * those on. The later tests cover the exact key set of a bridge line and the reduction of website
 * texts to hosts.
 */
#include "native/autofill_checks.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "native/base64.hpp"

namespace tovrel::desktop::passkey_socket {
namespace {

// Bytes of 0xfb encode to "+/v7" repeated, which uses both characters that differ between base64
// and its URL form.
std::string b64(std::size_t n) { return native::base64::encode(std::vector<std::uint8_t>(n, 0xfb)); }

TEST(AutoFillChecks, ByteFieldsKeepTheirBoundsAndNameTheField) {
  EXPECT_TRUE(bytes_in(b64(1023), 1, 1023, "credential ID"));
  auto long_id = bytes_in(b64(1024), 1, 1023, "credential ID");
  ASSERT_FALSE(long_id);
  EXPECT_EQ(long_id.error(), (Error{"bad_request", "The credential ID is not valid."}));
  // Three bytes need no padding, so "-_v7" can fail here for its alphabet alone.
  EXPECT_FALSE(bytes_in(codec::base64url_encode(std::vector<std::uint8_t>(3, 0xfb)), 1, 1023, "credential ID"));
  EXPECT_FALSE(bytes_in("AQ", 1, 1023, "credential ID"));  // no padding
  for (const std::size_t n : {31u, 33u}) EXPECT_EQ(hash_in(b64(n)).error().message, "The client data hash is not valid.");
  EXPECT_TRUE(hash_in(b64(32)));
  // The same 40 bytes pass as a raw input and fail as a hashed one, which must have 32.
  EXPECT_TRUE(prf_in({b64(40), std::nullopt, false}));
  EXPECT_FALSE(prf_in({b64(40), std::nullopt, true}));
  EXPECT_EQ(large_blob_in({true, ""}).error().message, "The large blob request needs read or write.");
  EXPECT_EQ(large_blob_in({false, std::nullopt}).error().message, "The large blob request needs read or write.");
  // Present but empty text is a valid write of zero bytes, unlike an absent one.
  auto empty_write = large_blob_in({false, ""});
  ASSERT_TRUE(empty_write);
  EXPECT_TRUE(empty_write->write->empty());
  // Each ID is well formed here, so it is the count of 257 that gets refused.
  EXPECT_EQ(ids_in(std::vector<std::string>(257, b64(16))).error().message, "A credential ID is not valid.");
  EXPECT_FALSE(ids_in({b64(16), "*"}));
  EXPECT_TRUE(ids_in({})->empty());
}

TEST(AutoFillChecks, ExactShapeOfABridgeLine) {
  // The keys must be listed in sorted order, because exact sorts the object's keys and compares
  // position by position.
  const std::vector<std::string_view> keys = {"rid", "type", "v"};
  EXPECT_TRUE(exact(*json::parse_strict(R"({"v":1,"type":"cancel","rid":"x"})"), keys));
  EXPECT_FALSE(exact(*json::parse_strict(R"({"v":2,"type":"cancel","rid":"x"})"), keys));
  EXPECT_FALSE(exact(*json::parse_strict(R"({"v":"1","type":"cancel","rid":"x"})"), keys));
  EXPECT_FALSE(exact(*json::parse_strict(R"({"v":1.0,"type":"cancel","rid":"x"})"), keys));
  EXPECT_FALSE(exact(*json::parse_strict(R"({"v":1,"type":"cancel","rid":"x","more":0})"), keys));
  EXPECT_FALSE(exact(*json::parse_strict("{}"), keys));
}

TEST(AutoFillChecks, LoginHostsAreTheWebsitesOwnHosts) {
  // Both texts reduce to the same host, so it is listed once.
  EXPECT_EQ(login_hosts({"EXAMPLE.com/login", "https://example.com"}), std::vector<std::string>{"example.com"});
  EXPECT_EQ(login_hosts({"example.com:8443"}), std::vector<std::string>{"example.com:8443"});
  EXPECT_EQ(login_hosts({"http://example.com:80"}), std::vector<std::string>{"example.com:80"});
  // A public suffix on its own is no website, so it yields no host.
  EXPECT_TRUE(login_hosts({"co.uk"}).empty());
}

}  // namespace
}  // namespace tovrel::desktop::passkey_socket
