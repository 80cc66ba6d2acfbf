/*
 * Tests the head grammar at three levels: the head text alone, the two encoded headers, and a real
 * signature made with a generated device key. The first tests build texts from shared constants
 * and feed them to SyncHead::parse, while the later ones encode a well-formed text and go through
 * SignedHead::from_headers. The refusal tests are tables whose rows hold an input and whether it
 * must be accepted, with accepted rows at the limits beside refused ones just past them.
 */
#include "relay/sync_routes/head_grammar.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "relay/device/keys.hpp"

namespace tovrel_relay::sync_head {
namespace {

using tovrel::codec::as_bytes;
using tovrel::codec::base64url_encode;

const std::string kVault = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::string kSnap(64, 'a');
// Decodes to 32 zero bytes, which is why the first test can compare the previous hash with Hash{}.
const std::string kZero(64, '0');

// Adds no line feed after the third line, since the grammar refuses one.
std::string head_text(std::string line2, std::string line3) {
  return std::string(kMagic) + "\n" + line2 + "\n" + line3;
}

std::string good_text() { return head_text(kVault + " 3 " + kSnap + " 1024", kZero + " t_abcdefghij/12 1700000000"); }

TEST(SyncHeadGrammar, ReadsEveryFieldOfAWellFormedHead) {
  const std::string text = good_text();
  auto head = SyncHead::parse(as_bytes(text));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->vault_id, kVault);
  EXPECT_EQ(head->version, 3u);
  // Encoding the parsed hash again and comparing it with the input text checks both hex
  // directions.
  EXPECT_EQ(hex(head->snapshot_sha256), kSnap);
  EXPECT_EQ(head->size, 1024u);
  EXPECT_EQ(head->previous_sha256, Hash{});
  EXPECT_EQ(head->team_id.str(), "t_abcdefghij");
  EXPECT_EQ(head->device_id, 12u);
  EXPECT_EQ(head->head_time, 1700000000u);
}

TEST(SyncHeadGrammar, RefusesEveryTextOutsideTheGrammar) {
  const std::string line3 = kZero + " t_abcdefghij/12 5";
  // Varies only the version and size, so that a refused row fails for the number it names.
  const auto line2 = [](std::string version, std::string size) { return kVault + " " + version + " " + kSnap + " " + size; };
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  // Rows fail at different steps. The carriage return stays attached to the size as "1\r" and
  // fails as a non-digit, two spaces in a row give five fields instead of four, and the second
  // slash leaves "12/3" as the device number. The two version rows sit on either side of the
  // 64-bit limit.
  const Case cases[] = {
      {"a trailing line feed", good_text() + "\n", false},
      {"a carriage return before the line feed", head_text(line2("3", "1") + "\r", line3), false},
      {"another first line", "tovrel-relay-sync-head-v2\n" + line2("3", "1") + "\n" + line3, false},
      {"version 0", head_text(line2("0", "1"), line3), false},
      {"size 0", head_text(line2("3", "0"), line3), false},
      {"a leading zero", head_text(line2("007", "1"), line3), false},
      {"a sign", head_text(line2("+5", "1"), line3), false},
      {"a version past 64 bits", head_text(line2("18446744073709551616", "1"), line3), false},
      {"the largest version", head_text(line2("18446744073709551615", "1"), line3), true},
      {"a size of exactly 64 MiB", head_text(line2("3", "67108864"), line3), true},
      {"a size past 64 MiB", head_text(line2("3", "67108865"), line3), false},
      {"two spaces in a row", head_text(kVault + "  3 " + kSnap + " 1", line3), false},
      {"upper-case vault id", head_text("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0 3 " + kSnap + " 1", line3), false},
      {"upper-case hash", head_text(kVault + " 3 " + std::string(64, 'A') + " 1", line3), false},
      {"a short hash", head_text(kVault + " 3 " + std::string(62, 'a') + " 1", line3), false},
      {"device 0", head_text(line2("3", "1"), kZero + " t_abcdefghij/0 5"), false},
      {"no slash", head_text(line2("3", "1"), kZero + " t_abcdefghij12 5"), false},
      {"a second slash", head_text(line2("3", "1"), kZero + " t_abcdefghij/12/3 5"), false},
      {"a bad team id", head_text(line2("3", "1"), kZero + " t_ABCDEFGHIJ/12 5"), false},
      {"head time 0", head_text(line2("3", "1"), kZero + " t_abcdefghij/12 0"), true},
      {"head time 00", head_text(line2("3", "1"), kZero + " t_abcdefghij/12 00"), false},
      {"a head time of 13 characters", head_text(line2("3", "1"), kZero + " t_abcdefghij/12 1234567890123"), false},
      {"a byte past ASCII", head_text(line2("3", "1"), kZero + " t_abcdefghij/12 5\xc3\xa9"), false},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a failure, and the label tells which row failed.
    EXPECT_EQ(SyncHead::parse(as_bytes(c.text)).has_value(), c.accepted) << c.what;
  }
}

TEST(SyncHeadGrammar, DecodesTheHeadersWithinTheirSizes) {
  const std::string text = good_text();
  const std::string head = base64url_encode(as_bytes(text));
  // 72 bytes are a multiple of three, so they encode to 96 characters with no remainder, exactly
  // the cap. The bytes are no real signature, which is enough because from_headers checks only
  // encoding and size.
  const std::string sig = base64url_encode(std::vector<std::uint8_t>(72, 7));
  ASSERT_EQ(sig.size(), kMaxSignatureText);
  struct Case {
    const char* what;
    std::string head;
    std::string signature;
    bool accepted;
  };
  // "AA" holds one byte and four zero spare bits; "AB" holds the same byte with a spare bit set,
  // so a lenient decoder would give one signature two spellings. The 385-byte text and the 73-byte
  // signature encode to 514 and 98 characters, so the character caps already refuse them.
  const Case cases[] = {
      {"a plain head with a signature of 96 characters", head, sig, true},
      {"a one-byte signature", head, "AA", true},
      {"a head of 513 characters", std::string(kMaxHeadText + 1, 'A'), sig, false},
      {"a head text of 385 bytes", base64url_encode(std::vector<std::uint8_t>(kMaxHeadBytes + 1, 'a')), sig, false},
      {"a signature of 97 characters", head, sig + "A", false},
      {"a signature of 73 bytes", head, base64url_encode(std::vector<std::uint8_t>(73, 7)), false},
      {"an empty signature", head, "", false},
      {"a padded head", head + "=", sig, false},
      {"non-zero spare bits", head, "AB", false},
      {"a standard-alphabet signature", head, "ab+c", false},
      {"a signature with a slash", head, "ab/c", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SignedHead::from_headers(c.head, c.signature).has_value(), c.accepted) << c.what;
  }
}

TEST(SyncHeadGrammar, VerifiesTheDeviceSignatureOverTheTextAndHashesIt) {
  auto key = device::DeviceKey::generate();
  auto other = device::DeviceKey::generate();
  // Stops the test here if either key is missing, because both are dereferenced below.
  ASSERT_TRUE(key && other);
  const std::string text = good_text();
  auto signature = key->sign(as_bytes(text));
  ASSERT_TRUE(signature);
  auto signed_head = SignedHead::from_headers(base64url_encode(as_bytes(text)), base64url_encode(*signature));
  ASSERT_TRUE(signed_head);
  EXPECT_TRUE(signed_head->verifies(key->public_key()));
  // The same text and signature under another key must fail, which shows that the result depends
  // on the key passed in.
  EXPECT_FALSE(signed_head->verifies(other->public_key()));
  // Dropping the last byte breaks the length that verifies requires, so it returns false before
  // the key reaches device::verify.
  auto shorter = key->public_key();
  shorter.pop_back();
  EXPECT_FALSE(signed_head->verifies(shorter));
  // The hash is taken over the decoded text, not over the base64url header value.
  EXPECT_EQ(signed_head->hash(), tovrel::crypto::sha256(as_bytes(text)));
}

}  // namespace
}  // namespace tovrel_relay::sync_head
