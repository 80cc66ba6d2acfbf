#include "broker/proxy_per_run/network.hpp"

#include <array>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"

namespace tovrel::broker::proxy::network {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kMaxBundleBytes = 16 * 1024 * 1024;

io::IoError io_error(const Error& e) { return io::IoError{io::IoKind::other, false, false, e.message}; }

}  // namespace

std::span<const fs::path> system_bundles() {
  static const std::array<fs::path, 4> kBundles = {"/etc/ssl/cert.pem", "/etc/ssl/certs/ca-certificates.crt",
                                                   "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/ca-bundle.pem"};
  return kBundles;
}

std::string_view rule_text(NetRule rule) {
  switch (rule) {
    case NetRule::Seatbelt: return "seatbelt";
    case NetRule::Netns: return "netns";
    case NetRule::None: return "none";
    case NetRule::Signal: return "signal";
  }
  return "none";
}

io::IoResult<RunNetwork> RunNetwork::network_for(std::string_view ca_pem, const SecretText& proxy_url,
                                                 std::uint16_t proxy_port, bool confine,
                                                 std::span<const fs::path> bundles) {
  std::error_code ec;
  auto base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / "tovrel-run-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(io::io_error_from_errno(errno));
  RunNetwork net;
  net.dir = templ;  // from here the destructor removes the folder on every failure
  net.ca_file = net.dir / kCaFileName;
  net.trust_bundle = net.dir / kTrustBundleName;
  if (auto w = files::write_file_atomic(net.ca_file, ca_pem); !w) return std::unexpected(io_error(w.error()));

  std::string bundle;
  for (const auto& path : bundles) {
    if (auto text = files::read_text_file(path, kMaxBundleBytes, false)) {
      bundle = std::move(*text);
      break;
    }
  }
  if (!bundle.empty() && bundle.back() != '\n') bundle.push_back('\n');
  bundle.append(ca_pem);
  if (auto w = files::write_file_atomic(net.trust_bundle, bundle); !w) return std::unexpected(io_error(w.error()));

  for (auto name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    net.env.emplace_back(name, proxy_url.clone());
  }
  net.env.emplace_back("NO_PROXY", SecretText());
  net.env.emplace_back("no_proxy", SecretText());
  net.env.emplace_back("NODE_USE_ENV_PROXY", SecretText("1"));
  net.env.emplace_back("NODE_EXTRA_CA_CERTS", SecretText(net.ca_file.string()));
  for (auto name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE", "GIT_SSL_CAINFO"}) {
    net.env.emplace_back(name, SecretText(net.trust_bundle.string()));
  }
  net.proxy_port = proxy_port;
  if (confine) {
    // No sandbox profile language here: a network namespace of the platform sandbox whose
    // only way out is the proxy's Unix socket takes its place.
    net.linux = true;
    net.rule = NetRule::Netns;
    net.proxy_socket = net.dir / kProxySocketName;
  } else {
    net.rule = NetRule::None;
  }
  return net;
}

RunNetwork::RunNetwork(RunNetwork&& other) noexcept
    : env(std::move(other.env)),
      ca_file(std::move(other.ca_file)),
      trust_bundle(std::move(other.trust_bundle)),
      profile(std::move(other.profile)),
      fault(std::move(other.fault)),
      dir(std::exchange(other.dir, {})),
      linux(other.linux),
      rule(other.rule),
      proxy_socket(std::move(other.proxy_socket)),
      proxy_port(other.proxy_port) {}

RunNetwork::~RunNetwork() {
  if (dir.empty()) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

json::Json RunNetwork::report() const {
  json::Json j = json::Json::object();  // nlohmann's object keeps its keys sorted
  j["rule"] = std::string(rule_text(rule));
  if (fault) {
    j["detail"] = fault->detail;
    j["reason"] = fault->reason;
    j["fix"] = fault->fix;
  }
  return j;
}

io::IoResult<platform::ConfinedCommand> LinuxNet::command(const RunNetwork& network, const platform::Sandbox& sandbox,
                                                          const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const fs::path& cwd) {
  if (!network.linux) return std::unexpected(io::IoError{io::IoKind::other, false, false, "the run network is not confined"});
  platform::NetworkConfinement confinement{network.proxy_socket, network.proxy_port, network.dir};
  auto confined = sandbox.confine(confinement, program, args, cwd);
  if (!confined) return std::unexpected(io::IoError{io::IoKind::other, false, false, confined.error()});
  return std::move(*confined);
}

}  // namespace tovrel::broker::proxy::network
