// The run proxy's shared core and its connection engine. `ProxyCore` holds what every
// connection of one run proxy shares: the run's secrets, its in-memory CA with the cache
// of per-host server configurations, the optional scoped-access admission, the upstream
// TLS client, the event list and the registry of open sockets (so that stopping the proxy
// cuts every connection). `serve` handles one accepted connection: proxy credentials,
// then a CONNECT to a secret's host is intercepted and its requests served with real
// values swapped in (and echoes swapped back out), a CONNECT elsewhere is tunnelled or
// refused, and an absolute http:// request is forwarded or refused.
//
// Thread-safety: `ProxyCore` is shared by the accept thread and every connection thread;
// its certificate cache, session cache, event list and socket registry each have their
// own mutex, none held while another is taken. `serve` and `serve_requests` run on one
// connection thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/access_once/admission.hpp"
#include "common/http.hpp"
#include "broker/proxy_per_run/ca.hpp"
#include "broker/proxy_per_run/events.hpp"
#include "broker/proxy_per_run/http1.hpp"
#include "common/secret.hpp"
#include "common/socket.hpp"
#include "common/tls.hpp"

namespace tovrel::broker::proxy::engine {

inline constexpr std::size_t kMaxEvents = 200;
inline constexpr auto kConnectionTimeout = std::chrono::seconds(120);
inline constexpr auto kFirstRequestDeadline = std::chrono::seconds(10);
inline constexpr auto kUpstreamConnectTimeout = std::chrono::seconds(10);
inline constexpr int kMaxCredentialRefusals = 3;
// TLS sessions kept per service for resuming later connections to it, each used once.
inline constexpr std::size_t kMaxSessionsPerService = 8;

using Observer = std::function<void(const ProxyEvent&)>;

struct UpstreamPolicy {
  // When present: these hosts go to their pinned address only, all others to public
  // addresses only.
  std::optional<std::vector<std::pair<std::string, io::SocketAddr>>> pins;
  http::TlsClient client;
  std::shared_ptr<Observer> observer;
  bool secret_hosts_only = false;
};

class ProxyCore;

// The registration of one open socket; dropping it unregisters the socket.
class Tracked {
 public:
  Tracked() = default;
  Tracked(ProxyCore* core, std::uint64_t id, bool registered) : core_(core), id_(id), registered_(registered) {}
  Tracked(Tracked&& o) noexcept : core_(o.core_), id_(o.id_), registered_(std::exchange(o.registered_, false)) {}
  Tracked& operator=(Tracked&& o) noexcept;
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked();
  bool registered() const { return registered_; }

 private:
  ProxyCore* core_ = nullptr;
  std::uint64_t id_ = 0;
  bool registered_ = false;
};

// The run's proxy password; each connection thread holds its own copy.
struct Auth {
  std::optional<SecretText> password;
  Auth clone() const { return Auth{password ? std::optional(password->clone()) : std::nullopt}; }
};

class ProxyCore {
 public:
  static io::IoResult<std::shared_ptr<ProxyCore>> with_access(std::vector<ProxySecret> secrets, UpstreamPolicy policy,
                                                              std::optional<access_once::Admission> admission,
                                                              bool erase_details);
  ProxyCore(const ProxyCore&) = delete;
  ProxyCore& operator=(const ProxyCore&) = delete;

  void record(ProxyEvent event);
  std::vector<ProxyEvent> events() const;
  // The outcomes of every recorded request, beyond the stored events' cap too.
  OutcomeCounts counts() const;
  Tracked track(const io::Socket& socket);
  void close_all();
  void serve_connection(io::Socket socket, SecretBytes read_ahead, Auth auth);

  io::IoResult<io::Socket> open_upstream(const std::string& host, std::uint16_t port) const;
  io::IoResult<tls::ServerConfig> server_config(const std::string& host);

  // A session of an earlier verified connection to the service, taken out of the cache
  // (empty when none). Sessions live only in this proxy and go when it closes.
  tls::ResumableSession take_session(const std::string& host, std::uint16_t port);
  // Keeps a session for a later connection to the service; nothing once the proxy closes.
  void keep_session(const std::string& host, std::uint16_t port, tls::ResumableSession session);

  const std::vector<ProxySecret>& secrets() const { return secrets_; }
  const std::vector<std::string>& hosts() const { return hosts_; }
  const ca::RunCa& run_ca() const { return ca_; }
  const std::optional<access_once::Admission>& admission() const { return admission_; }
  const http::TlsClient& client() const { return policy_.client; }
  bool secret_hosts_only() const { return policy_.secret_hosts_only; }
  bool closing() const { return closing_; }
  // The secret's name, or "a secret" for an index beyond the list.
  std::string secret_name(std::size_t index) const;
  // Some rule of some secret covers the host and port.
  bool secret_host(std::string_view host, std::uint16_t port) const;

 private:
  friend class Tracked;
  ProxyCore(std::vector<ProxySecret> secrets, std::vector<std::string> hosts, ca::RunCa ca, UpstreamPolicy policy,
            std::optional<access_once::Admission> admission, bool erase_details);
  void unregister(std::uint64_t id);

  std::vector<ProxySecret> secrets_;
  std::vector<std::string> hosts_;
  ca::RunCa ca_;
  UpstreamPolicy policy_;
  std::optional<access_once::Admission> admission_;
  bool erase_details_;

  std::mutex certificates_lock_;
  std::map<std::string, tls::ServerConfig> certificates_;  // one ALPN list (http/1.1) only
  mutable std::mutex events_lock_;
  std::vector<ProxyEvent> events_;
  OutcomeCounts counts_;
  mutable std::mutex sessions_lock_;
  std::map<std::pair<std::string, std::uint16_t>, std::vector<tls::ResumableSession>> sessions_;
  std::mutex connections_lock_;
  std::map<std::uint64_t, int> connections_;  // duplicated descriptors
  std::atomic<std::uint64_t> next_connection_{0};
  std::atomic<bool> closing_{false};
};

// (lower-case host, port) of "host:port" or "[v6]:port".
std::optional<std::pair<std::string, std::uint16_t>> parse_authority(std::string_view text);

void serve(ProxyCore& core, io::Socket socket, SecretBytes read_ahead, const Auth& auth);
void tunnel(ProxyCore& core, io::Socket client, io::Socket service, SecretBytes pending);

struct ServiceConn {
  http1::Conn<tls::Stream> conn;
  Tracked tracked;
  bool session_kept = false;
};
io::IoResult<ServiceConn> open_service(ProxyCore& core, const std::string& host, std::uint16_t port);

// The proxy's own answer: JSON {"error":"tovrel_proxy","reason":...}; write errors ignored.
SecretBytes answer_bytes(int status, std::string_view phrase, std::string_view message);
template <class S>
void respond(S& stream, int status, std::string_view phrase, std::string_view message) {
  auto bytes = answer_bytes(status, phrase, message);
  (void)stream.write_all(bytes.bytes());
}

// Serves the requests of one intercepted connection until one of them ends it.
void serve_requests(ProxyCore& core, http1::Conn<tls::Stream>& program, const std::string& host, std::uint16_t port);

}  // namespace tovrel::broker::proxy::engine
