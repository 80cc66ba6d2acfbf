/*
 * Checks the text forms of the hosted account against inputs whose results can be worked out by
 * hand. Values that hold random bytes are checked by their shape, or by feeding them back through
 * the matching parser. Refused inputs are small changes to accepted ones, so a failure points to
 * the rule that gave way. The recovery key and the safety words are also compared with the relay's
 * own functions and word list, because both sides must derive the same values.
 */
#include "connect/words.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/pin.hpp"
#include "relay/device/safety_words.hpp"

namespace tovrel::connect::words {
namespace {

// One list word for each of the 16 code bytes. The last, "zebra", stands for byte 255, which the
// parse test reads back as bytes()[15].
constexpr std::string_view kSixteen =
    "acid acorn actor adult agent alarm album alert alpha amber angle apple april arena armor zebra";

// A well-formed code of 11 + 14 + 1 + 64 + 1 + 32 = 123 characters. The id starts at 11, the
// separators stand at 25 and 90 and the fingerprint starts at 91, the offsets AccountCode reads
// from.
std::string code_text(std::string_view prefix, char fill = 'a') {
  return std::string(prefix) + "acc_abcdefghij_" + std::string(64, fill) + "_" + std::string(32, '0');
}

TEST(WordsIds, ValidIdTakesOnlyTheExactShape) {
  struct Case {
    std::string_view id;
    bool valid;
  } cases[] = {
      {"acc_abcdefgh27", true},   {"ACC_abcdefgh27", false}, {"acc_abcdefgH27", false}, {"acc_abcdefgh20", false},
      {"acc_abcdefgh21", false},  {"acc_abcdefgh28", false}, {"acc_abcdefgh29", false}, {"acc_abcdefgh2", false},
      {"acc_abcdefgh277", false}, {"dev_abcdefgh27", false},
  };
  // The refused ids break one rule each: upper case, the digits 0, 1, 8 and 9 outside the
  // alphabet, nine or eleven characters after the prefix, or another prefix.
  for (const auto& c : cases) EXPECT_EQ(valid_id(c.id, "acc_"), c.valid) << c.id;
  auto id = new_account_id();
  ASSERT_TRUE(id);
  EXPECT_TRUE(valid_id(*id, "acc_"));
  auto store = new_store_id();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->size(), 12u);
  EXPECT_TRUE(store->starts_with("t_"));
}

TEST(WordsIds, AnAccountIdIsFoundInPastedText) {
  EXPECT_EQ(find_account_id("Account id: acc_abcdefgh27."), "acc_abcdefgh27");
  EXPECT_EQ(find_account_id("see (acc_abcdefgh27)"), std::nullopt);  // a leading bracket is not cut
  EXPECT_EQ(find_account_id("nothing, here; acc_abc"), std::nullopt);
}

TEST(WordsRecovery, ParseTakesSixteenListWordsOrTheHexForm) {
  // The first three words with their spaces take 17 characters, so substr(17) goes on at "adult"
  // and the parser still sees 16 words, now with mixed case, a tab and a newline.
  auto code = RecoveryCode::parse(std::string("  ACID acorn\tActor  ") + std::string(kSixteen.substr(17)) + " \n");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->words().view(), kSixteen);
  EXPECT_EQ(code->bytes()[15], 255);
  auto again = RecoveryCode::parse(code->words().view());
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::equal(again->bytes().begin(), again->bytes().end(), code->bytes().begin()));

  const std::string hex = "tovrel_rec_" + std::string(30, '0') + "ff";
  auto from_hex = RecoveryCode::parse(hex);
  ASSERT_TRUE(from_hex);
  EXPECT_EQ(from_hex->bytes()[15], 255);
  const std::string fifteen(kSixteen.substr(0, kSixteen.rfind(' ')));
  // In turn: 15 words, 17 words, 16 words with one off the list, upper-case hex digits, and 33
  // digits instead of 32.
  for (std::string refused : {fifteen, std::string(kSixteen) + " acid", fifteen + " unicorn",
                              "tovrel_rec_" + std::string(30, '0') + "FF", hex + "0"})
    EXPECT_FALSE(RecoveryCode::parse(refused)) << refused;
  // The tokens of a typed code are lower-cased first, so the reader takes the upper-case hex form.
  EXPECT_EQ(read_recovery("tovrel_rec_" + std::string(30, '0') + "FF"), RecoveryReading(RecoveryText{hex}));
}

TEST(WordsRecovery, ReadRecoveryDropsLabelsNumbersAndAccountIds) {
  std::string block = "Recovery code: acc_abcdefgh27\n";
  std::size_t n = 1;
  for (std::size_t at = 0; at < kSixteen.size();) {
    auto end = kSixteen.find(' ', at);
    if (end == std::string_view::npos) end = kSixteen.size();
    // Odd lines are numbered as "1. acid" and even ones as "2) acorn", with Windows line ends, so
    // both numbering styles must vanish before the words are counted.
    block += std::to_string(n) + (n % 2 ? ". " : ") ") + std::string(kSixteen.substr(at, end - at)) + "\r\n";
    at = end + 1;
    ++n;
  }
  EXPECT_EQ(read_recovery(block), RecoveryReading(RecoveryText{std::string(kSixteen)}));
  struct Case {
    std::string text;
    RecoveryReading reading;
  } cases[] = {
      {"  \n ", RecoveryEmpty{}},
      {std::string(kSixteen.substr(0, kSixteen.rfind(' '))), RecoveryWrongCount{15}},
      {"acid acorn unicorn actor", RecoveryUnknownWord{"unicorn", 3}},
      // A one-word label keeps its line whole.
      {"Code: " + std::string(kSixteen), RecoveryUnknownWord{"code", 1}},
      {"tovrel_rec_12", RecoveryUnknownWord{"tovrel_rec_12", 1}},
  };
  // An unknown word is reported ahead of a wrong count: the third case has only four tokens, yet
  // "unicorn" at position 3 is the answer. An incomplete hex form is treated as one unknown word.
  for (const auto& c : cases) EXPECT_EQ(read_recovery(c.text), c.reading) << c.text;
}

