#include "relay/runs/hostkeys.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"

namespace tovrel_relay::hostkeys {
namespace {

constexpr std::string_view kUid = "0123456789abcdef0123456789abcdef";

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(ItemValues, SealAndOpenWithinTheirBounds) {
  const auto key = new_key();
  ASSERT_TRUE(key);
  const auto other_key = new_key();
  struct Case {
    std::string why;
    std::string uid;
    std::size_t length;
    bool seals;
  };
  const std::vector<Case> cases = {
      {"largest value", std::string(kUid), 4096, true},
      {"one byte", std::string(kUid), 1, true},
      {"too long", std::string(kUid), 4097, false},
      {"empty", std::string(kUid), 0, false},
      {"upper-case uid", "0123456789ABCDEF0123456789abcdef", 8, false},
      {"short uid", std::string(kUid.substr(1)), 8, false},
      {"long uid", std::string(kUid) + "0", 8, false},
  };
  for (const auto& c : cases) {
    const Bytes value(c.length, 'v');
    auto sealed = seal_item(key->bytes(), c.uid, value);
    ASSERT_EQ(sealed.has_value(), c.seals) << c.why;
    EXPECT_FALSE(open_item(key->bytes(), c.uid, Bytes(40, 1))) << c.why;
    if (!sealed) continue;
    EXPECT_EQ(sealed->size(), c.length + 28);
    auto opened = open_item(key->bytes(), c.uid, *sealed);
    ASSERT_TRUE(opened) << c.why;
    EXPECT_TRUE(opened->equals(value)) << c.why;
    EXPECT_FALSE(open_item(key->bytes(), "fedcba9876543210fedcba9876543210", *sealed)) << c.why;
    EXPECT_FALSE(open_item(other_key->bytes(), c.uid, *sealed)) << c.why;
  }
  EXPECT_FALSE(open_item(key->bytes(), kUid, Bytes{0x00}));
  auto uid = new_uid();
  ASSERT_TRUE(uid);
  EXPECT_TRUE(is_uid(*uid));
}

class Releases : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = generate_run_key();
    ASSERT_TRUE(key);
    run_key = std::move(*key);
    item_key = *new_key();
    std::vector<ReleaseKey> keys;
    keys.push_back(ReleaseKey{std::string(kUid), item_key.clone()});
    plain = write_release(ids::RunId(7), keys);
  }
  runkeys::RunKey copy_key() const { return runkeys::RunKey{run_key.private_key.clone(), run_key.public_key}; }

  runkeys::RunKey run_key;
  tovrel::SecretBytes item_key;
  tovrel::SecretBytes plain;
};

TEST_F(Releases, OpenOnceForTheirOwnRunOnly) {
  auto sealed = seal_release(run_key.public_key, ids::RunId(7), plain.bytes());
  ASSERT_TRUE(sealed);
  auto opened = open_release(copy_key(), ids::RunId(7), sealed->host_key, sealed->nonce, sealed->sealed);
  ASSERT_TRUE(opened);
  auto read = read_release(*opened);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->run, ids::RunId(7));
  ASSERT_EQ(read->keys.size(), 1u);
  EXPECT_EQ(read->keys[0].uid, kUid);
  EXPECT_TRUE(read->keys[0].key.equals(item_key.bytes()));

  EXPECT_FALSE(open_release(copy_key(), ids::RunId(8), sealed->host_key, sealed->nonce, sealed->sealed));
  auto other = generate_run_key();
  EXPECT_FALSE(open_release(std::move(*other), ids::RunId(7), sealed->host_key, sealed->nonce, sealed->sealed));
  for (std::size_t part = 0; part < 3; ++part) {
    auto host_key = Bytes(sealed->host_key.begin(), sealed->host_key.end());
    auto nonce = Bytes(sealed->nonce.begin(), sealed->nonce.end());
    auto body = sealed->sealed;
    (part == 0 ? host_key : part == 1 ? nonce : body)[3] ^= 1;
    EXPECT_FALSE(open_release(copy_key(), ids::RunId(7), host_key, nonce, body)) << part;
  }
}

TEST(ReleasePlaintexts, ReadStrictly) {
  const std::string key = std::string(43, 'A');
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"run_id":1,"keys":[{"uid":"u","key":")" + key + R"("}]})", true},
      {R"({"run_id":1,"keys":[]})", true},
      {R"({"run_id":1,"keys":[],"note":""})", false},
      {R"({"run_id":1})", false},
      {R"({"run_id":1,"run_id":2,"keys":[]})", false},
      {R"({"run_id":1,"keys":[{"uid":"u","key":")" + key + R"(","x":1}]})", false},
      {R"({"run_id":1,"keys":[{"uid":"u","key":"AAAA"}]})", false},
      {R"({"run_id":-1,"keys":[]})", false},
  };
  for (const auto& [text, reads] : cases) {
    EXPECT_EQ(read_release(tovrel::SecretBytes(text)).has_value(), reads) << text;
  }
}

TEST(Values, AreCheckedBeforeTheRelayUsesThem) {
  const std::vector<std::pair<std::string, ValueCheck>> cases = {
      {"sk_live_51HxAbCdEfGhIjKlMnOpQrStUvWxYz0123456789", ValueCheck::Usable},
      {"", ValueCheck::Invalid},
      {std::string(4097, 'a'), ValueCheck::Invalid},
      {"tab\there-and-long-enough-value-0123456789", ValueCheck::Invalid},
      {"line\nbreak-and-long-enough-value-0123456789", ValueCheck::Invalid},
      {"quote\"and-long-enough-value-0123456789", ValueCheck::Invalid},
      {"back\\slash-and-long-enough-value-0123456789", ValueCheck::Invalid},
      {"high\x80" "byte-and-long-enough-value-0123456789", ValueCheck::Invalid},
      {"aaaa", ValueCheck::NoPlaceholder},
  };
  for (const auto& [value, check] : cases) EXPECT_EQ(check_value(bytes_of(value)), check) << value;
}

TEST(KeyTexts, DecodeOnlyTheirCanonicalForm) {
  const Bytes raw(32, 0xab);
  const std::string text = tovrel::codec::base64url_encode(raw);
  ASSERT_EQ(text.size(), 43u);
  EXPECT_TRUE(decode_array(text));
  EXPECT_TRUE(decode_key(text));
  std::string spare = text;
  spare.back() = 'x';  // the last character's spare bits set
  for (const auto& bad : {text + "=", std::string(47, 'A'), spare, text.substr(0, 42)}) {
    EXPECT_FALSE(decode_array(bad)) << bad;
    EXPECT_FALSE(decode_key(bad)) << bad;
  }
  EXPECT_FALSE(decode_b64(std::string(9, 'A'), 4));
  EXPECT_TRUE(decode_b64("AAAAAA", 4));
}

}  // namespace
}  // namespace tovrel_relay::hostkeys
