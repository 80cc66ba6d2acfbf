// Debian's pebble, a real ACME server, on loopback for the node's ACME tests: its name
// lookups answered by pebble-challtestsrv with 127.0.0.1, its http-01 validation sent to a
// port the test names. Stops both programs when dropped.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/child_process.hpp"
#include "common/codec.hpp"
#include "common/socket.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/loopback_server.hpp"

namespace tovrel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether Debian's pebble and its DNS stand-in are installed.
inline bool pebble_installed() {
  return fs::exists("/usr/bin/pebble") && fs::exists("/usr/bin/pebble-challtestsrv");
}

inline std::string pem_block(std::string_view label, std::span<const std::uint8_t> der) {
  const std::string b64 = codec::base64_encode(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  for (std::size_t at = 0; at < b64.size(); at += 64) out += b64.substr(at, 64) + "\n";
  return out + fmt::format("-----END {}-----\n", label);
}

// Debian's pebble on loopback, its name lookups answered by pebble-challtestsrv with
// 127.0.0.1, and the http-01 validation served by the node's own answerer.
class Pebble {
 public:
  Pebble(const fs::path& dir, std::uint16_t http01_port, const TestPki& pki) {
    acme_port_ = free_port();
    management_port_ = free_port();
    const auto management = management_port_;
    const auto dns_port = free_port(), challtest_management = free_port(), tls_port = free_port();
    std::ofstream(dir / "cert.pem") << pki.leaf.pem();
    std::ofstream(dir / "key.pem") << pem_block("PRIVATE KEY", pki.leaf_key.pkcs8_der()->bytes());
    std::ofstream(dir / "pebble.json") << fmt::format(
        R"({{"pebble":{{"listenAddress":"127.0.0.1:{}","managementListenAddress":"127.0.0.1:{}","certificate":"{}",)"
        R"("privateKey":"{}","httpPort":{},"tlsPort":{},"ocspResponderURL":"","externalAccountBindingRequired":false}}}})",
        acme_port_, management, (dir / "cert.pem").string(), (dir / "key.pem").string(), http01_port, tls_port);
    dns_ = start(fmt::format("exec pebble-challtestsrv -defaultIPv4 127.0.0.1 -defaultIPv6 '' -dns01 127.0.0.1:{} "
                             "-http01 '' -https01 '' -tlsalpn01 '' -management 127.0.0.1:{} >'{}' 2>&1",
                             dns_port, challtest_management, (dir / "challtestsrv.log").string()));
    pebble_ = start(fmt::format("PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 exec pebble -config '{}' -dnsserver "
                                "127.0.0.1:{} >'{}' 2>&1",
                                (dir / "pebble.json").string(), dns_port, (dir / "pebble.log").string()));
    for (int i = 0; i < 200 && !io::connect_tcp(io::SocketAddr::loopback_v4(acme_port_), 100ms); ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  std::string directory() const { return fmt::format("https://localhost:{}/dir", acme_port_); }
  // Where pebble hands out the root that its issued certificates chain to (made at its start).
  std::string root_url() const { return fmt::format("https://127.0.0.1:{}/roots/0", management_port_); }

 private:
  static process::ChildProcess start(const std::string& command) {
    process::ChildProcess::Options options;
    options.input = process::ChildProcess::Options::Input::Null;
    return std::move(*process::ChildProcess::spawn("/bin/sh", {"-c", command}, options));
  }
  std::uint16_t acme_port_ = 0;
  std::uint16_t management_port_ = 0;
  process::ChildProcess dns_, pebble_;
};

}  // namespace tovrel::testing
