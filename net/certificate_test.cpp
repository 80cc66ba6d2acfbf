/*
 * Exercises the node certificate from its pure helpers up to the files on disk. The first tests
 * compare labels and subject names with fixed strings; the next ones parse generated certificates
 * with OpenSSL and put them through its verifier. The remaining tests work in a temporary folder
 * of their own: they store a pair, change one file, mode or key, and load again. Within such a
 * test the order of steps matters, since each damaged file is put back before the next case, so
 * that one cause at a time explains the error.
 */
#include "net/certificate.hpp"

#include <fstream>

#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "net/sealed_key.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::net::certificate {
namespace {

namespace fs = std::filesystem;
using Kind = CertificateError::Kind;

// Loads in one test must share this key to open what an earlier load sealed; its 32 bytes are well
// above the shortest accepted length, which the tests below place at 16.
const std::vector<std::uint8_t> kMaster(32, 0x42);

// A missing or unreadable file gives an empty vector, not an error, so a comparison with expected
// non-empty bytes still fails.
std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Truncating an existing file keeps its mode, so a rewritten "key.sealed" stays at 0600 and a
// later load gets past the permission check to the one under test.
void put(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// `lstat` reports a symbolic link itself and not its target. The structure starts zeroed, so a
// missing path gives 0, which matches none of the expected modes.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// `d2i_X509` moves the pointer it is given past the bytes it read, hence the local copy. The
// result is null when the bytes are no certificate.
std::unique_ptr<X509, X509Free> parse(const std::vector<std::uint8_t>& der) {
  const auto* p = der.data();
  return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The zeroed buffer makes a subject without a common name come back as an empty string. The
// longest name expected here has 12 + 40 characters, so 256 bytes don't cut it.
std::string common_name(const std::vector<std::uint8_t>& der) {
  auto cert = parse(der);
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, buf, sizeof buf);
  return buf;
}

TEST(SealingLabels, NeverChange) {
  // Changed labels leave every stored key file unopenable: the node's pin would change.
  EXPECT_EQ(kKeyInfoLabel, "tovrel node cert key");
  EXPECT_EQ(kKeyInfoLabel.size(), 20u);
  EXPECT_EQ(kSealContextLabel, "tovrel node key sealed");
  EXPECT_EQ(kSealContextLabel.size(), 22u);
  // An empty certificate gives a context that can be worked out by hand: 22 label bytes, the zero
  // byte at index 22, then 32 hash bytes from index 23, 55 in all.
  auto context = seal_context(std::vector<std::uint8_t>{});
  ASSERT_EQ(context.size(), 55u);
  EXPECT_EQ(context[22], 0);
  EXPECT_EQ(context[23], 0xe3);  // SHA-256 of nothing begins e3 b0
  EXPECT_EQ(context[24], 0xb0);
}

// Control characters go before the 40 are counted: one control character and 45 letters leave 40
// letters, not 39. Spaces inside a name stay, and a name with nothing left gives the bare prefix
// without a trailing space.
TEST(SubjectName, SkipsControlCharactersCutsAndTrims) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"Anna's Mac", "Tovrel node Anna's Mac"},
      {"   ", "Tovrel node"},
      {"\x01\x02\x7f", "Tovrel node"},
      {"", "Tovrel node"},
      {"  a\tb\n ", "Tovrel node ab"},
      {"\xc2\x85Mac", "Tovrel node Mac"},  // U+0085 is a control character
      {std::string(60, 'x'), "Tovrel node " + std::string(40, 'x')},
      {"\x01" + std::string(45, 'y'), "Tovrel node " + std::string(40, 'y')},
      {"Zoë's Mac", "Tovrel node Zoë's Mac"},
  };
  for (const auto& c : cases) EXPECT_EQ(subject_name(c.name), c.want) << c.name;
}

TEST(NodeCertificate, GeneratedCertificateHasItsFields) {
  // The clock is read on both sides of the call, so the start of validity can be checked against a
  // range however long the generation takes.
  auto before = std::time(nullptr);
  auto made = NodeCertificate::generate("Mac");
  auto after = std::time(nullptr);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->pin, pin::Pin::of_certificate(made->cert_der));
  EXPECT_EQ(common_name(made->cert_der), "Tovrel node Mac");
  auto cert = parse(made->cert_der);
  // -1 means that the extension is absent: without names the certificate carries no alternative
  // names at all, not an empty list.
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), -1);
  // Both usage getters return all bits set when their extension is absent, so these exact
  // comparisons also prove that the extensions exist.
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<std::uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get()));
  // Validity starts a day before the making, as checked below, so 3651 days in total leave 3650
  // from now.
  EXPECT_EQ(days, 3651);
  // `X509_cmp_time` gives -1 for earlier or equal and 1 for later, so the lower bound needs one
  // more second. With `before` at 1,000,000, the earliest valid start is 913,600 and `lo` is
  // 913,599, which the start must be later than.
  std::time_t lo = before - 86'400 - 1, hi = after - 86'400;  // the comparison reports equality as earlier
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(cert.get()), &hi), 0);
  EXPECT_GE(X509_cmp_time(X509_get0_notBefore(cert.get()), &lo), 0);
}

