/*
 * Pins down the head text, the signed head, the device key, the safety words and the code formats,
 * mostly by changing one detail of a good value and expecting a refusal. The head tests start from
 * `sample`, and the refused texts are made from its text with `replaced`. Keys are generated
 * afresh in each test that needs one, so no expected signature is written down.
 */
#include "sync/relay_crypto/head.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"

namespace tovrel::sync::relay_crypto {
namespace {

HeadFields sample() {
  return HeadFields{"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
                    7,
                    std::string(64, 'a'),
                    4096,
                    std::string(kNoPreviousHead),
                    "t_abcde23456",
                    3,
                    1700000000};
}

// Changes the first occurrence only. A `from` that is absent fails the expectation, and `replace`
// then throws on the out-of-range position, so a row cannot pass with an unchanged text.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(HeadText, ReadsBackOnlyItsOneCanonicalText) {
  const std::string good = sample().text();
  EXPECT_EQ(good,
            "tovrel-relay-sync-head-v1\n0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 7 " + std::string(64, 'a') +
                " 4096\n" + std::string(kNoPreviousHead) + " t_abcde23456/3 1700000000");
  EXPECT_EQ(HeadFields::parse(good), sample());

  // Each row departs from the good text in one place. The numeric rows sit just outside the range:
  // 67108865 is one past the largest size, 1000000000000 is the time limit itself, which is
  // excluded, and 18446744073709551616 is 2 to the 64th.
  const struct {
    const char* what;
    std::string text;
  } refused[] = {
      {"trailing line feed", good + "\n"},
      {"carriage return", replaced(good, "\n", "\r\n")},
      {"leading zero", replaced(good, " 7 ", " 07 ")},
      {"upper-case hex", replaced(good, "aaaa", "Aaaa")},
      {"doubled blank", replaced(good, " 4096", "  4096")},
      {"fourth line", good + "\nmore"},
      {"version zero", replaced(good, " 7 ", " 0 ")},
      {"size zero", replaced(good, " 4096\n", " 0\n")},
      {"device zero", replaced(good, "/3 ", "/0 ")},
      {"size past 64 MiB", replaced(good, " 4096\n", " 67108865\n")},
      {"signed_at of 13 digits", replaced(good, " 1700000000", " 1000000000000")},
      {"version of 21 digits", replaced(good, " 7 ", " 100000000000000000000 ")},
      {"version past 64 bits", replaced(good, " 7 ", " 18446744073709551616 ")},
      {"no slash", replaced(good, "/3", " 3")},
  };
  for (const auto& c : refused) EXPECT_FALSE(HeadFields::parse(c.text)) << c.what;

  // The extreme values that must still read back: the largest size and version, and the smallest
  // and largest signing time.
  auto edge = sample();
  edge.size = kMaxCopyBytes;
  edge.signed_at = 0;
  edge.version = 18446744073709551615ULL;
  EXPECT_EQ(HeadFields::parse(edge.text()), edge);
  edge.signed_at = 999'999'999'999;
  EXPECT_EQ(HeadFields::parse(edge.text()), edge);
}

TEST(SignedHead, TravelsAsTwoHeaderValuesAndVerifiesOnlyAgainstItsSigner) {
  auto key = DeviceKey::generate();
  ASSERT_TRUE(key);
  auto head = SignedHead::sign(sample(), *key);
  ASSERT_TRUE(head);
  auto back = SignedHead::from_wire(head->head_b64(), head->signature_b64());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fields, sample());
  EXPECT_EQ(back->hash(), sha256_hex(codec::as_bytes(sample().text())));
  EXPECT_TRUE(back->verifies(key->public_key()));
  auto other = DeviceKey::generate();
  // The signature must fail for a key that did not make it, even though the head is well formed.
  EXPECT_FALSE(back->verifies(other->public_key()));

  // The hash names the text, so another signature over the same fields names the same head.
  auto again = SignedHead::sign(sample(), *key);
  EXPECT_EQ(again->hash(), head->hash());

