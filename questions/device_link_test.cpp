/*
 * Checks the linked names from both ends and the field arithmetic beneath them. Names are built
 * from freshly generated keys and split again, and damaged names must come back as plain text.
 * Point decompression is compared with keys from the crypto library and with that library's own
 * validity check, while mul_mod is held to values worked out by hand.
 */
#include "questions/device_link.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"

namespace tovrel::questions::device_link {
namespace {

std::vector<std::uint8_t> new_public_key() {
  auto key = crypto::P256Key::generate();
  EXPECT_TRUE(key);
  return key->public_key();
}

// Repeats the compression independently of linked_name: the parity of Y gives prefix 2 or 3, then
// X follows from bytes 1 to 32.
std::vector<std::uint8_t> compressed_of(const std::vector<std::uint8_t>& point) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(2 + (point.back() & 1))};
  out.insert(out.end(), point.begin() + 1, point.begin() + 33);
  return out;
}

TEST(CutName, TrimsDropsControlsAndNeverSplitsACharacter) {
  struct Case {
    std::string name;
    std::string input;
    std::size_t limit;
    std::string expected;
  };
  // In the first case 17 letters and a space fill the 18 bytes and the space is then trimmed. In
  // the second the two-byte character would make 19 bytes, so the cut comes before it and the "z"
  // is not taken either.
  const std::vector<Case> cases = {
      {"cut at 18 bytes, end trimmed", "  abcdefghijklmnopq rstuvwxyz  ", 18, "abcdefghijklmnopq"},
      {"a two-byte character past the limit ends the cut", "abcdefghijklmnopq\u00e9z", 18, "abcdefghijklmnopq"},
      {"tab between words is dropped", "Ann\tPhone", 18, "AnnPhone"},
      {"only spaces and controls", " \t\x01 \x7f ", 18, "iPhone"},
      {"watch fallback", "\n", 17, "Apple Watch"},
  };
  for (const auto& tc : cases) {
    // The limit selects the fallback, so a case with limit 17 is a watch case.
    const std::string_view fallback = tc.limit == kWatchNameBytes ? kWatchFallback : kPhoneFallback;
    EXPECT_EQ(cut_name(tc.input, tc.limit, fallback), tc.expected) << tc.name;
  }
}

TEST(LinkedName, RoundTripsTheKeyInBothForms) {
  // Y is odd for about half of all keys, so eight rounds very likely cover both compressed
  // prefixes.
  for (int i = 0; i < 8; ++i) {
    const auto key = new_public_key();
    const std::string long_name(40, 'n');
    const auto phone = link_device_name(long_name, key);
    const auto watch = watch_link_device_name("Ann's Watch", key);
    ASSERT_TRUE(phone && watch);
    EXPECT_LE(phone->size(), 64u);
    EXPECT_EQ(phone->size(), 18u + 2 + 44);
    EXPECT_LE(watch->size(), 64u);

    const SplitName p = split_linked_device_name(*phone);
    EXPECT_EQ(p.name, std::string(18, 'n'));
    EXPECT_FALSE(p.watch);
    EXPECT_EQ(p.key, key);

    const SplitName w = split_linked_device_name(*watch);
    EXPECT_EQ(w.name, "Ann's Watch");
    EXPECT_TRUE(w.watch);
    EXPECT_EQ(w.key, key);
    EXPECT_EQ(shown_link_name(*watch), "Ann's Watch");
  }
}

TEST(LinkedName, RefusesKeysNotInUncompressedForm) {
  const auto key = new_public_key();
  const std::vector<std::uint8_t> short_key(key.begin(), key.end() - 1);
  std::vector<std::uint8_t> prefix_two = key;
  prefix_two[0] = 2;
  // The first key fails only by its length of 64 bytes, the second only by its prefix; the
  // compressed one fails by both.
  for (const auto& bad : {short_key, prefix_two, compressed_of(key)}) {
    EXPECT_FALSE(link_device_name("Phone", bad));
    EXPECT_FALSE(watch_link_device_name("Watch", bad));
  }
}