// Whether OpenSSL's verifier, given the certificate as its only trust (as `curl --cacert`
// is), accepts it for a server reached by `host` (an address or a DNS name).
bool trusted_as_own_anchor(const std::vector<std::uint8_t>& der, const std::string& host) {
  auto cert = parse(der);
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, so `cert` and the store each release theirs.
  X509_STORE_add_cert(store, cert.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert.get(), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // Setting the address fails for text that is not an IP address, and only then is the host taken
  // as a DNS name. The two are matched against different kinds of alternative name. Purpose and
  // host must be set before the verification runs.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  const bool ok = X509_verify_cert(ctx) == 1;
  // The context refers to the store, so it is freed first.
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

TEST(NodeCertificate, ANewCertificateNamesTheNodesAddressesAndNamesForStockClients) {
  // Eight entries shrink to three: the repeated address goes, the final dot is cut, and the last
  // entry equals the third once it is in lower case. The empty string, the text with spaces and
  // the address with 300 as a part are left out.
  const std::vector<std::string> names{"100.64.0.7", "fd7a:115c:a1e0::7", "node.example.ts.net.", "100.64.0.7",
                                       "not a name", "", "10.1.2.300", "Node.Example.ts.net"};
  EXPECT_EQ(alternative_names(names),
            (std::vector<std::string>{"100.64.0.7", "fd7a:115c:a1e0::7", "node.example.ts.net"}));
  auto made = NodeCertificate::generate("Mac", names);
  ASSERT_TRUE(made) << made.error().message();
  auto cert = parse(made->cert_der);
  // The decoded list is a new object owned by the caller, apart from `cert`, and needs its own
  // free.
  auto* san = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(san, nullptr);
  EXPECT_EQ(sk_GENERAL_NAME_num(san), 3);
  GENERAL_NAMES_free(san);
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
  // The refused hosts show that the names are really compared: a neighbouring address, a sibling
  // DNS name, and loopback, which isn't added by itself.
  const struct {
    std::string host;
    bool accepted;
  } hosts[] = {{"100.64.0.7", true},     {"fd7a:115c:a1e0::7", true}, {"node.example.ts.net", true},
               {"100.64.0.8", false},    {"other.example.ts.net", false}, {"127.0.0.1", false}};
  for (const auto& h : hosts) EXPECT_EQ(trusted_as_own_anchor(made->cert_der, h.host), h.accepted) << h.host;
}

// Names given on a later start do not touch the stored pair; only `replace` brings them in, at the
// price of a new pin. The first certificate, still in memory, goes on failing for the address.
TEST(NodeCertificate, AStoredCertificateIsKeptWhenTheNodeNowHasNames) {
  testing::TempDir tmp;
  auto first = NodeCertificate::load_or_make(tmp.path(), kMaster, "Mac");
  ASSERT_TRUE(first) << first.error().message();
  const std::vector<std::string> names{"100.64.0.7"};
  auto again = NodeCertificate::load_or_make(tmp.path(), kMaster, "Mac", names);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->pin, first->pin);
  auto renewed = NodeCertificate::replace(tmp.path(), kMaster, "Mac", names);
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_TRUE(trusted_as_own_anchor(renewed->cert_der, "100.64.0.7"));
  EXPECT_FALSE(trusted_as_own_anchor(first->cert_der, "100.64.0.7"));
}

TEST(NodeCertificate, LoadsTheSamePairOnTheNextStart) {
  testing::TempDir tmp;
  // The folder does not exist yet, so the load has to create it, and its mode is the one the code
  // chose.
  auto dir = tmp / "front";
  auto made = NodeCertificate::load_or_make(dir, kMaster, "Mac");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "cert.der"), 0600u);
  EXPECT_EQ(mode_of(dir / "key.sealed"), 0600u);
  // The temporary name replaces the extension, so "key.sealed" is written through "key.tmp"; its
  // absence shows that the rename took place.
  EXPECT_FALSE(fs::exists(dir / "key.tmp"));
  EXPECT_EQ(file_bytes(dir / "cert.der"), made->cert_der);
  // The different node name is ignored, because it would only go into a new certificate.
  auto again = NodeCertificate::load_or_make(dir, kMaster, "Other name");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->cert_der, made->cert_der);
  EXPECT_EQ(again->pin, made->pin);
  EXPECT_TRUE(again->key_der.equals(made->key_der.bytes()));
}

// A certificate without its key cannot serve, so half a pair counts as none: the remaining
// "cert.der" is overwritten and the pin changes.
TEST(NodeCertificate, AMissingKeyMakesANewPair) {
  testing::TempDir tmp;
  auto first = *NodeCertificate::load_or_make(tmp.path(), kMaster, "Mac");
  fs::remove(tmp / "key.sealed");
  auto second = NodeCertificate::load_or_make(tmp.path(), kMaster, "Mac");
  ASSERT_TRUE(second);
  EXPECT_NE(second->pin, first.pin);
  EXPECT_EQ(file_bytes(tmp / "cert.der"), second->cert_der);
}