  // 97 characters fit no signature: 72 bytes take 96, and unpadded base64 never has a length of
  // one more than a multiple of four.
  EXPECT_FALSE(SignedHead::from_wire(head->head_b64(), std::string(97, 'A')));
  EXPECT_FALSE(SignedHead::from_wire(head->head_b64(), ""));
  EXPECT_FALSE(SignedHead::from_wire(head->head_b64() + "=", head->signature_b64()));

  // The upper-case team id fails the field check before the key is used, hence Damaged and not the
  // key's Storage error.
  auto invalid = sample();
  invalid.team_id = "t_ABCDE23456";
  EXPECT_EQ(SignedHead::sign(invalid, *key).error(), SyncError(SyncErrorKind::Damaged));
}

TEST(DeviceKey, ComesBackFromItsDocumentAndRefusesGarbageAsAStorageFailure) {
  auto key = DeviceKey::generate();
  ASSERT_TRUE(key);
  // `from_pkcs8` takes over the buffer it is given, so the test hands it a clone and can still use
  // the first key.
  auto again = DeviceKey::from_pkcs8(key->pkcs8().clone());
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::ranges::equal(again->public_key(), key->public_key()));
  EXPECT_EQ(again->public_key().size(), 65u);
  EXPECT_EQ(DeviceKey::from_pkcs8(SecretBytes(std::string_view("not a key"))).error(),
            SyncError::vault(vault::VaultErrorKind::Storage));
}

TEST(SafetyWords, AreSixWordsComparedWithoutRegardToBlanksOrCase) {
  auto key = DeviceKey::generate();
  const std::string code = "tovrel_lnk_t_abcde23456_" + std::string(64, '0');
  const auto words = safety_words("t_abcde23456", codec::as_bytes(code), key->public_key());
  // Five blanks separate six words.
  EXPECT_EQ(std::count(words.begin(), words.end(), ' '), 5);
  std::string shouted;
  // Each blank becomes a tab and a space and each letter its upper case; the comparison must
  // ignore both changes.
  for (char c : words) shouted += c == ' ' ? std::string("\t ") : std::string(1, static_cast<char>(std::toupper(c)));
  EXPECT_TRUE(same_words(words, shouted));
  // Equal texts are still refused unless they hold six words: here one word, then seven.
  EXPECT_FALSE(same_words("acid", "acid"));
  EXPECT_FALSE(same_words(words + " zebra", words + " zebra"));
  // One changed character in the team id must change the words.
  EXPECT_NE(words, safety_words("t_abcde23457", codec::as_bytes(code), key->public_key()));
}

TEST(CodeFormats, NameTheirTeamOnlyInTheExactForm) {
  const std::string hex(64, 'f');
  EXPECT_EQ(link_code_team("tovrel_lnk_t_abcde23456_" + hex), "t_abcde23456");
  // One fault per code: an upper-case letter in the team id, then 63 hex digits, then 65.
  EXPECT_FALSE(link_code_team("tovrel_lnk_t_Abcde23456_" + hex));
  EXPECT_FALSE(link_code_team("tovrel_lnk_t_abcde23456_" + hex.substr(1)));
  EXPECT_FALSE(link_code_team("tovrel_lnk_t_abcde23456_" + hex + "f"));
  EXPECT_TRUE(valid_team_code("tovrel_tcd_" + hex));
  EXPECT_FALSE(valid_team_code("tovrel_tcd_" + std::string(64, 'F')));
  EXPECT_EQ(parse_decimal("0", true, 12), 0u);
  EXPECT_FALSE(parse_decimal("0", false, 12));
  // A sign is no digit, and four digits exceed a limit of three even though the number itself is
  // small.
  EXPECT_FALSE(parse_decimal("+1", true, 12));
  EXPECT_FALSE(parse_decimal("1234", true, 3));
}

}  // namespace
}  // namespace tovrel::sync::relay_crypto
