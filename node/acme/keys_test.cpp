/*
 * Exercises the ACME helpers without contacting a certificate authority. The account key tests run
 * `load_or_make` repeatedly over one temporary node directory, so each call meets the file, folder
 * mode or damage that the step before it left behind; their order within a test matters. Signing
 * is checked by decoding the JWS and verifying it with the public point from the key's own JWK.
 * The certificate reader is fed both a certificate from the test PKI and tiny DER built by hand,
 * where the end date can be chosen freely.
 */
#include "node/acme/keys.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/x509.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/trace_capture.hpp"

namespace tovrel::node::acme {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Equal `fill` values give equal sealing keys, so a test reopens a stored file by repeating the
// number and plays another node by changing it.
net::sealed_key::SealKey seal_key(std::uint8_t fill) {
  std::vector<std::uint8_t> master(32, fill);
  return std::move(*net::sealed_key::SealKey::derive(master, "tovrel acme test"));
}

// Reads the entry itself and not a link's target. `st` starts zeroed, so a path that cannot be
// read yields mode 0 and fails the comparisons with 0700 and 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// JWS fields use the URL alphabet without padding, while the decoder called here takes the
// standard form. Both letters are mapped back and `=` is added up to a multiple of four: 43
// characters become 44.
std::string decode(std::string_view b64url) {
  std::string s(b64url);
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4 != 0) s.push_back('=');
  auto bytes = codec::base64_decode(s);
  return {bytes->begin(), bytes->end()};
}

TEST(AcmeAccountKey, KeptSealedAndReplacedWhenItDoesNotOpen) {
  tovrel::testing::TempDir node;
  // The label is part of every stored key file: changing it silently makes a new account.
  EXPECT_EQ(kAccountSealLabel, "tovrel acme account v1");
  // The folder exists beforehand with a wider mode, set by chmod so that the umask has no say.
  // This shows that `load_or_make` tightens an existing folder to 0700, not just one it creates.
  fs::create_directories(node / "connect");
  ::chmod((node / "connect").c_str(), 0755);
  std::ofstream(node / "connect" / "acme-account.der") << "old";
  auto first = AccountKey::load_or_make(node.path(), seal_key(1));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(fs::exists(node / "connect" / "acme-account.der"));
  EXPECT_EQ(mode_of(node / "connect"), 0700u);
  EXPECT_EQ(mode_of(node / "connect" / "acme-account.sealed"), 0600u);
  const auto thumb = first->thumbprint();
  // A SHA-256 digest has 256 bits; at 6 bits a character, unpadded, that takes 43 characters.
  EXPECT_EQ(thumb.size(), 43u);
  EXPECT_EQ(AccountKey::load_or_make(node.path(), seal_key(1))->thumbprint(), thumb);
  // Under another node key the stored one does not open and a new account key replaces it.
  EXPECT_NE(AccountKey::load_or_make(node.path(), seal_key(2))->thumbprint(), thumb);
  ::chmod((node / "connect" / "acme-account.sealed").c_str(), 0644);
  // The stored key was sealed under `seal_key(2)` just above and would open, so the mode 0644 is
  // the sole cause of the refusal. Unlike a key that does not open, a file with the wrong mode is
  // left in place and not replaced.
  auto shared = AccountKey::load_or_make(node.path(), seal_key(2));
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message(), "the ACME account key file: not a private file");
  EXPECT_TRUE(fs::exists(node / "connect" / "acme-account.sealed"));
}

