#include "common/codec.hpp"

#include <gtest/gtest.h>

namespace tovrel::codec {
namespace {

struct Vector {
  std::string plain, b64, b64url, b32;
};

// RFC 4648 section 10.
const std::vector<Vector> kRfc4648 = {
    {"", "", "", ""},
    {"f", "Zg==", "Zg", "my"},
    {"fo", "Zm8=", "Zm8", "mzxq"},
    {"foo", "Zm9v", "Zm9v", "mzxw6"},
    {"foob", "Zm9vYg==", "Zm9vYg", "mzxw6yq"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE", "mzxw6ytb"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy", "mzxw6ytboi"},
};

TEST(Codec, PublishedVectorsRoundTrip) {
  for (const auto& v : kRfc4648) {
    const auto bytes = as_bytes(v.plain);
    EXPECT_EQ(base64_encode(bytes), v.b64);
    EXPECT_EQ(base64url_encode(bytes), v.b64url);
    EXPECT_EQ(base32_encode(bytes), v.b32);
    EXPECT_EQ(base64_decode(v.b64), Bytes(bytes.begin(), bytes.end()));
    EXPECT_EQ(base64url_decode(v.b64url), Bytes(bytes.begin(), bytes.end()));
  }
  EXPECT_EQ(base64url_encode(Bytes{0xfb, 0xff}), "-_8");
  EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(Codec, MalformedInputIsRefused) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v!", " Zm9v"}) EXPECT_FALSE(base64_decode(bad)) << bad;
  for (const char* bad : {"Z", "Zh", "+/8"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
  for (const char* bad : {"abc", "zz", "0x"}) EXPECT_FALSE(hex_decode(bad)) << bad;
}

TEST(Codec, HexIsLowerCaseAndReadsBothCases) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xAB, 0xff}), "00abff");
  EXPECT_EQ(hex_decode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
}

}  // namespace
}  // namespace tovrel::codec
