/*
 * Checks the question ids, the sealed envelope and the exact bytes of the labels. Envelopes are
 * opened once with the right key and label, then with one thing changed at a time, and each change
 * must make opening fail. A fixed key and nonce keep the results repeatable, while Sealed::make is
 * used where a freshly drawn nonce is wanted. The output is also compared with a direct call to
 * the crypto library.
 */
#include "questions/envelope.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "common/codec.hpp"
#include "common/crypto.hpp"

namespace tovrel::questions::envelope {
namespace {

TEST(NewQid, IsAValidFreshId) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto qid = new_qid();
    ASSERT_TRUE(qid);
    EXPECT_TRUE(valid_qid(*qid)) << *qid;
    seen.insert(*qid);
  }
  // With 128 random bits a repeat among 64 ids is practically impossible, so a smaller set means
  // the draw is broken.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(ValidQid, RefusesOtherForms) {
  // Besides wrong lengths and characters outside the alphabet, the final "B" is refused: 22
  // characters hold 132 bits, 4 more than 16 bytes need, and those 4 must be zero. Only "A", "Q",
  // "g" and "w" end that way.
  for (std::string_view bad : {"AAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAA+A",
                               "AAAAAAAAAAAAAAAAAAAA/A", "AAAAAAAAAAAAAAAAAAAAAB"}) {
    EXPECT_FALSE(valid_qid(bad)) << bad;
  }
  for (std::string_view good : {"AAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAQ", "AAAAAAAAAAAAAAAAAAAAAg",
                                "AAAAAAAAAAAAAAAAAAAAAw"}) {
    EXPECT_TRUE(valid_qid(good)) << good;
  }
}

constexpr std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> key{};
  // Gives the bytes 1, 8, 15 and so on up to 218, all different and without wrapping.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}();
constexpr Nonce kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

using codec::as_bytes;

TEST(Sealed, OpensOnlyWithItsKeyAndLabel) {
  const std::string label = card_aad("t_abcdefghij", "AAAAAAAAAAAAAAAAAAAAAA", key_id_of(kKey), "member", 1000);
  const auto sealed = Sealed::make(kKey, label, as_bytes("the card"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->key_id, key_id_of(kKey));
  // 12 bytes make 16 base64url characters without padding.
  EXPECT_EQ(sealed->nonce.size(), 16u);
  const auto opened = sealed->open(kKey, label);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), "the card");

  // Each part of the label binds: expiry, audience, purpose, device.
  const std::string kid = key_id_of(kKey);
  // The first three labels differ from the sealed one in a single part: expiry, audience or team.
  // The last two keep the ids but name another purpose.
  for (const std::string& other : {card_aad("t_abcdefghij", "AAAAAAAAAAAAAAAAAAAAAA", kid, "member", 1001),
                                   card_aad("t_abcdefghij", "AAAAAAAAAAAAAAAAAAAAAA", kid, "owner", 1000),
                                   card_aad("t_abcdefghik", "AAAAAAAAAAAAAAAAAAAAAA", kid, "member", 1000),
                                   answer_aad("t_abcdefghij", "AAAAAAAAAAAAAAAAAAAAAA", kid, 1000),
                                   settle_aad("t_abcdefghij", "AAAAAAAAAAAAAAAAAAAAAA", kid)}) {
    EXPECT_FALSE(sealed->open(kKey, other));
  }

  // Another key, even one that claims the same id, opens nothing.
  std::array<std::uint8_t, 32> other_key = kKey;
  // One flipped bit gives another key id, so this attempt already ends at the id comparison.
  other_key[0] ^= 1;
  EXPECT_FALSE(sealed->open(other_key, label));
  Sealed claimed = Sealed::with_nonce(other_key, kNonce, label, as_bytes("the card"));
  // With the id overwritten the comparison passes, so here it is the tag that must refuse the
  // wrong key.
  claimed.key_id = kid;
  EXPECT_FALSE(claimed.open(kKey, label));
}

