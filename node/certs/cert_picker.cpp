#include "node/certs/cert_picker.hpp"

#include <mutex>

#include <openssl/ssl.h>

#include "common/ascii.hpp"
#include "node/certs/public_cert.hpp"

namespace tovrel::node::public_cert {
namespace {

std::string_view without_trailing_dots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

}  // namespace

io::IoResult<std::shared_ptr<CertPicker>> CertPicker::make(const net::certificate::NodeCertificate& node,
                                                           std::string_view public_name) {
  std::string name = ascii::to_lower(public_name);
  if (!valid_public_name(name)) {
    return std::unexpected(io::IoError{io::IoKind::invalid_data, false, false, "not a public name of a node"});
  }
  const std::vector<std::vector<std::uint8_t>> chain{node.cert_der};
  auto own = tls::CertifiedKey::make(chain, node.key_der.bytes());
  if (!own) return std::unexpected(own.error());
  return std::shared_ptr<CertPicker>(new CertPicker(std::move(name), std::move(*own)));
}

io::IoResult<void> CertPicker::install_public(std::span<const std::vector<std::uint8_t>> chain,
                                              std::span<const std::uint8_t> key_der) {
  if (chain.empty()) return std::unexpected(io::IoError{io::IoKind::invalid_data, false, false, "an empty chain"});
  auto certified = tls::CertifiedKey::make(chain, key_der);
  if (!certified) return std::unexpected(certified.error());
  std::unique_lock lock(public_lock_);
  public_ = std::move(*certified);
  return {};
}

std::shared_ptr<const tls::CertifiedKey> CertPicker::pick(Kind kind, std::optional<std::string_view> server_name) const {
  const bool is_public_name =
      server_name && ascii::iequals(without_trailing_dots(*server_name), public_name_);
  switch (kind) {
    case Kind::Device: return is_public_name ? nullptr : own_;
    case Kind::Public: {
      if (!is_public_name) return nullptr;
      std::shared_lock lock(public_lock_);
      return public_;
    }
    case Kind::Acme: break;
  }
  return nullptr;
}

std::optional<tls::ServerConfig> CertPicker::config(const std::shared_ptr<const CertPicker>& picker, Kind kind) {
  int min_version = 0;
  if (kind == Kind::Device) min_version = TLS1_3_VERSION;
  if (kind == Kind::Public) min_version = TLS1_2_VERSION;
  if (min_version == 0) return std::nullopt;
  auto made = tls::ServerConfig::resolved(
      min_version, [picker, kind](std::optional<std::string_view> name) { return picker->pick(kind, name); },
      {"http/1.1"});
  if (!made) return std::nullopt;
  return std::move(*made);
}

}  // namespace tovrel::node::public_cert
