// The certificate each TLS handshake of a tunnel stream presents: the node's own pinned
// certificate on device streams, the public certificate on public streams for the node's
// public name, none otherwise. One picker serves every handshake of the node; the public
// certificate is replaced whole while handshakes go on.
//
// Thread-safe: the public slot sits behind a reader-writer lock held only to read or
// replace the shared reference, never during a handshake.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/tls.hpp"
#include "net/certificate.hpp"
#include "relay/tunnel_broker/stream_kind.hpp"

namespace tovrel::node {
using tovrel_relay::server::tunnel::Kind;
}  // namespace tovrel::node

namespace tovrel::node::public_cert {

class CertPicker {
 public:
  // Fails on a name that is not a node's public name (after ASCII lower-casing) or a node
  // certificate whose key does not belong to it.
  static io::IoResult<std::shared_ptr<CertPicker>> make(const net::certificate::NodeCertificate& node,
                                                        std::string_view public_name);

  io::IoResult<void> install_public(std::span<const std::vector<std::uint8_t>> chain,
                                    std::span<const std::uint8_t> key_der);
  std::shared_ptr<const tls::CertifiedKey> pick(Kind kind, std::optional<std::string_view> server_name) const;
  // Device: TLS 1.3 only; Public: TLS 1.3 and 1.2; any other kind: none. ALPN "http/1.1".
  static std::optional<tls::ServerConfig> config(const std::shared_ptr<const CertPicker>& picker, Kind kind);

  const std::string& public_name() const { return public_name_; }

 private:
  CertPicker(std::string name, std::shared_ptr<const tls::CertifiedKey> own)
      : public_name_(std::move(name)), own_(std::move(own)) {}

  std::string public_name_;
  std::shared_ptr<const tls::CertifiedKey> own_;
  mutable std::shared_mutex public_lock_;
  std::shared_ptr<const tls::CertifiedKey> public_;
};

}  // namespace tovrel::node::public_cert
