/*
 * Creates a run's certificate authority and signs server certificates with it. `make` yields the
 * CA, whose key `leaf_config` then uses for one host at a time. Each step that fails returns at
 * once, its message wrapped by `error`.
 */
#include "broker/proxy_per_run/ca.hpp"

#include <chrono>

namespace tovrel::broker::proxy::ca {
namespace {
using namespace std::chrono_literals;
constexpr auto kBefore = 1h;    // clocks of the program and this computer may differ a little
constexpr auto kAfter = 24h;    // a run is far shorter than a day
}  // namespace

io::IoError error(std::string_view text) {
  return io::IoError{io::IoKind::other, false, false, "run certificate: " + std::string(text)};
}

io::IoResult<RunCa> RunCa::make(std::span<const std::string> hosts) {
  auto key = x509::KeyPair::generate_p256();
  if (!key) return std::unexpected(error(key.error().message));
  x509::CaParams params{"Tovrel run proxy", "Tovrel", {hosts.begin(), hosts.end()},
                        x509::validity_around_now(kBefore, kAfter)};
  auto cert = x509::self_signed_ca(*key, params);
  if (!cert) return std::unexpected(error(cert.error().message));
  // The key is moved out last, since signing the certificate above still needed it.
  return RunCa(std::move(*key), std::move(*cert));
}

io::IoResult<tls::ServerConfig> RunCa::leaf_config(std::string_view host) const {
  auto leaf_key = x509::KeyPair::generate_p256();
  if (!leaf_key) return std::unexpected(error(leaf_key.error().message));
  auto leaf = x509::issue_server(key_, cert_, *leaf_key, {std::string(host), x509::validity_around_now(kBefore, kAfter)});
  if (!leaf) return std::unexpected(error(leaf.error().message));
  // The leaf comes first because TLS expects the server's own certificate at the head of the
  // chain.
  std::vector<x509::Certificate> chain{*leaf, cert_};
  // Offering just HTTP/1.1 keeps clients from agreeing on HTTP/2.
  auto config = tls::ServerConfig::make(chain, *leaf_key, {"http/1.1"});
  if (!config) return std::unexpected(error(config.error().detail));
  return std::move(*config);
}

}  // namespace tovrel::broker::proxy::ca