TEST(AcmeAccountKey, AKeyFileThatDoesNotOpenIsLoggedWithoutItsBytes) {
  tovrel::testing::TempDir node;
  const auto path = node / "connect" / "acme-account.sealed";
  ASSERT_TRUE(AccountKey::load_or_make(node.path(), seal_key(1)));
  std::string sealed;
  {
    std::ifstream in(path, std::ios::binary);
    sealed.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(sealed.size(), 40u);
  // One flipped bit, with the length unchanged, must be enough to make opening fail.
  sealed[sealed.size() / 2] = static_cast<char>(sealed[sealed.size() / 2] ^ 1);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << sealed;

  // Capture starts after the first key was made, so the counts below cover the failed opening and
  // what follows it.
  const tovrel::testing::TraceCapture log("tovrel::node::acme");
  ASSERT_TRUE(AccountKey::load_or_make(node.path(), seal_key(1)));
  const auto lines = log.with_message("the sealed ACME account key does not open");
  ASSERT_EQ(lines.size(), 1u);
  // The path is the sole field, which leaves no other field that could carry bytes of the file.
  EXPECT_EQ(lines[0].fields.size(), 1u);
  EXPECT_EQ(lines[0].text("path"), path.string());
  // The replacement opens: no second line.
  ASSERT_TRUE(AccountKey::load_or_make(node.path(), seal_key(1)));
  EXPECT_EQ(log.events().size(), 1u);
}

TEST(AcmeAccountKey, ConnectFolderThatIsALinkIsRefused) {
  tovrel::testing::TempDir node, elsewhere;
  // The link leads to a real directory, so a check that followed links would accept it.
  fs::create_directory_symlink(elsewhere.path(), node / "connect");
  auto key = AccountKey::load_or_make(node.path(), seal_key(1));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "the ACME account key file: not a directory");
}

