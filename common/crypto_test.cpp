/*
 * Pins the crypto wrapper three ways: to published vectors, to OpenSSL called directly, and to
 * itself through round trips and signature checks. The vectors fix exact output bytes, because a
 * mistake shared by sealing and opening, or by signing and verifying, would survive a round trip.
 * Where a later step needs a result's value, ASSERT_TRUE comes first, so a failed call ends that
 * test instead of dereferencing nothing. The tests share only the two hex helpers and no state, so
 * they can run in any order.
 */
#include "common/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/codec.hpp"
#include "common/p256_public_key.hpp"

namespace tovrel::crypto {
namespace {

// The decoded result is dereferenced unchecked, so pass only well-formed hex literals; the
// overload below goes the other way, from bytes to text.
Bytes hex(std::string_view h) { return *codec::hex_decode(h); }
std::string hex(ByteView b) { return codec::hex_encode(b); }

TEST(Crypto, HashesMatchPublishedVectors) {
  EXPECT_EQ(hex(sha256(view("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Splitting "abc" as "a" and "bc" must not change the digest: the part boundaries are no part of
  // the hashed data.
  Sha256 inc;
  inc.update(view("a"));
  inc.update(view("bc"));
  EXPECT_EQ(inc.finish(), sha256(view("abc")));
  // RFC 4231 test case 2.
  EXPECT_EQ(hex(hmac_sha256(view("Jefe"), view("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(hmac_sha512(view("Jefe"), view("what do ya want for nothing?"))),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
            "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
}

// Parts of every size around the hasher's gathering buffer give the digest of the whole.
TEST(Crypto, IncrementalHashEqualsTheHashOfTheWhole) {
  Bytes whole;
  Sha256 inc;
  // Runs on across the parts and wraps after 255, so each byte equals its offset in `whole` modulo
  // 256; a part that is dropped, repeated or moved would therefore show in the digest.
  std::uint8_t next = 0;
  // The first four sizes total 16 bytes, so the part of 505 ends at 521 and straddles offset 512.
  // Later parts start from such uneven offsets, and the zero sizes check that an empty update
  // changes nothing.
  for (const std::size_t size : std::initializer_list<std::size_t>{0, 1, 7, 8, 505, 511, 512, 513, 1, 1023, 4096, 3, 0, 512, 2}) {
    Bytes part(size);
    for (auto& b : part) b = next++;
    inc.update(part);
    whole.insert(whole.end(), part.begin(), part.end());
  }
  EXPECT_EQ(inc.finish(), sha256(whole));
}

TEST(Crypto, KeyDerivationsMatchPublishedVectors) {
  // RFC 5869 test case 1.
  const Bytes ikm(22, 0x0b);
  // 42 bytes are one 32-byte SHA-256 block and 10 bytes of a second, so both the chaining of
  // blocks and the cut of the last one are checked.
  auto okm = hkdf_sha256(ikm, hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex(okm->bytes()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Both ends of the length range are refused: 0, and 8161, one more than the 255 * 32 = 8160
  // bytes that HKDF can expand to.
  EXPECT_FALSE(hkdf_sha256(ikm, {}, {}, 0));
  EXPECT_FALSE(hkdf_sha256(ikm, {}, {}, 255 * 32 + 1));
  auto dk = pbkdf2_hmac_sha512(view("password"), view("salt"), 1, 64);
  ASSERT_TRUE(dk);
  EXPECT_EQ(hex(dk->bytes()),
            "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252"
            "c02d470a285a0501bad999bfe943c08f050235d7d68b1da55e63f73b60a57fce");
}

// Our PBKDF2 (the engine's too) gives OpenSSL's bytes across the cases where an implementation
// goes wrong: an empty, a block-sized and a longer-than-a-block passphrase (hashed first), no
// salt, one round, and outputs that end inside a second and a fourth block.
TEST(Crypto, Pbkdf2GivesOpenSslsBytesForEveryShapeOfInput) {
  // SHA-512 works on 128-byte blocks, so HMAC uses `block` as it stands but first hashes the
  // 300-byte `longer` down to 64 bytes.
  const std::string block(128, 'k');
  const std::string longer(300, 'p');
  struct Case {
    std::string_view passphrase, salt;
    std::uint32_t iterations;
    std::size_t length;
  };
  // With 64-byte output blocks, length 65 needs one byte of a second block, and 200 = 3 * 64 + 8
  // ends in a fourth. The strings with an embedded NUL carry explicit lengths, 9 and 5, because
  // building a view from a bare literal would stop at the NUL.
  const Case cases[] = {
      {"", "salt", 1, 64},          {"password", "", 2, 32},     {block, "NaCl", 3, 65},
      {longer, "saltsaltsaltsalt", 1000, 200}, {std::string_view("pass\0word", 9), std::string_view("sa\0lt", 5), 4096, 1},
      {"correct horse battery staple", "0123456789abcdef", 20000, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.passphrase.size() << "-byte passphrase, " << c.iterations << " rounds");
    Bytes expected(c.length);
    // The reference call must succeed, or the comparison below would be against the zero bytes
    // that `expected` starts with.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.passphrase.data(), static_cast<int>(c.passphrase.size()),
                                reinterpret_cast<const unsigned char*>(c.salt.data()), static_cast<int>(c.salt.size()),
                                static_cast<int>(c.iterations), EVP_sha512(), static_cast<int>(c.length),
                                expected.data()),
              1);
    auto derived = pbkdf2_hmac_sha512(view(c.passphrase), view(c.salt), c.iterations, c.length);
    ASSERT_TRUE(derived);
    EXPECT_EQ(hex(derived->bytes()), hex(expected));
  }
  // Zero rounds and zero output bytes are errors, not an empty or underived key.
  EXPECT_FALSE(pbkdf2_hmac_sha512(view("password"), view("salt"), 0, 64));
  EXPECT_FALSE(pbkdf2_hmac_sha512(view("password"), view("salt"), 1, 0));
}

TEST(Crypto, ChaCha20Poly1305MatchesTheRfcVectorAndRefusesTampering) {
  // RFC 8439 section 2.8.2.
  const Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = hex("070000004041424344454647");
  const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  // The result is the 114 bytes of ciphertext followed by the 16-byte tag, 130 in all; the last
  // line of the expected hex is that tag.
  auto sealed = aead_seal(key, nonce, aad, view(plain));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(hex(*sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
            "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
            "3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  auto opened = aead_open(key, nonce, aad, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), plain);

  Bytes flipped = *sealed;
  // Byte 5 lies in the ciphertext, not the tag, so this shows that the tag covers the encrypted
  // data.
  flipped[5] ^= 1;
  EXPECT_EQ(aead_open(key, nonce, aad, flipped).error().code, "decrypt_failed");
  EXPECT_FALSE(aead_open(key, nonce, hex("00"), *sealed));
  // Ten bytes cannot even hold the 16-byte tag; such input must give an error before any length is
  // reduced by the tag size.
  EXPECT_FALSE(aead_open(key, nonce, aad, ByteView(sealed->data(), 10)));
  // An empty plaintext is valid and seals to the tag alone, which still has to verify on opening.
  auto empty = aead_seal(key, nonce, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), kAeadTagSize);
  EXPECT_TRUE(aead_open(key, nonce, {}, *empty));
}

TEST(Crypto, Ed25519MatchesRfc8032) {
  // RFC 8032 section 7.1, test 1 (empty message).
  auto key = Ed25519Key::from_seed(hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(key);
  EXPECT_EQ(hex(key->public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signing uses no randomness, so the signature can be compared byte for byte.
  const auto sig = key->sign({});
  EXPECT_EQ(hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
            "d25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(key->public_key(), {}, sig));
  EXPECT_FALSE(ed25519_verify(key->public_key(), view("x"), sig));
  auto fresh = Ed25519Key::generate();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(ed25519_verify(fresh->public_key(), view("m"), fresh->sign(view("m"))));
}

TEST(Crypto, P256SignaturesVerifyAndTheRfc6979KeyMatches) {
  // RFC 6979 A.2.5: the key pair, and its deterministic signature over "sample" with SHA-256.
  auto key = P256Key::from_private_scalar(hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"));
  ASSERT_TRUE(key);
  EXPECT_EQ(hex(key->public_key()),
            "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
            "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  // This is r || s, 32 bytes each. It is only verified, so the test does not require sign_raw to
  // use the deterministic nonce of RFC 6979.
  const Bytes rfc_sig = hex(
      "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
      "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
  EXPECT_TRUE(p256_verify_raw(key->public_key(), view("sample"), rfc_sig));
  EXPECT_FALSE(p256_verify_raw(key->public_key(), view("samplE"), rfc_sig));

  // The two forms come from separate signing calls, so each is verified on its own; they are not
  // expected to hold the same r and s.
  auto raw = key->sign_raw(view("msg"));
  auto der = key->sign_der(view("msg"));
  ASSERT_TRUE(raw && der);
  EXPECT_TRUE(p256_verify_raw(key->public_key(), view("msg"), *raw));
  EXPECT_TRUE(p256_verify_der(key->public_key(), view("msg"), *der));

  auto pkcs8 = key->to_pkcs8_der();
  ASSERT_TRUE(pkcs8);
  auto again = P256Key::from_pkcs8_der(pkcs8->bytes());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), key->public_key());
  // "3000" is a well-formed but empty DER SEQUENCE, so it is refused for lacking a key rather than
  // for broken encoding.
  EXPECT_FALSE(P256Key::from_pkcs8_der(hex("3000")));
  // A P-256 private scalar lies between 1 and the group order minus 1, so zero is no key.
  EXPECT_FALSE(P256Key::from_private_scalar(Bytes(32, 0)));
}

TEST(Crypto, AParsedP256PublicKeyChecksTheSignaturesOfItsKeyOnly) {
  auto key = P256Key::generate();
  auto other = P256Key::generate();
  ASSERT_TRUE(key && other);
  // Parsed once and then used for every check in the loop, which shows that one verification
  // leaves the key fit for the next.
  auto parsed = P256PublicKey::from_point(key->public_key());
  ASSERT_TRUE(parsed);
  for (const char* message : {"first", "second"}) {
    auto mine = key->sign_der(view(message));
    auto theirs = other->sign_der(view(message));
    ASSERT_TRUE(mine && theirs);
    EXPECT_TRUE(parsed->verify_der(view(message), *mine)) << message;
    EXPECT_FALSE(parsed->verify_der(view("another"), *mine)) << message;
    // A sound signature over the right message must still fail when another key made it.
    EXPECT_FALSE(parsed->verify_der(view(message), *theirs)) << message;
  }
  const Bytes point = key->public_key();
  Bytes off = point;
  off[64] ^= 1;
  // The prefix 0x02 and x alone form a valid compressed point, so this one is refused for its
  // form: only the 65-byte uncompressed encoding is accepted.
  Bytes compressed(point.begin(), point.begin() + 33);
  compressed[0] = 0x02;
  for (const Bytes& bad : {off, Bytes(65, 0), compressed}) EXPECT_FALSE(P256PublicKey::from_point(bad));
}

TEST(Crypto, P256EcdhAgreesAndRefusesPointsOffTheCurve) {
  auto a = P256Key::generate();
  auto b = P256Key::generate();
  ASSERT_TRUE(a && b);
  auto ab = a->ecdh(b->public_key());
  auto ba = b->ecdh(a->public_key());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->size(), 32u);
  // Each side combines its own private key with the other's public key, and both must reach the
  // same x coordinate.
  EXPECT_TRUE(ab->equals(ba->bytes()));
  Bytes off = b->public_key();
  off[64] ^= 1;  // y no longer on the curve
  EXPECT_FALSE(p256_public_key_valid(off));
  // ecdh has to refuse the bad point itself; callers need not run p256_public_key_valid first.
  EXPECT_FALSE(a->ecdh(off));
  EXPECT_FALSE(a->ecdh(Bytes(65, 0)));
}

}  // namespace
}  // namespace tovrel::crypto