TEST(WordsRecovery, TheKeyIsTheRelaysKeyOfTheSameCode) {
  auto code = RecoveryCode::generate();
  ASSERT_TRUE(code);
  auto key = code->key();
  ASSERT_TRUE(key);
  auto relays = tovrel_relay::device::RecoveryKey::from_code(code->bytes());
  ASSERT_TRUE(relays);
  EXPECT_EQ(key->public_key_b64(), relays->public_key_b64());
}

TEST(WordsCodes, LinkAndShareCodesHaveOneExactLayout) {
  const codec::Bytes root(65, 4), device(65, 5);
  auto link = LinkCode::generate("acc_abcdefgh27", root, device);
  ASSERT_TRUE(link);
  ASSERT_EQ(link->size(), kCodeTextBytes);
  auto parsed = LinkCode::parse(std::string(" ") + std::string(link->view()) + "\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->account_id(), "acc_abcdefgh27");
  EXPECT_EQ(parsed->fingerprint(), link_fingerprint(root, device));
  EXPECT_FALSE(ShareCode::parse(link->view()));
  EXPECT_EQ(LinkCode::generate("acc_ABCDEFGH27", root, device).error(), ConnectError(ConnectErrorKind::InvalidValue));

  auto share = ShareCode::parse(code_text("tovrel_shr_"));
  ASSERT_TRUE(share);
  EXPECT_EQ(share->account_id(), "acc_abcdefghij");

  std::string upper = code_text("tovrel_alk_");
  upper[40] = 'A';
  std::string moved = code_text("tovrel_alk_");
  // The swap moves the separator from 25 to 26 without changing the length, so only the check of
  // its position can refuse this text. The 'A' at 40 above falls among the 64 lower-case hex
  // digits.
  std::swap(moved[25], moved[26]);
  for (const std::string& refused : {upper, code_text("tovrel_alk_") + "0", moved})
    EXPECT_FALSE(LinkCode::parse(refused)) << refused;
}

TEST(WordsDigests, FingerprintsAndHashesHaveTheirForms) {
  const codec::Bytes key(65, 4);
  const std::string print = key_fingerprint(key);
  // Six bytes make 12 hex digits, and two spaces bring the text to 14.
  EXPECT_EQ(print.size(), 14u);
  EXPECT_EQ(print, key_fingerprint(key));
  EXPECT_EQ(print[4], ' ');
  EXPECT_EQ(print.substr(0, 4), codec::hex_encode(crypto::sha256(key)).substr(0, 4));
  // A 32-byte digest takes 43 base64url characters without padding.
  EXPECT_EQ(link_hash("x").size(), 43u);
  EXPECT_NE(link_hash("x"), share_link_hash("x"));
  EXPECT_NE(link_fingerprint(key, key), share_fingerprint(key, key));
}

TEST(WordsSafety, EveryInputAndTheirOrderChangeTheWords) {
  const codec::Bytes k1(65, 4), k2(65, 5);
  const std::string base = safety_words("acc_abcdefgh27", "code", k1, k2);
  EXPECT_TRUE(tovrel_relay::device::same_safety(base, base));  // six words, as the relay counts them
  for (const auto& other : {safety_words("acc_abcdefgh26", "code", k1, k2), safety_words("acc_abcdefgh27", "codf", k1, k2),
                            safety_words("acc_abcdefgh27", "code", k2, k1)})
    EXPECT_NE(other, base);
  // The words are the first six digest bytes on the one list every screen and the relay use.
  std::string input = "tovrel-connect safety v1";
  // The input is rebuilt by hand as label, id, code, key1 and key2 with a NUL between neighbours.
  // A change to the label, the order or the separators would make devices on different builds show
  // different words.
  for (std::string_view part : {std::string_view("acc_abcdefgh27"), std::string_view("code")}) {
    input.push_back('\0');
    input += part;
  }
  input.push_back('\0');
  input.append(k1.begin(), k1.end());
  input.push_back('\0');
  input.append(k2.begin(), k2.end());
  const auto digest = crypto::sha256(codec::as_bytes(input));
  std::string expected;
  for (int i = 0; i < 6; ++i) expected += (i ? " " : "") + std::string(tovrel::net::pin::kPinWords[digest[i]]);
  EXPECT_EQ(base, expected);

  const codec::Bytes a = {'a'}, b = {'b'};
  // Both sides carry the same keys here, so only the place of the account ids can change the
  // words.
  EXPECT_NE(share_safety_words("c", {a, k1, k2}, {b, k1, k2}), share_safety_words("c", {b, k1, k2}, {a, k1, k2}));
}

}  // namespace
}  // namespace tovrel::connect::words