TEST(AcmeAccountKey, SignsFlattenedJwsWithThumbprintOfTheJwk) {
  auto made = AccountKey::generate();
  ASSERT_TRUE(made);
  const AccountKey& key = made->first;
  const json jwk = key.jwk();
  // The JSON library sorts object keys, giving crv, kty, x, y. That is the order a JWK thumbprint
  // requires, so the plain dump can be hashed as it stands.
  EXPECT_EQ(jwk.dump().substr(0, 22), R"({"crv":"P-256","kty":")");
  const auto digest = crypto::sha256(crypto::view(jwk.dump()));
  EXPECT_EQ(key.thumbprint(), codec::base64url_encode(digest));
  EXPECT_EQ(key.key_authorization("tok-1"), "tok-1." + key.thumbprint());

  // Without a `kid` the header carries the whole public key, as a request for a new account needs:
  // the authority has no account to look it up by.
  auto with_jwk = json::parse(*key.sign("https://ca.example/new-acct", "n1", std::nullopt, json{{"a", 1}}));
  const std::string header = decode(with_jwk["protected"].get<std::string>());
  EXPECT_EQ(header, R"({"alg":"ES256","jwk":)" + jwk.dump() + R"(,"nonce":"n1","url":"https://ca.example/new-acct"})");
  EXPECT_EQ(decode(with_jwk["payload"].get<std::string>()), R"({"a":1})");
  // The signature is r || s over "protected.payload", checked with the public point.
  const std::string input = with_jwk["protected"].get<std::string>() + "." + with_jwk["payload"].get<std::string>();
  const std::string sig = decode(with_jwk["signature"].get<std::string>());
  const auto x = decode(jwk["x"].get<std::string>()), y = decode(jwk["y"].get<std::string>());
  // The byte 4 marks an uncompressed point; x and y of 32 bytes each follow, 65 bytes in all.
  std::vector<std::uint8_t> point{4};
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  EXPECT_TRUE(crypto::p256_verify_raw(point, crypto::view(input), codec::as_bytes(sig)));

  // A missing payload is ACME's POST-as-GET: the field is an empty string, which differs from an
  // encoded empty object. With a `kid` given, the header names the account and leaves out the
  // `jwk`.
  auto as_get = json::parse(*key.sign("https://ca.example/o/1", "n2", "https://ca.example/acct/7", std::nullopt));
  EXPECT_EQ(as_get["payload"], "");
  EXPECT_EQ(decode(as_get["protected"].get<std::string>()),
            R"({"alg":"ES256","kid":"https://ca.example/acct/7","nonce":"n2","url":"https://ca.example/o/1"})");
  EXPECT_EQ(as_get.dump().substr(0, 14), R"({"payload":"",)");
}

TEST(AcmeCertificates, RequestAndIssuedCertificateAreReadBack) {
  auto request = csr("abcdefgh23.nodes.example");
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(request->der.front(), 0x30);
  EXPECT_FALSE(request->key_der.empty());
  // The mixed-case name shows that `dns_names` returns lower case and that `covers` ignores case
  // on both sides.
  auto pki = tovrel::testing::TestPki::make("Abcdefgh23.Nodes.Example");
  EXPECT_EQ(dns_names(pki.leaf.der), std::vector<std::string>{"abcdefgh23.nodes.example"});
  EXPECT_TRUE(covers(pki.leaf.der, "ABCDEFGH23.nodes.example"));
  EXPECT_FALSE(covers(pki.leaf.der, "other.nodes.example"));
  auto end = not_after(pki.leaf.der);
  ASSERT_TRUE(end);
  EXPECT_GT(*end, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count()));
  // An outer sequence holding one empty sequence: well-formed DER, but with no validity to read,
  // so the result is empty.
  EXPECT_FALSE(not_after(std::vector<std::uint8_t>{0x30, 0x02, 0x30, 0x00}));
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  // 30 years of 365 days plus 7 leap days reach 2000-01-01 at 10,957; 31 days of January and 29 of
  // February make 11,017. The date lies just past the leap day of a century year.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017);
}

// Writes a single length byte, the short DER form, so `content` must stay below 128 bytes.
std::vector<std::uint8_t> element(std::uint8_t tag, std::vector<std::uint8_t> content) {
  std::vector<std::uint8_t> out{tag, static_cast<std::uint8_t>(content.size())};
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// A certificate of the fields that the reader walks, with the notAfter given.
std::vector<std::uint8_t> cert_ending(std::uint8_t tag, std::string_view time) {
  auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const auto validity = element(0x30, join({element(0x17, {'7', '0', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}),
                                            element(tag, {time.begin(), time.end()})}));
  // Serial number, signature algorithm, issuer, validity, subject and public key, in that order.
  // The optional version is absent, so the validity comes fourth.
  const auto tbs = element(0x30, join({element(0x02, {1}), element(0x30, {}), element(0x30, {}), validity,
                                       element(0x30, {}), element(0x30, {})}));
  return element(0x30, join({tbs, element(0x30, {}), element(0x03, {0})}));
}

TEST(AcmeCertificates, EndOfValidityInBothTimeForms) {
  struct Case {
    std::uint8_t tag;
    const char* time;
    std::optional<std::uint64_t> end;
  };
  // Tag 0x17 has a two-digit year: 49 means 2049 and 50 means 1950, whose end cannot be held in an
  // unsigned count from 1970. Tag 0x18 has four digits. Fractions of a second and month 13 give no
  // value.
  const std::vector<Case> cases = {
      {0x17, "491231235959Z", 2'524'607'999},
      {0x17, "500101000000Z", std::nullopt},  // 1950: before 1970
      {0x18, "20300101000000Z", 1'893'456'000},
      {0x18, "20300101000000.5Z", std::nullopt},
      {0x17, "491331235959Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(not_after(cert_ending(c.tag, c.time)), c.end) << c.time;
}

TEST(AcmeUrls, SplitKeepsOnlyNamedHostsAndVisiblePaths) {
  auto ok = split_url("https://ca.example/acme/order/1?x=y");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->destination.https()->port, 443);
  EXPECT_EQ(ok->path, "/acme/order/1?x=y");
  EXPECT_EQ(split_url("https://ca.example:14000")->path, "/");
  // In turn: no scheme, an IPv4 and an IPv6 address, a last label that is a decimal or hex number
  // and so could be read as an address, a trailing dot, and a space in the path.
  for (const char* bad : {"ca.example/dir", "https://192.0.2.1/dir", "https://[2001:db8::1]/dir", "https://ca.123/dir",
                          "https://ca.0x1f/dir", "https://ca.example./dir", "https://ca.example/a b"}) {
    auto r = split_url(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), fmt::format("the certificate authority gave an unexpected answer (not a URL of the CA: {})", bad));
  }
  // The quoted URL drops the control character and stops at 100 characters, so an authority's
  // answer cannot flood a message or log. `text` lacks the sentence that `message()` puts in
  // front.
  EXPECT_EQ(split_url("https://ca.example/\x01" + std::string(200, 'a')).error().text.size(),
            std::string("not a URL of the CA: ").size() + 100);
  EXPECT_TRUE(valid_token(std::string(128, 'A')));
  // 128 characters is the longest token accepted. The others are empty, one too long, or hold a
  // character outside the base64url alphabet; a slash, for one, would alter the http-01 path.
  for (std::string token : {std::string(), std::string(129, 'a'), std::string("a/b"), std::string("a=b"),
                            std::string("a+b"), std::string("a.b"), std::string("a b")}) {
    EXPECT_FALSE(valid_token(token)) << token;
  }
}

}  // namespace
}  // namespace tovrel::node::acme
