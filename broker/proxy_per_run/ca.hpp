// The run's own certificate authority, made when the run proxy starts and kept only in
// memory: a self-signed ECDSA P-256 CA with path length 0 whose name constraints permit
// only the hosts of the run's secrets, and the per-host server configurations it signs.
// Immutable after creation; `leaf_config` is thread-safe (the caller's cache serialises it).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/socket.hpp"
#include "common/tls.hpp"
#include "common/x509.hpp"

namespace tovrel::broker::proxy::ca {

class RunCa {
 public:
  // `hosts` are the permitted DNS names, sorted and without duplicates.
  static io::IoResult<RunCa> make(std::span<const std::string> hosts);

  // A fresh key and a leaf certificate for `host`, as a TLS server configuration whose
  // chain is [leaf, CA] and whose ALPN list is "http/1.1".
  io::IoResult<tls::ServerConfig> leaf_config(std::string_view host) const;

  const std::string& pem() const { return pem_; }
  const x509::Bytes& der() const { return cert_.der; }

 private:
  RunCa(x509::KeyPair key, x509::Certificate cert) : key_(std::move(key)), cert_(std::move(cert)), pem_(cert_.pem()) {}
  x509::KeyPair key_;
  x509::Certificate cert_;
  std::string pem_;
};

// "run certificate: " followed by the generator's text, as an I/O error.
io::IoError error(std::string_view text);

}  // namespace tovrel::broker::proxy::ca
