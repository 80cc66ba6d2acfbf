// What a run's program needs to use its run proxy: a temporary folder with the run CA's
// certificate and a trust bundle, the environment that sends the program's HTTP traffic
// through the proxy and makes its TLS libraries trust the run CA, and, when asked, the
// network confinement that leaves the proxy as the only way out (on Linux a network
// namespace made by the platform sandbox, reaching the proxy through a Unix socket in the
// run folder). Also the run's network report.
//
// A `RunNetwork` belongs to the run that made it; dropping it deletes its folder.
// `LinuxNet::command` is thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/secret.hpp"
#include "common/socket.hpp"
#include "platform/sandbox.hpp"

namespace tovrel::broker::proxy::network {

inline constexpr std::string_view kCaFileName = "tovrel-run-ca.pem";
inline constexpr std::string_view kTrustBundleName = "trust-bundle.pem";
inline constexpr std::string_view kProxySocketName = "proxy.sock";

// The system certificate bundles, tried in order.
std::span<const std::filesystem::path> system_bundles();

enum class NetRule : std::uint8_t { Seatbelt = 0, Netns = 1, None = 2, Signal = 3 };
std::string_view rule_text(NetRule rule);

struct NetFault {
  std::string detail;
  std::string reason;
  std::string fix;
};

using EnvPair = std::pair<std::string, SecretText>;  // values may carry the proxy password

class RunNetwork {
 public:
  // Makes the run folder, its trust files and the environment. `bundles` replaces the
  // system bundle list (tests).
  static io::IoResult<RunNetwork> network_for(std::string_view ca_pem, const SecretText& proxy_url,
                                              std::uint16_t proxy_port, bool confine,
                                              std::span<const std::filesystem::path> bundles = system_bundles());

  RunNetwork(RunNetwork&&) noexcept;
  RunNetwork& operator=(RunNetwork&&) = delete;
  RunNetwork(const RunNetwork&) = delete;
  RunNetwork& operator=(const RunNetwork&) = delete;
  ~RunNetwork();

  // {"rule": ...} and, with a fault, "detail", "fix" and "reason"; keys sorted.
  json::Json report() const;

  std::vector<EnvPair> env;
  std::filesystem::path ca_file;
  std::filesystem::path trust_bundle;
  std::optional<std::string> profile;  // the macOS sandbox profile; never made on Linux
  std::optional<NetFault> fault;
  std::filesystem::path dir;
  bool linux = false;
  NetRule rule = NetRule::None;
  // Where the proxy also listens when the network is confined: the namespace's only way out.
  std::filesystem::path proxy_socket;
  std::uint16_t proxy_port = 0;

 private:
  RunNetwork() = default;
};

// The confinement of a command on Linux: a network namespace of the platform sandbox
// whose loopback port `proxy_port` leads to the proxy's Unix socket.
class LinuxNet {
 public:
  // The command to spawn in place of `program args`, or the I/O error that says why the
  // sandbox cannot start it (the run then does not start).
  static io::IoResult<platform::ConfinedCommand> command(const RunNetwork& network, const platform::Sandbox& sandbox,
                                                         const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         const std::filesystem::path& cwd);
};

}  // namespace tovrel::broker::proxy::network
