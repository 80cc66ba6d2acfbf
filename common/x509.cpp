/*
 * Builds X.509 objects with OpenSSL and returns them as plain DER bytes, so no OpenSSL certificate
 * handle leaves these functions. The three certificate builders take the same path: version,
 * serial and validity, then names and public key, then extensions, and last the signature, which
 * covers everything set before it. The small helpers do one step each and report success as a
 * bool; the builders turn a failure into an Error through ssl_fail, which drains OpenSSL's
 * per-thread error queue. Issued certificates depend on a CA made earlier, whose DER is parsed
 * again to supply the issuer name and key identifier.
 */
#include "common/x509.hpp"

#include <arpa/inet.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tovrel::x509 {
namespace {

// Reports the oldest queued OpenSSL error, the one nearest the root cause, then clears the rest so
// that a later failure on this thread can't show a stale reason. With an empty queue the text
// reads "unknown error".
std::unexpected<Error> ssl_fail(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return fail("certificate_failed", std::string(what) + ": " + buf + ".");
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

bool set_validity(X509* cert, const Validity& v) {
  auto nb = std::chrono::system_clock::to_time_t(v.not_before);
  auto na = std::chrono::system_clock::to_time_t(v.not_after);
  return ASN1_TIME_set(X509_getm_notBefore(cert), nb) != nullptr &&
         ASN1_TIME_set(X509_getm_notAfter(cert), na) != nullptr;
}

bool set_random_serial(X509* cert) {
  std::uint8_t raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return false;
  // Clearing the top bit leaves at most 127 bits, so the DER integer fits in 16 content bytes
  // without an extra leading zero byte.
  raw[0] &= 0x7f;  // a positive serial
  BIGNUM* bn = BN_bin2bn(raw, sizeof raw, nullptr);
  if (bn == nullptr) return false;
  bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

// The context tells OpenSSL which certificate is the subject and which the issuer. "hash" reads
// the subject's public key and "keyid" reads the issuer's key identifier, so those must be in
// place before the call. Self-signed callers pass the same certificate twice.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added; -1
  // appends it at the end.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Encodes in two passes: a null output asks for the length, then the second call writes. That call
// moves the pointer it is given, hence the separate p. A failed length query gives an empty
// vector.
Bytes to_der(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  Bytes out(static_cast<std::size_t>(len));
  auto* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// Gives a null pointer when the bytes don't parse, which callers must test. d2i_X509 advances p,
// not the vector's own pointer.
X509Ptr from_der(const Bytes& der) {
  const auto* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Tests the characters, not the label structure. It matters because accepted text is pasted into
// OpenSSL's extension syntax, where a comma starts another entry: "a,DNS:b" is refused for its
// comma and colon, so one host can't become two names.
bool is_dns_label_text(std::string_view host) {
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return !host.empty();
}

}  // namespace

Result<KeyPair> KeyPair::generate_p256() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return ssl_fail("key generation failed");
  // The shared_ptr takes ownership with EVP_PKEY_free as deleter, so copies of a KeyPair share one
  // key, freed with the last copy.
  return KeyPair(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

Result<SecretBytes> KeyPair::pkcs8_der() const {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key_.get());
  if (info == nullptr) return ssl_fail("key encoding failed");
  int len = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
  // A failed length query makes a zero-length buffer here; the next test then returns the error
  // before anything is written to it.
  auto out = SecretBytes::zeroed(static_cast<std::size_t>(len > 0 ? len : 0));
  auto* p = out.data();
  if (len <= 0 || i2d_PKCS8_PRIV_KEY_INFO(info, &p) != len) {
    PKCS8_PRIV_KEY_INFO_free(info);
    return ssl_fail("key encoding failed");
  }
  PKCS8_PRIV_KEY_INFO_free(info);
  return out;
}

std::string Certificate::pem() const {
  X509Ptr cert = from_der(der);
  if (!cert) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The memory BIO still owns the bytes behind data, so they are copied before BIO_free.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

Result<Certificate> self_signed_ca(const KeyPair& key, const CaParams& params) {
  X509Ptr cert(X509_new());
  // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !set_random_serial(cert.get()) ||
      !set_validity(cert.get(), params.validity)) {
    return ssl_fail("certificate setup failed");
  }
  // This pointer belongs to the certificate, so the entries below go straight into the subject.
  // The arguments -1, -1, 0 mean a null-terminated value, appended at the end, as a component of
  // its own.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(params.common_name.c_str()), -1, -1, 0);
  if (!params.organization.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(params.organization.c_str()), -1, -1, 0);
  }
  // Copies the name as it stands, so it must follow the subject entries; equal subject and issuer
  // make the certificate self-issued.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.native());
  // Path length 0 lets this CA sign end-entity certificates but no further CA below it. The "hash"
  // identifier is computed from the public key set just above, and issue_server later refers to
  // it.
  if (!add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature") ||
      !add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash")) {
    return ssl_fail("certificate extensions failed");
  }
  if (!params.permitted_dns.empty()) {
    NAME_CONSTRAINTS* nc = NAME_CONSTRAINTS_new();
    // The list is optional in the structure and starts out null, so it is created before entries
    // are pushed.
    nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
    for (const auto& host : params.permitted_dns) {
      if (!is_dns_label_text(host)) continue;
      GENERAL_SUBTREE* sub = GENERAL_SUBTREE_new();
      ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
      ASN1_STRING_set(ia5, host.data(), static_cast<int>(host.size()));
      // Ownership moves up step by step: the string to the name, the subtree to the list, the list
      // to nc. The one NAME_CONSTRAINTS_free below releases them all.
      GENERAL_NAME_set0_value(sub->base, GEN_DNS, ia5);
      sk_GENERAL_SUBTREE_push(nc->permittedSubtrees, sub);
    }
    // Encodes nc into the certificate, so nc can be freed afterwards. The 1 marks the extension
    // critical: a verifier that can't process it must reject the certificate.
    bool ok = X509_add1_ext_i2d(cert.get(), NID_name_constraints, nc, 1, X509V3_ADD_DEFAULT) == 1;
    NAME_CONSTRAINTS_free(nc);
    if (!ok) return ssl_fail("certificate name constraints failed");
  }
  // X509_sign returns the signature's size on success, hence the test against zero instead of 1.
  if (X509_sign(cert.get(), key.native(), EVP_sha256()) <= 0) return ssl_fail("certificate signing failed");
  return Certificate{to_der(cert.get())};
}

Result<Certificate> issue_server(const KeyPair& issuer_key, const Certificate& issuer, const KeyPair& leaf_key,
                                 const LeafParams& params) {
  X509Ptr ca = from_der(issuer.der);
  X509Ptr cert(X509_new());
  if (!ca || !cert || X509_set_version(cert.get(), 2) != 1 || !set_random_serial(cert.get()) ||
      !set_validity(cert.get(), params.validity)) {
    return ssl_fail("certificate setup failed");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(params.host.c_str()),
                             -1, -1, 0);
  // The issuer name must match the CA's subject for a verifier to link the two, so it is taken
  // from the parsed CA certificate.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  X509_set_pubkey(cert.get(), leaf_key.native());
  // The address test goes first because a dotted IPv4 address also passes is_dns_label_text. Host
  // "localhost" gives "DNS:localhost", while "::1" gives "IP:::1".
  bool ip = is_ip_address(params.host);
  if (!ip && !is_dns_label_text(params.host)) return fail("certificate_failed", "The host is not a name.");
  std::string san = (ip ? "IP:" : "DNS:") + params.host;
  if (!add_ext(cert.get(), ca.get(), NID_subject_alt_name, san.c_str()) ||
      !add_ext(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !add_ext(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !add_ext(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always")) {
    return ssl_fail("certificate extensions failed");
  }
  if (X509_sign(cert.get(), issuer_key.native(), EVP_sha256()) <= 0) return ssl_fail("certificate signing failed");
  return Certificate{to_der(cert.get())};
}

Result<Bytes> certificate_request(const KeyPair& key, std::string_view dns_name) {
  if (!is_dns_label_text(dns_name)) return fail("certificate_failed", "The host is not a name.");
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_pubkey(req.get(), key.native()) != 1) {
    return ssl_fail("certificate request setup failed");
  }
  // dns_name need not end in a null byte, but the OpenSSL call below reads up to one, so the name
  // is copied.
  const std::string name(dns_name);
  if (X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) != 1) {
    return ssl_fail("certificate request names failed");
  }
  const std::string san = "DNS:" + name;
  std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)> exts(
      sk_X509_EXTENSION_new_null(), [](STACK_OF(X509_EXTENSION)* s) { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); });
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  // A successful push hands ext to the stack, whose deleter frees it. On failure ext is still
  // owned here, and freeing a null one does nothing.
  if (!exts || ext == nullptr || sk_X509_EXTENSION_push(exts.get(), ext) == 0) {
    X509_EXTENSION_free(ext);
    return ssl_fail("certificate request extensions failed");
  }
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) return ssl_fail("certificate request extensions failed");
  if (X509_REQ_sign(req.get(), key.native(), EVP_sha256()) <= 0) return ssl_fail("certificate request signing failed");
  const int len = i2d_X509_REQ(req.get(), nullptr);
  if (len <= 0) return ssl_fail("certificate request encoding failed");
  Bytes out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_X509_REQ(req.get(), &p);
  return out;
}

Result<Certificate> self_signed_server(const KeyPair& key, const SelfSignedParams& params) {
  if (!params.dns_name.empty() && !is_dns_label_text(params.dns_name)) {
    return fail("certificate_failed", "The host is not a name.");
  }
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !set_random_serial(cert.get()) ||
      !set_validity(cert.get(), params.validity)) {
    return ssl_fail("certificate setup failed");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(params.common_name.c_str()), -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(params.organization.c_str()), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.native()) != 1) {
    return ssl_fail("certificate names failed");
  }
  std::string san = params.dns_name.empty() ? std::string() : "DNS:" + params.dns_name;
  for (const auto& alt : params.alt_names) {
    // Entries are joined with commas and none leads: dns_name "a.local" with alt name "::1" gives
    // "DNS:a.local,IP:::1", and an empty dns_name leaves just "IP:::1". With no names at all the
    // extension is left out.
    const bool ip = is_ip_address(alt);
    if (!ip && !is_dns_label_text(alt)) return fail("certificate_failed", "The host is not a name.");
    san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + alt;
  }
  if ((!san.empty() && !add_ext(cert.get(), cert.get(), NID_subject_alt_name, san.c_str())) ||
      !add_ext(cert.get(), cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !add_ext(cert.get(), cert.get(), NID_ext_key_usage, "serverAuth")) {
    return ssl_fail("certificate extensions failed");
  }
  if (X509_sign(cert.get(), key.native(), EVP_sha256()) <= 0) return ssl_fail("certificate signing failed");
  return Certificate{to_der(cert.get())};
}

Result<std::vector<Certificate>> read_pem(std::string_view text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  std::vector<Certificate> out;
  // Text around the PEM blocks is skipped. The loop stops at the first null, which even a normal
  // end of text produces.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    out.push_back(Certificate{to_der(cert)});
    X509_free(cert);
  }
  BIO_free(bio);
  // The read that ends the loop leaves an error in the queue; without this, a later ssl_fail could
  // report it as its own cause.
  ERR_clear_error();
  if (out.empty()) return fail("certificate_failed", "The text holds no certificate.");
  return out;
}

Validity validity_around_now(std::chrono::seconds before, std::chrono::seconds after) {
  // One clock reading serves both ends, so the window is exactly before plus after: 60 s and 3600
  // s give 3660 s.
  auto now = std::chrono::system_clock::now();
  return Validity{now - before, now + after};
}

// inet_pton needs a null-terminated string, hence the copy. The 16 bytes of buf fit an IPv6
// address; IPv4 fills four of them.
bool is_ip_address(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace tovrel::x509
