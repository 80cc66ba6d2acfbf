// The loopback peers that the proxy benchmarks measure against: Debian's nginx serving TLS
// with the test CA's certificate ("/small/..." answers "ok", "/big" is a file of the
// download's size, "/upload" drops what is posted to it), and mitmdump intercepting with its own CA, swapping a placeholder into
// the Authorization header and the real value out of every answer. Each runs as a child in
// a temporary folder and is stopped when dropped.
#pragma once

#include <array>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

#include <fmt/format.h>

#include "common/child_process.hpp"
#include "common/codec.hpp"
#include "common/files.hpp"
#include "common/socket.hpp"
#include "common/tls.hpp"
#include "common/x509.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::bench {

using namespace std::chrono_literals;

// DER bytes as a PEM block with `label`, as nginx reads certificates and keys.
inline std::string pem_block(std::string_view label, std::span<const std::uint8_t> der) {
  const auto b64 = codec::base64_encode(der);
  std::string pem = fmt::format("-----BEGIN {}-----\n", label);
  for (std::size_t at = 0; at < b64.size(); at += 64) pem += b64.substr(at, 64) + "\n";
  return pem + fmt::format("-----END {}-----\n", label);
}

inline std::uint16_t free_loopback_port() {
  auto listener = io::listen_loopback(io::SocketAddr::loopback_v4(0));
  return listener ? listener->local_addr()->port() : 0;
}

