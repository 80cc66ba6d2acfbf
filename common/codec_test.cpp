/*
 * Checks the codecs against published vectors, malformed texts and longer generated data. Short
 * inputs go only through the one-group and tail steps, so the longer texts are there to reach the
 * two-group loops. The refusal tests pair with them: a decoder must reject a bad character, length
 * or leftover bit wherever it occurs.
 */
#include "common/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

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
  // The bits split into 62, 63 and 60 (four data bits and two zeros), so this pair shows both
  // characters in which the alphabets differ.
  EXPECT_EQ(base64url_encode(Bytes{0xfb, 0xff}), "-_8");
  EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(Codec, MalformedInputIsRefused) {
  // "Zh==" fails on its leftover bits: `h` is 33, binary 100001, and its low four bits belong to
  // no byte.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v!", " Zm9v"}) EXPECT_FALSE(base64_decode(bad)) << bad;
  for (const char* bad : {"Z", "Zh", "+/8"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
  for (const char* bad : {"abc", "zz", "0x"}) EXPECT_FALSE(hex_decode(bad)) << bad;
}

// Texts long enough for the decoders' two-group steps: a group's encoding does not depend on
// its neighbours, so a long text is the published short form of each 3-byte group in turn.
TEST(Codec, LongTextsAreTheirGroupsOneByOne) {
  Bytes bytes(64);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 73 + 0xf0);
  // Lengths 0 to 64 cover each remainder modulo 3 and both sides of the loop limits: encoding
  // first takes a two-group step at 8 bytes, decoding at 9.
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::span<const std::uint8_t> part(bytes.data(), n);
    std::string standard, url;
    // Only the last piece can be shorter than 3 bytes, so padding appears only at the end.
    for (std::size_t at = 0; at < n; at += 3) {
      standard += base64_encode(part.subspan(at, std::min<std::size_t>(3, n - at)));
      url += base64url_encode(part.subspan(at, std::min<std::size_t>(3, n - at)));
    }
    const Bytes want(part.begin(), part.end());
    EXPECT_EQ(base64_encode(part), standard) << n;
    EXPECT_EQ(base64url_encode(part), url) << n;
    EXPECT_EQ(base64_decode(standard), want) << n;
    EXPECT_EQ(base64url_decode(url), want) << n;
    EXPECT_EQ(base64url_decode_strict(url), want) << n;
  }
}

TEST(Codec, ABadCharacterAnywhereIsRefused) {
  // 40 bytes give 54 characters before padding: six two-group steps, one single group and a
  // two-character tail, so each decoding step meets the bad characters.
  const Bytes bytes(40, 0xa5);
  struct Case {
    const char* name;
    std::string good;
    std::optional<Bytes> (*decode)(std::string_view);
    std::string_view bad;
  };
  const Case cases[] = {
      {"base64", base64_encode(bytes), base64_decode, std::string_view("-_= \0\x80", 6)},
      {"base64url", base64url_encode(bytes), base64url_decode, std::string_view("+/= \0\x80", 6)},
      {"strict base64url", base64url_encode(bytes), base64url_decode_strict, std::string_view("+/= \0\x80", 6)},
  };
  for (const auto& c : cases) {
    // The unchanged text must decode first, so that a later refusal is due to the replaced
    // character.
    ASSERT_TRUE(c.decode(c.good)) << c.name;
    // The standard text's last two characters are its padding.
    const std::size_t places = c.good.back() == '=' ? c.good.size() - 2 : c.good.size();
    for (std::size_t i = 0; i < places; ++i) {
      for (const char bad : c.bad) {
        std::string text = c.good;
        text[i] = bad;
        EXPECT_FALSE(c.decode(text)) << c.name << " at " << i << " with " << static_cast<int>(bad);
      }
    }
  }
}

TEST(Codec, StrictBase64UrlHasOneFormPerByteString) {
  // "Zm9" has a valid length, but `9` is 61, binary 111101, and its low two bits are not zero.
  for (const char* bad : {"Zg==", "Zm8=", "Zm9vY", "Zm9vYmFyZm9vYmFyZ", "Zh", "Zm9", "Zm9vYmFyZm9vYmFyZh", "Zm9vYmFyZm9vYmFyZm9"}) {
    EXPECT_FALSE(base64url_decode_strict(bad)) << bad;
  }
}

TEST(Codec, HexIsLowerCaseAndReadsBothCases) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xAB, 0xff}), "00abff");
  EXPECT_EQ(hex_decode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
}

}  // namespace
}  // namespace tovrel::codec