TEST(Sealed, BrokenFieldsOpenNothing) {
  const std::string label = settle_aad("t_abcdefghij", "AAAAAAAAAAAAAAAAAAAAAA", key_id_of(kKey));
  const Sealed good = Sealed::with_nonce(kKey, kNonce, label, as_bytes("settled"));
  // The unchanged envelope has to open first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(good.open(kKey, label));
  struct Case {
    const char* name;
    void (*change)(Sealed&);
  };
  // The nonces of 11 and 13 bytes are valid base64url, so only the size check can stop them.
  // Cutting the ciphertext to 20 characters leaves 15 bytes, one less than a tag.
  const Case cases[] = {
      {"key id changed", [](Sealed& s) { s.key_id[0] = s.key_id[0] == 'a' ? 'b' : 'a'; }},
      {"key id upper case", [](Sealed& s) { for (char& c : s.key_id) c = static_cast<char>(std::toupper(c)); }},
      {"nonce of 11 bytes", [](Sealed& s) { s.nonce = codec::base64url_encode(std::vector<std::uint8_t>(11, 1)); }},
      {"nonce of 13 bytes", [](Sealed& s) { s.nonce = codec::base64url_encode(std::vector<std::uint8_t>(13, 1)); }},
      {"nonce padded", [](Sealed& s) { s.nonce += "=="; }},
      {"ciphertext not base64url", [](Sealed& s) { s.ciphertext[3] = '+'; }},
      {"ciphertext truncated to a short tag", [](Sealed& s) { s.ciphertext.resize(20); }},
      {"ciphertext empty", [](Sealed& s) { s.ciphertext.clear(); }},
      {"one byte altered", [](Sealed& s) { s.ciphertext[0] = s.ciphertext[0] == 'A' ? 'B' : 'A'; }},
  };
  for (const auto& c : cases) {
    Sealed broken = good;
    c.change(broken);
    EXPECT_FALSE(broken.open(kKey, label)) << c.name;
  }
}

TEST(Sealed, CiphertextLengthFollowsThePlaintext) {
  const std::string label = "x";
  // The 16-byte tag alone makes 22 characters. One byte more makes 17 bytes and 23 characters, and
  // 8192 + 16 = 8208 bytes make 8208 / 3 * 4 = 10944.
  EXPECT_EQ(Sealed::with_nonce(kKey, kNonce, label, {}).ciphertext.size(), 22u);
  const auto empty = Sealed::with_nonce(kKey, kNonce, label, {}).open(kKey, label);
  // An empty plaintext must come back as a present but empty value, since none means failure.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(Sealed::with_nonce(kKey, kNonce, label, as_bytes("a")).ciphertext.size(), 23u);
  const std::vector<std::uint8_t> page(8192, 'p');
  EXPECT_EQ(Sealed::with_nonce(kKey, kNonce, label, page).ciphertext.size(), 10944u);
}

TEST(Sealed, MatchesTheStandardAead) {
  // The owner's other devices open these with any RFC 8439 implementation.
  const std::string label = answer_aad("t_abcdefghij", "AAAAAAAAAAAAAAAAAAAAAA", key_id_of(kKey), 7);
  const Sealed sealed = Sealed::with_nonce(kKey, kNonce, label, as_bytes("answer"));
  // Goes past the envelope code, so the comparison shows that sealing adds nothing of its own to
  // the library's output and that the label is passed as the additional data.
  auto expected = crypto::aead_seal(kKey, kNonce, crypto::view(label), as_bytes("answer"));
  ASSERT_TRUE(expected);
  EXPECT_EQ(sealed.ciphertext, codec::base64url_encode(*expected));
  EXPECT_EQ(sealed.nonce, codec::base64url_encode(kNonce));
  const auto digest = crypto::sha256(kKey);
  EXPECT_EQ(key_id_of(kKey), codec::hex_encode(std::span(digest).first(8)));
}

TEST(Labels, JoinTheirPartsWithSingleNuls) {
  using namespace std::string_literals;
  // The last digit stands in its own literal because "\00" would be read as one octal escape, a
  // single NUL. The s suffix keeps the text from ending at the first NUL.
  EXPECT_EQ(card_aad("T", "Q", "K", "member", 0), "tovrel-question-v1\0card\0T\0Q\0K\0member\0"s "0");
  // This is 2^64 - 1, the largest device id, which must appear in full and without a sign.
  EXPECT_EQ(answer_aad("T", "Q", "K", 18446744073709551615u),
            "tovrel-question-v1\0answer\0T\0Q\0K\0"s "18446744073709551615");
  EXPECT_EQ(settle_aad("T", "Q", "K"), "tovrel-question-v1\0settle\0T\0Q\0K"s);
}

}  // namespace
}  // namespace tovrel::questions::envelope