// mitmdump on PATH (Debian package mitmproxy), if any.
inline std::optional<std::filesystem::path> find_mitmdump() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    auto dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / "mitmdump";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// mitmdump in regular proxy mode on 127.0.0.1, configured through a config.yaml in its
// confdir so that the token stays out of its command line.
class Mitmdump {
 public:
  static std::expected<std::unique_ptr<Mitmdump>, std::string> start(const std::filesystem::path& program,
                                                                     const x509::Certificate& service_ca,
                                                                     std::string_view placeholder,
                                                                     std::string_view real_token) {
    auto m = std::unique_ptr<Mitmdump>(new Mitmdump());
    m->port_ = free_loopback_port();
    if (m->port_ == 0) return std::unexpected("no free loopback port");
    const auto dir = m->dir_.path();
    std::ofstream(dir / "service-ca.pem") << service_ca.pem();
    std::ofstream(dir / "config.yaml") << fmt::format(
        "listen_host: 127.0.0.1\n"
        "listen_port: {}\n"
        "ssl_verify_upstream_trusted_ca: '{}'\n"
        "modify_headers:\n  - '|~q|Authorization|Bearer {}'\n"
        "modify_body:\n  - '|~s|{}|{}'\n"
        "flow_detail: 0\n"
        "termlog_verbosity: error\n",
        m->port_, (dir / "service-ca.pem").string(), real_token, real_token, placeholder);
    process::ChildProcess::Options options;
    options.input = process::ChildProcess::Options::Input::Null;
    auto child = process::ChildProcess::spawn(program, {"-q", "--set", "confdir=" + dir.string()}, options);
    if (!child) return std::unexpected("mitmdump did not start: " + child.error());
    m->child_ = std::move(*child);
    // Its standard output is a pipe: keep it drained so that it never blocks on a write.
    m->drain_ = std::thread([fd = m->child_.output().get()] {
      std::array<char, 4096> buf{};
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
    });
    for (int i = 0; i < 300; ++i) {
      if (m->child_.exited()) return std::unexpected("mitmdump ended before it listened");
      if (io::connect_tcp(io::SocketAddr::loopback_v4(m->port_), 100ms)) {
        auto ca_pem = files::read_text_file(dir / "mitmproxy-ca-cert.pem", 1 << 16);
        auto certs = ca_pem ? x509::read_pem(*ca_pem) : decltype(x509::read_pem("")){};
        if (!ca_pem || !certs) return std::unexpected("cannot read the mitmproxy CA in its confdir");
        std::vector<x509::Bytes> roots{certs->front().der};
        m->client_ = tls::ClientConfig::verified(roots, false).value();
        m->ca_pem_ = std::move(*ca_pem);
        return m;
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::unexpected("mitmdump did not listen within 30 s");
  }
  ~Mitmdump() {
    child_.stop();
    if (drain_.joinable()) drain_.join();
  }
  std::uint16_t port() const { return port_; }
  const tls::ClientConfig& client() const { return client_; }
  const std::string& ca_pem() const { return ca_pem_; }

 private:
  Mitmdump() = default;
  testing::TempDir dir_;
  process::ChildProcess child_;
  std::thread drain_;
  std::uint16_t port_ = 0;
  tls::ClientConfig client_;
  std::string ca_pem_;
};

// nginx (Debian's /usr/sbin/nginx) on a free loopback port; `big` is the size of "/big".
class Nginx {
 public:
  static std::expected<std::unique_ptr<Nginx>, std::string> start(const testing::TestPki& pki, std::size_t big) {
    if (::access("/usr/sbin/nginx", X_OK) != 0) return std::unexpected("nginx is not installed (Debian package nginx)");
    auto n = std::unique_ptr<Nginx>(new Nginx());
    n->port_ = free_loopback_port();
    if (n->port_ == 0) return std::unexpected("no free loopback port");
    const auto dir = n->dir_.path();
    std::filesystem::create_directories(dir / "www");
    std::filesystem::create_directories(dir / "temp");
    std::ofstream(dir / "www" / "big", std::ios::binary) << std::string(big, 'd');
    std::ofstream(dir / "leaf.pem") << pki.leaf.pem();
    auto key = pki.leaf_key.pkcs8_der();
    if (!key) return std::unexpected("cannot write the service key");
    std::ofstream(dir / "leaf.key") << pem_block("PRIVATE KEY", key->bytes());
    std::ofstream(dir / "nginx.conf") << fmt::format(
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid {0}/nginx.pid;\nerror_log {0}/error.log error;\n"
        "events {{ worker_connections 64; }}\n"
        "http {{\n  access_log off;\n  keepalive_requests 100000;\n"
        "  client_body_temp_path {0}/temp/body;\n  proxy_temp_path {0}/temp/proxy;\n"
        "  fastcgi_temp_path {0}/temp/fastcgi;\n  uwsgi_temp_path {0}/temp/uwsgi;\n  scgi_temp_path {0}/temp/scgi;\n"
        "  server {{\n    listen 127.0.0.1:{1} ssl;\n    server_name localhost;\n"
        "    ssl_certificate {0}/leaf.pem;\n    ssl_certificate_key {0}/leaf.key;\n"
        // curl resumes by session id only, so without a cache every fresh connection of
        // it would pay a full handshake where the proxies resume theirs by ticket.
        "    ssl_session_cache shared:bench:1m;\n"
        "    root {0}/www;\n    location /small/ {{ return 200 \"ok\"; }}\n"
        // Takes a body of any size, read and dropped, and answers "ok".
        "    location /upload {{ client_max_body_size 0; return 200 \"ok\"; }}\n  }}\n}}\n",
        dir.string(), n->port_);
    process::ChildProcess::Options options;
    options.input = process::ChildProcess::Options::Input::Null;
    auto child = process::ChildProcess::spawn(
        "/usr/sbin/nginx",
        {"-p", dir.string(), "-e", (dir / "error.log").string(), "-c", (dir / "nginx.conf").string()}, options);
    if (!child) return std::unexpected("nginx did not start: " + child.error());
    n->child_ = std::move(*child);
    for (int i = 0; i < 100; ++i) {
      if (n->child_.exited()) {
        return std::unexpected("nginx ended before it listened: " +
                               files::read_text_file(dir / "error.log", 1 << 16).value_or(""));
      }
      if (io::connect_tcp(io::SocketAddr::loopback_v4(n->port_), 100ms)) return n;
      std::this_thread::sleep_for(50ms);
    }
    return std::unexpected("nginx did not listen within 5 s");
  }
  ~Nginx() { child_.stop(); }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  Nginx() = default;
  testing::TempDir dir_;
  process::ChildProcess child_;
  std::uint16_t port_ = 0;
};

// The stock chain with a tunnel's hops: three nginx programs of one worker each with the
// stream module (Debian's libnginx-mod-stream). The first takes plain bytes on `port()` and
// makes the TLS connection a device would; the second relays those bytes as they are; the
// third ends TLS with the given certificate and writes to `service`. Each runs in its own
// temporary folder and all are stopped when the chain is dropped.
class NginxStreamChain {
 public:
  static constexpr std::string_view kStreamModule = "/usr/lib/nginx/modules/ngx_stream_module.so";

  static std::expected<std::unique_ptr<NginxStreamChain>, std::string> start(std::span<const std::uint8_t> cert_der,
                                                                             std::span<const std::uint8_t> key_pkcs8_der,
                                                                             const io::SocketAddr& service) {
    if (::access("/usr/sbin/nginx", X_OK) != 0) return std::unexpected("nginx is not installed (Debian package nginx)");
    if (::access(std::string(kStreamModule).c_str(), R_OK) != 0) {
      return std::unexpected("nginx has no stream module (Debian package libnginx-mod-stream)");
    }
    auto c = std::unique_ptr<NginxStreamChain>(new NginxStreamChain());
    const auto dir = c->dir_.path();
    std::ofstream(dir / "node.pem") << pem_block("CERTIFICATE", cert_der);
    std::ofstream(dir / "node.key") << pem_block("PRIVATE KEY", key_pkcs8_der);
    const std::uint16_t device = free_loopback_port(), relay = free_loopback_port(), node = free_loopback_port();
    if (device == 0 || relay == 0 || node == 0) return std::unexpected("no free loopback port");
    c->port_ = device;
    const std::string ends = fmt::format("127.0.0.1:{}", service.port());
    const std::array<std::pair<std::string, std::string>, 3> servers{{
        {"device", fmt::format("listen 127.0.0.1:{}; proxy_pass 127.0.0.1:{}; proxy_ssl on; proxy_ssl_protocols TLSv1.3;",
                               device, relay)},
        {"relay", fmt::format("listen 127.0.0.1:{}; proxy_pass 127.0.0.1:{};", relay, node)},
        {"node", fmt::format("listen 127.0.0.1:{} ssl; ssl_protocols TLSv1.3; ssl_certificate {}; "
                             "ssl_certificate_key {}; proxy_pass {};",
                             node, (dir / "node.pem").string(), (dir / "node.key").string(), ends)},
    }};
    for (const auto& [name, server] : servers) {
      auto started = c->start_one(name, server);
      if (!started) return std::unexpected(started.error());
    }
    for (const auto port : {node, relay, device}) {
      if (!c->listening(port)) return std::unexpected(fmt::format("nginx did not listen on {} within 5 s", port));
    }
    return c;
  }
  ~NginxStreamChain() {
    for (auto& child : children_) child.stop();
  }
  std::uint16_t port() const { return port_; }

 private:
  NginxStreamChain() = default;

  std::expected<void, std::string> start_one(const std::string& name, const std::string& server) {
    const auto dir = dir_.path() / name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "nginx.conf") << fmt::format(
        "load_module {};\ndaemon off;\nmaster_process off;\nworker_processes 1;\npid {}/nginx.pid;\n"
        "error_log {}/error.log error;\nevents {{ worker_connections 1024; }}\nstream {{ server {{ {} }} }}\n",
        kStreamModule, dir.string(), dir.string(), server);
    process::ChildProcess::Options options;
    options.input = process::ChildProcess::Options::Input::Null;
    auto child = process::ChildProcess::spawn(
        "/usr/sbin/nginx", {"-p", dir.string(), "-e", (dir / "error.log").string(), "-c", (dir / "nginx.conf").string()},
        options);
    if (!child) return std::unexpected("nginx did not start: " + child.error());
    children_.push_back(std::move(*child));
    return {};
  }

  bool listening(std::uint16_t port) {
    for (int i = 0; i < 100; ++i) {
      for (auto& child : children_) {
        if (child.exited()) return false;
      }
      if (io::connect_tcp(io::SocketAddr::loopback_v4(port), 100ms)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testing::TempDir dir_;
  std::vector<process::ChildProcess> children_;
  std::uint16_t port_ = 0;
};

}  // namespace tovrel::bench
