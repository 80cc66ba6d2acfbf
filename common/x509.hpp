// X.509 certificates over OpenSSL 3: ECDSA P-256 key pairs, self-signed certificate
// authorities with path length 0 and DNS name constraints, and end-entity server
// certificates with one subject alternative name. Private keys stay in memory; their
// PKCS#8 form comes back in a wiped buffer. Immutable values; safe to share across threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/secret.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace tovrel::x509 {

using Bytes = std::vector<std::uint8_t>;

class KeyPair {
 public:
  static Result<KeyPair> generate_p256();
  EVP_PKEY* native() const { return key_.get(); }
  Result<SecretBytes> pkcs8_der() const;

 private:
  explicit KeyPair(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

struct Certificate {
  Bytes der;
  // "-----BEGIN CERTIFICATE-----" text.
  std::string pem() const;
};

struct Validity {
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
};

struct CaParams {
  std::string common_name;
  std::string organization;
  std::vector<std::string> permitted_dns;  // name constraints; empty gives none
  Validity validity;
};

// A self-signed CA: basic constraints CA with path length 0, key usages keyCertSign,
// cRLSign and digitalSignature, signed with ECDSA and SHA-256.
Result<Certificate> self_signed_ca(const KeyPair& key, const CaParams& params);

struct LeafParams {
  std::string host;  // an IP address entry when it reads as one, else a DNS name entry
  Validity validity;
};

// A server certificate for `leaf_key`: subject CN and SAN the host, digitalSignature,
// serverAuth, an authority key identifier; signed by the issuer.
Result<Certificate> issue_server(const KeyPair& issuer_key, const Certificate& issuer, const KeyPair& leaf_key,
                                 const LeafParams& params);

struct SelfSignedParams {
  std::string common_name;
  std::string organization;
  std::string dns_name;  // the first subject alternative name; empty gives none
  Validity validity;
  // More subject alternative names after `dns_name`: an IP address entry for each text that
  // reads as one, else a DNS name entry.
  std::vector<std::string> alt_names;
};

// A self-signed server certificate for `key`: subject and issuer CN and O, its DNS and IP
// names (or none), digitalSignature only, serverAuth only, signed with ECDSA and SHA-256.
// Stock TLS clients (OpenSSL's verifier among them) take such a certificate as its own trust
// anchor, so it names the hosts a client reaches it by.
Result<Certificate> self_signed_server(const KeyPair& key, const SelfSignedParams& params);

// A PKCS#10 certificate request (DER) for `key`: subject CN the name, an extension request
// with the name as the one subject alternative DNS name, signed with ECDSA and SHA-256.
Result<Bytes> certificate_request(const KeyPair& key, std::string_view dns_name);

// Every certificate of a PEM text; fails when none can be read.
Result<std::vector<Certificate>> read_pem(std::string_view text);

// Validity around now: `before` in the past, `after` in the future.
Validity validity_around_now(std::chrono::seconds before, std::chrono::seconds after);

// True when the text is an IPv4 or IPv6 address in its usual form.
bool is_ip_address(std::string_view text);

}  // namespace tovrel::x509