// A key that is present but does not open is an error and never a reason to make a new pair, which
// would silently change the pin that devices hold.
TEST(NodeCertificate, RefusesKeysThatDoNotOpenAndTouchesNothing) {
  testing::TempDir tmp;
  auto first = *NodeCertificate::load_or_make(tmp.path(), kMaster, "Mac");
  auto sealed = file_bytes(tmp / "key.sealed");

  std::vector<std::uint8_t> other_master(32, 7);
  auto wrong = NodeCertificate::load_or_make(tmp.path(), other_master, "Mac");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, Kind::KeyMismatch);
  EXPECT_EQ(wrong.error().message(),
            "the node certificate key does not open with this node key; pairing again makes a new certificate");

  // One flipped bit is enough to refuse the key, and the damaged file must still be there
  // afterwards, byte for byte.
  auto flipped = sealed;
  flipped[20] ^= 1;
  put(tmp / "key.sealed", flipped);
  EXPECT_EQ(NodeCertificate::load_or_make(tmp.path(), kMaster, "Mac").error().kind, Kind::KeyMismatch);
  EXPECT_EQ(file_bytes(tmp / "key.sealed"), flipped);

  // The good key returns first, so only the certificate is wrong. The seal covers the
  // certificate's hash, so a key does not open beside another certificate, however valid.
  put(tmp / "key.sealed", sealed);
  put(tmp / "cert.der", NodeCertificate::generate("Mac")->cert_der);  // another valid certificate
  EXPECT_EQ(NodeCertificate::load_or_make(tmp.path(), kMaster, "Mac").error().kind, Kind::KeyMismatch);

  // The limit lies between 15 and 16 bytes: 15 are refused for their length, while 16 pass that
  // check and fail only because the key was sealed under another master key.
  std::vector<std::uint8_t> fifteen(15, 1);
  auto short_key = NodeCertificate::load_or_make(tmp.path(), fifteen, "Mac");
  EXPECT_EQ(short_key.error().message(), "the node master key is too short");
  EXPECT_TRUE(NodeCertificate::load_or_make(tmp.path(), std::vector<std::uint8_t>(16, 1), "Mac").error().kind ==
              Kind::KeyMismatch);
}

TEST(NodeCertificate, FileChecksNameTheirReasonAndPath) {
  testing::TempDir tmp;
  auto dir = tmp / "front";
  ASSERT_TRUE(NodeCertificate::load_or_make(dir, kMaster, "Mac"));

  ::chmod((dir / "cert.der").c_str(), 0644);  // the certificate is public
  EXPECT_TRUE(NodeCertificate::load_or_make(dir, kMaster, "Mac"));

  ::chmod((dir / "key.sealed").c_str(), 0644);
  EXPECT_EQ(NodeCertificate::load_or_make(dir, kMaster, "Mac").error().message(),
            "the node certificate files: other users can read it: " + (dir / "key.sealed").string());
  ::chmod((dir / "key.sealed").c_str(), 0600);

  auto cert = file_bytes(dir / "cert.der");
  // Both sides of the allowed range give the same message: an empty file and one of 65,537 bytes,
  // a single byte over the bound.
  for (std::size_t size : {std::size_t{0}, kMaxFileBytes + 1}) {
    put(dir / "cert.der", std::vector<std::uint8_t>(size, 0x30));
    EXPECT_EQ(NodeCertificate::load_or_make(dir, kMaster, "Mac").error().message(),
              "the node certificate files: has a wrong length: " + (dir / "cert.der").string());
  }
  put(dir / "cert.der", cert);

  // The link leads to the intact key with mode 0600, so the refusal can only come from the link
  // itself.
  fs::rename(dir / "key.sealed", dir / "key.real");
  fs::create_symlink(dir / "key.real", dir / "key.sealed");
  EXPECT_EQ(NodeCertificate::load_or_make(dir, kMaster, "Mac").error().message(),
            "the node certificate files: not a plain file: " + (dir / "key.sealed").string());
  // Removing the link leaves its target, which then gets its old name back for the next case.
  fs::remove(dir / "key.sealed");
  fs::rename(dir / "key.real", dir / "key.sealed");

  ::chmod(dir.c_str(), 0755);
  // A folder that is too open is not refused like an open key file: its mode is narrowed to 0700
  // and the load goes on.
  EXPECT_TRUE(NodeCertificate::load_or_make(dir, kMaster, "Mac"));
  EXPECT_EQ(mode_of(dir), 0700u);

  put(tmp / "plain", {1});
  EXPECT_EQ(NodeCertificate::load_or_make(tmp / "plain", kMaster, "Mac").error().message(),
            "the node certificate files: not a directory: " + (tmp / "plain").string());
}

}  // namespace
}  // namespace tovrel::net::certificate