TEST(SplitLinkedName, PlainAndDamagedNames) {
  const auto key = new_public_key();
  // Drops "x ~", the one-letter name and the mark, which leaves the bare key text.
  const std::string key_text = link_device_name("x", key)->substr(3);
  ASSERT_EQ(key_text.size(), 44u);
  struct Case {
    std::string name;
    std::string input;
    std::string shown;
    bool has_key;
  };
  // The 45-character case fits neither form: too long for a phone, and without the "W" of a watch.
  // With only spaces before the mark the display part is empty, so the whole text is shown
  // trimmed. In the last case 44 letters "A" decode to 33 zero bytes, and prefix 0 is refused by
  // decompress_point.
  const std::vector<Case> cases = {
      {"plain name", "  Ann's iPhone  ", "Ann's iPhone", false},
      {"earlier mark kept in the name", "a ~b ~" + key_text, "a ~b", true},
      {"43 characters after the mark", "Phone ~" + key_text.substr(1), "Phone ~" + key_text.substr(1), false},
      {"45 characters without W", "Phone ~A" + key_text, "Phone ~A" + key_text, false},
      {"nothing before the mark", "   ~" + key_text, "~" + key_text, false},
      {"mark followed by a non-point", "Phone ~A" + std::string(43, 'A'), "Phone ~A" + std::string(43, 'A'), false},
  };
  for (const auto& tc : cases) {
    const SplitName split = split_linked_device_name(tc.input);
    EXPECT_EQ(split.name, tc.shown) << tc.name;
    EXPECT_EQ(split.key.has_value(), tc.has_key) << tc.name;
  }
}

TEST(WatchLabel, AddsTheLabelUnlessTheNameHasIt) {
  EXPECT_EQ(watch_label("My APPLE watch"), "My APPLE watch");
  // "watch" alone is not enough to leave the label out; the name must contain "apple watch".
  EXPECT_EQ(watch_label("Ann's watch"), "Ann's watch (Apple Watch)");
}

TEST(DecompressPoint, AgreesWithTheCurve) {
  for (int i = 0; i < 8; ++i) {
    const auto key = new_public_key();
    EXPECT_EQ(decompress_point(compressed_of(key)), key);
  }
  // Small X values: every point found is on the curve, and some X values have none.
  int refused = 0;
  for (std::uint8_t x = 0; x < 24; ++x) {
    std::vector<std::uint8_t> compressed(33, 0);
    compressed[0] = 2;
    // X is big-endian, so the last byte alone makes X equal to x.
    compressed[32] = x;
    const auto point = decompress_point(compressed);
    if (!point) {
      ++refused;
      continue;
    }
    EXPECT_TRUE(crypto::p256_public_key_valid(*point)) << int(x);
    // Prefix 2 asks for the even root, and byte 64 is the low byte of Y.
    EXPECT_EQ((*point)[64] & 1, 0) << int(x);
  }
  // About half of all X values have no point, so 24 tries without a refusal would suggest that the
  // root is not being checked.
  EXPECT_GT(refused, 0);

  const auto p = codec::hex_decode("02ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
  EXPECT_FALSE(decompress_point(*p));  // X equal to the prime
  std::vector<std::uint8_t> prefix_four = compressed_of(new_public_key());
  // The length stays right, so only the prefix check can refuse this one.
  prefix_four[0] = 4;
  EXPECT_FALSE(decompress_point(prefix_four));
}

TEST(MulMod, ReducesBelowThePrime) {
  // p - 1 stands for -1, and its product with itself is close to the largest that two reduced
  // inputs can give.
  const Field p_minus_1{0xFFFFFFFFFFFFFFFEull, 0x00000000FFFFFFFFull, 0, 0xFFFFFFFF00000001ull};
  // (p - 1)^2 = 1 modulo p.
  EXPECT_EQ(mul_mod(p_minus_1, p_minus_1), (Field{1, 0, 0, 0}));
  EXPECT_EQ(mul_mod(Field{3, 0, 0, 0}, Field{5, 0, 0, 0}), (Field{15, 0, 0, 0}));
  // 2^128 * 2^128 = 2^256 = 2^224 - 2^192 - 2^96 + 1 modulo p.
  EXPECT_EQ(mul_mod(Field{0, 0, 1, 0}, Field{0, 0, 1, 0}),
            (Field{1, 0xFFFFFFFF00000000ull, 0xFFFFFFFFFFFFFFFFull, 0x00000000FFFFFFFEull}));
}

}  // namespace
}  // namespace tovrel::questions::device_link
