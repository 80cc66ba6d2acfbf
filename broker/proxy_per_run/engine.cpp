#include "broker/proxy_per_run/engine.hpp"

#include <algorithm>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "broker/proxy_per_run/public_addr.hpp"
#include "broker/proxy_per_run/swap.hpp"
#include "broker/proxy_per_run/ws.hpp"
#include "common/ascii.hpp"
#include "common/codec.hpp"
#include "common/json.hpp"

namespace tovrel::broker::proxy::engine {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kAuthRefusal =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"tovrel\"\r\n"
    "Content-Length: 0\r\n\r\n";
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kTunnelBuffer = 65'536;

const char* const kOnlySecretHosts = "This run reaches only the hosts of its secrets.";
const char* const kNoConnect = "Tovrel could not connect to the host.";
const char* const kCertificateRefused =
    "The program did not accept the certificate of the Tovrel run. It may not read the trust file of the run (Go "
    "programs on macOS and Windows read only the system store), or it pins the certificate of the service.";
const char* const kNoVerifiedService = "Tovrel could not open a verified connection to the service.";
const char* const kServiceCheckFailed =
    "The connection or the certificate check of the service failed. No value was sent.";
const char* const kServiceClosed = "The service closed the connection.";
const char* const kNotHttp = "The service answer is not valid HTTP/1.1.";
const char* const kCodedAnswer =
    "The service answered with a content coding or a transfer coding that Tovrel cannot check for a real value, on a "
    "connection that carried one. Tovrel asked for an uncompressed answer; the answer was not passed on.";
const char* const kRealValueEchoed = "The answer had a real value. The program got the placeholder.";
const char* const kCompressed = "The answer was compressed, so Tovrel could not check it for a real value.";
const char* const kConsentEnded =
    "The scoped access consent expired or was revoked before delivery. No value was sent.";

std::span<const std::uint8_t> bytes_of(std::string_view s) { return codec::as_bytes(s); }

std::string_view phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    default: return "Error";
  }
}

template <class S>
void refuse(S& stream, int status, std::string_view message) {
  respond(stream, status, phrase(status), message);
}

std::optional<std::size_t> find_end(std::span<const std::uint8_t> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto at = text.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at + 4;
}

// The first request's head, read under the deadline; nothing ends the connection quietly.
std::optional<SecretBytes> read_first_head(const io::Socket& socket, http1::ReadBuffer& buffer,
                                           Clock::time_point deadline) {
  auto scratch = SecretBytes::zeroed(http1::kReadChunk);
  for (;;) {
    if (auto end = find_end(buffer.unread())) return buffer.take(*end);
    if (buffer.unread().size() > http1::kMaxHead) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left <= 0us || !socket.set_read_timeout(left)) return std::nullopt;
    auto n = socket.read_some(scratch.mutable_bytes());
    if (!n || *n == 0) return std::nullopt;
    buffer.append(scratch.bytes().first(*n));
  }
}

bool credentials_pass(const http1::RequestHead& head, const std::optional<SecretText>& expected) {
  if (!expected) return true;
  const std::string* given = head.header("proxy-authorization");
  if (given == nullptr) return false;
  return constant_time_equal(std::string_view(*given), expected->view());
}

// A descriptor copy, so that each direction of a tunnel owns what it shuts down.
io::IoResult<io::Socket> duplicate(const io::Socket& s) {
  int fd = ::dup(s.fd());
  if (fd < 0) return std::unexpected(io::io_error_from_errno(errno));
  return io::Socket(fd);
}

void copy_until_end(const io::Socket& from, const io::Socket& to) {
  auto buf = SecretBytes::zeroed(kTunnelBuffer);
  for (;;) {
    auto n = from.read_some(buf.mutable_bytes());
    if (!n || *n == 0) return;
    if (!to.write_all(buf.bytes().first(*n))) return;
  }
}

bool host_matches(std::string_view value, const std::string& host, std::uint16_t port) {
  auto v = ascii::to_lower(ascii::trim(value));
  std::string_view text = v;
  std::string_view h;
  std::optional<std::string_view> port_text;
  if (text.starts_with("[")) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    h = text.substr(1, close - 1);
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
    }
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    h = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  } else {
    h = text;
  }
  if (h != host) return false;
  if (!port_text) return port == 443;
  auto p = ascii::parse_decimal(*port_text, 65535);
  return p && *p == port;
}

bool target_is_path(const http1::RequestHead& head) {
  const auto& t = head.target;
  if (t == "*") return ascii::iequals(head.method, "OPTIONS");
  return t == "/" || (t.size() > 1 && t[0] == '/' && t[1] != '/');
}

// The admission's view of a TLS stream to the service.
class StreamUpstream final : public access_once::Upstream {
 public:
  explicit StreamUpstream(tls::Stream& stream) : stream_(stream) {}
  Status write(std::span<const std::uint8_t> bytes) override {
    if (auto w = stream_.write_all(bytes); !w) return fail("io", "The write to the service failed.");
    return {};
  }
  Status flush() override { return {}; }

 private:
  tls::Stream& stream_;
};

enum class Delivery { Written, WriteFailed, NotAdmitted };

Delivery deliver(ProxyCore& core, tls::Stream& service, const std::string& host, std::uint16_t port,
                 std::span<const std::uint8_t> head) {
  if (!core.admission()) return service.write_all(head) ? Delivery::Written : Delivery::WriteFailed;
  StreamUpstream upstream(service);
  auto result = core.admission()->deliver(host, port, upstream, head);
  if (!result) return Delivery::NotAdmitted;
  return *result ? Delivery::Written : Delivery::WriteFailed;
}

std::vector<echo::Pair> base_pairs(const ProxyCore& core) {
  std::vector<echo::Pair> pairs;
  for (const auto& s : core.secrets()) {
    if (s.value.empty() || s.value.size() != s.placeholder.size()) continue;
    echo::add_with_encodings(pairs, s.value.bytes(), bytes_of(s.placeholder));
  }
  return pairs;
}

std::vector<std::string> used_names(const ProxyCore& core, const std::vector<std::size_t>& used) {
  std::vector<std::string> names;
  for (auto i : used) names.push_back(core.secret_name(i));
  return names;
}

std::string swap_message(const ProxyCore& core, const swap::SwapFailure& f, const std::string& host) {
  auto name = core.secret_name(f.index);
  if (f.place) return swap::place_message(name, *f.place);
  std::span<const HostRule> rules;
  if (f.index < core.secrets().size()) rules = core.secrets()[f.index].hosts;
  return swap::host_message(name, rules, host);
}

ProxyEvent with(ProxyEvent event, ProxyOutcome outcome, std::string reason) {
  event.with_reason(outcome, std::move(reason));
  return event;
}

// The program's side of one answer. A head whose body came with it waits for the body's
// first piece, so that both leave in one write: one record and one wake-up of the program
// (and of the forwarder between) instead of two for every small answer. A head whose body
// has not come yet leaves at once, so a streamed answer is never held back.
class AnswerOut {
 public:
  explicit AnswerOut(tls::Stream& stream) : stream_(stream) {}
  io::IoResult<void> head(std::span<const std::uint8_t> bytes, bool body_waiting) {
    if (!body_waiting) return flushed(bytes);
    held_.append(bytes);
    return {};
  }
  io::IoResult<void> write_all(std::span<const std::uint8_t> bytes) {
    if (held_.empty()) return stream_.write_all(bytes);
    held_.append(bytes);
    return flush();
  }
  io::IoResult<void> flush() {
    if (held_.empty()) return {};
    auto written = stream_.write_all(held_.bytes());
    held_.clear();
    return written;
  }

 private:
  io::IoResult<void> flushed(std::span<const std::uint8_t> bytes) {
    if (auto f = flush(); !f) return f;
    return stream_.write_all(bytes);
  }
  tls::Stream& stream_;
  SecretBytes held_;
};

// Streams a request body to the service while looking for placeholders.
enum class BodyOutcome { Sent, Placeholder, Broken, ServiceGone };
struct BodyResult {
  BodyOutcome outcome;
  std::size_t secret = 0;
};

BodyResult send_body(http1::Conn<tls::Stream>& program, tls::Stream& service, http1::Framing framing,
                     http1::Scanner& scanner) {
  auto pass = [&](const SecretBytes& bytes) -> std::optional<BodyResult> {
    if (auto found = scanner.feed(bytes.bytes())) return BodyResult{BodyOutcome::Placeholder, *found};
    if (!service.write_all(bytes.bytes())) return BodyResult{BodyOutcome::ServiceGone};
    return std::nullopt;
  };
  // A large body is read from the program on a thread of its own while this one scans and
  // sends it on.
  auto exact = [&](std::uint64_t n) -> std::optional<BodyResult> {
    std::optional<BodyResult> stopped;
    auto read = http1::read_piped(program, n, [&](SecretBytes&& piece) -> io::IoResult<SecretBytes> {
      stopped = pass(piece);
      if (stopped) return std::unexpected(io::IoError{io::IoKind::other, false, false, "stopped"});
      return std::move(piece);
    });
    if (stopped) return stopped;
    if (!read) return BodyResult{BodyOutcome::Broken};
    return std::nullopt;
  };
  if (framing.kind == http1::BodyKind::Length) {
    if (auto r = exact(framing.length)) return *r;
    return {BodyOutcome::Sent};
  }
  for (;;) {
    auto line = program.read_line();
    if (!line) return {BodyOutcome::Broken};
    auto size = http1::chunk_size(line->view());
    if (!size) return {BodyOutcome::Broken};
    if (!service.write_all(line->bytes())) return {BodyOutcome::ServiceGone};
    if (*size == 0) break;
    if (auto r = exact(*size)) return *r;
    auto end = program.read_line();
    if (!end || end->view() != "\r\n") return {BodyOutcome::Broken};
    if (!service.write_all(end->bytes())) return {BodyOutcome::ServiceGone};
  }
  for (;;) {
    auto trailer = program.read_line();
    if (!trailer) return {BodyOutcome::Broken};
    if (auto r = pass(*trailer)) return *r;
    if (trailer->view() == "\r\n") return {BodyOutcome::Sent};
  }
}

void websocket_session(ProxyCore& core, http1::Conn<tls::Stream>& program, std::optional<ServiceConn>& kept,
                       const std::string& host, std::uint16_t port, const swap::SwapResult& swapped, ProxyEvent event,
                       std::vector<echo::Pair> pairs);

}  // namespace

Tracked& Tracked::operator=(Tracked&& o) noexcept {
  if (this != &o) {
    if (registered_ && core_ != nullptr) core_->unregister(id_);
    core_ = o.core_;
    id_ = o.id_;
    registered_ = std::exchange(o.registered_, false);
  }
  return *this;
}

Tracked::~Tracked() {
  if (registered_ && core_ != nullptr) core_->unregister(id_);
}

ProxyCore::ProxyCore(std::vector<ProxySecret> secrets, std::vector<std::string> hosts, ca::RunCa run_ca,
                     UpstreamPolicy policy, std::optional<access_once::Admission> admission, bool erase_details)
    : secrets_(std::move(secrets)),
      hosts_(std::move(hosts)),
      ca_(std::move(run_ca)),
      policy_(std::move(policy)),
      admission_(std::move(admission)),
      erase_details_(erase_details) {}

io::IoResult<std::shared_ptr<ProxyCore>> ProxyCore::with_access(std::vector<ProxySecret> secrets,
                                                                UpstreamPolicy policy,
                                                                std::optional<access_once::Admission> admission,
                                                                bool erase_details) {
  std::vector<std::string> hosts;
  for (const auto& s : secrets) {
    for (const auto& rule : s.hosts) hosts.push_back(rule.host);
  }
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  auto run_ca = ca::RunCa::make(hosts);
  if (!run_ca) return std::unexpected(run_ca.error());
  return std::shared_ptr<ProxyCore>(new ProxyCore(std::move(secrets), std::move(hosts), std::move(*run_ca),
                                                  std::move(policy), std::move(admission), erase_details));
}

void ProxyCore::record(ProxyEvent event) {
  if (erase_details_) event.erase_details();
  if (policy_.observer && *policy_.observer) (*policy_.observer)(event);
  std::lock_guard lock(events_lock_);
  counts_.add(event.outcome);
  if (events_.size() < kMaxEvents) events_.push_back(std::move(event));
}

OutcomeCounts ProxyCore::counts() const {
  std::lock_guard lock(events_lock_);
  return counts_;
}

std::vector<ProxyEvent> ProxyCore::events() const {
  std::lock_guard lock(events_lock_);
  return events_;
}

Tracked ProxyCore::track(const io::Socket& socket) {
  auto id = next_connection_++;
  int dup = ::dup(socket.fd());
  bool inserted = false;
  if (dup >= 0) {
    std::lock_guard lock(connections_lock_);
    if (auto old = connections_.find(id); old != connections_.end()) ::close(old->second);
    connections_[id] = dup;
    inserted = true;
  }
  // Checked after inserting, so a socket registered while the proxy closes is cut either
  // by close_all or here.
  if (closing_) socket.shutdown_both();
  return Tracked(this, id, inserted);
}

void ProxyCore::unregister(std::uint64_t id) {
  std::lock_guard lock(connections_lock_);
  if (auto it = connections_.find(id); it != connections_.end()) {
    ::close(it->second);
    connections_.erase(it);
  }
}

void ProxyCore::close_all() {
  closing_ = true;
  {
    std::lock_guard lock(sessions_lock_);
    sessions_.clear();
  }
  std::lock_guard lock(connections_lock_);
  for (const auto& [id, fd] : connections_) ::shutdown(fd, SHUT_RDWR);
}

tls::ResumableSession ProxyCore::take_session(const std::string& host, std::uint16_t port) {
  std::lock_guard lock(sessions_lock_);
  auto it = sessions_.find({host, port});
  if (it == sessions_.end() || it->second.empty()) return {};
  auto session = std::move(it->second.back());
  it->second.pop_back();
  return session;
}

void ProxyCore::keep_session(const std::string& host, std::uint16_t port, tls::ResumableSession session) {
  if (!session) return;
  std::lock_guard lock(sessions_lock_);
  // Checked under the lock that close_all clears under, so nothing is kept after it.
  if (closing_) return;
  auto& kept = sessions_[{host, port}];
  if (kept.size() >= kMaxSessionsPerService) kept.erase(kept.begin());
  kept.push_back(std::move(session));
}


void ProxyCore::serve_connection(io::Socket socket, SecretBytes read_ahead, Auth auth) {
  auto tracked = track(socket);
  if (closing_) {
    socket.shutdown_both();
    return;
  }
  serve(*this, std::move(socket), std::move(read_ahead), auth);
  if (auth.password) auth.password->clear();
}

std::string ProxyCore::secret_name(std::size_t index) const {
  return index < secrets_.size() ? secrets_[index].name : "a secret";
}

bool ProxyCore::secret_host(std::string_view host, std::uint16_t port) const {
  return std::any_of(secrets_.begin(), secrets_.end(), [&](const ProxySecret& s) {
    return std::any_of(s.hosts.begin(), s.hosts.end(), [&](const HostRule& r) { return r.covers(host, port); });
  });
}

io::IoResult<io::Socket> ProxyCore::open_upstream(const std::string& host, std::uint16_t port) const {
  std::vector<io::SocketAddr> addrs;
  bool pinned = false;
  if (policy_.pins) {
    for (const auto& [name, addr] : *policy_.pins) {
      if (name == host) {
        addrs.push_back(addr);
        pinned = true;
      }
    }
  }
  if (!pinned) {
    auto found = io::resolve(host, port);
    if (!found) return std::unexpected(found.error());
    addrs = std::move(*found);
    if (policy_.pins) {
      std::erase_if(addrs, [](const io::SocketAddr& a) { return !public_addr::is_public_ip(a.storage); });
      if (addrs.empty()) return std::unexpected(io::IoError{io::IoKind::other, false, false, "no public address"});
    }
  }
  if (addrs.empty()) return std::unexpected(io::IoError{io::IoKind::not_found, false, false, "no address"});
  io::IoError last;
  for (const auto& addr : addrs) {
    auto s = io::connect_tcp(addr, kUpstreamConnectTimeout);
    if (!s) {
      last = s.error();
      continue;
    }
    (void)s->set_read_timeout(kConnectionTimeout);
    (void)s->set_write_timeout(kConnectionTimeout);
    return std::move(*s);
  }
  return std::unexpected(last);
}

io::IoResult<tls::ServerConfig> ProxyCore::server_config(const std::string& host) {
  // Held while the certificate is made, so two first connections to a host make one.
  std::lock_guard lock(certificates_lock_);
  if (auto it = certificates_.find(host); it != certificates_.end()) return it->second;
  auto config = ca_.leaf_config(host);
  if (!config) return std::unexpected(config.error());
  certificates_.emplace(host, *config);
  return std::move(*config);
}

std::optional<std::pair<std::string, std::uint16_t>> parse_authority(std::string_view text) {
  std::string_view host, port_text;
  if (text.starts_with("[")) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  auto port = ascii::parse_port(port_text);
  if (!port) return std::nullopt;
  auto lowered = ascii::to_lower(host);
  if (lowered.empty() || lowered.size() > kMaxHostBytes) return std::nullopt;
  for (char c : lowered) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':')) return std::nullopt;
  }
  return std::pair{lowered, *port};
}

SecretBytes answer_bytes(int status, std::string_view reason_phrase, std::string_view message) {
  json::OrderedJson body;
  body["error"] = "tovrel_proxy";
  body["reason"] = std::string(message);
  auto text = body.dump();
  auto head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nX-Tovrel-Proxy: refused\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n",
      status, reason_phrase, text.size());
  SecretBytes out;
  out.append(head);
  out.append(text);
  return out;
}

void tunnel(ProxyCore& core, io::Socket client, io::Socket service, SecretBytes pending) {
  auto tracked = core.track(service);
  if (!pending.empty() && !service.write_all(pending.bytes())) return;
  pending.clear();
  auto client_copy = duplicate(client);
  auto service_copy = duplicate(service);
  if (!client_copy || !service_copy) return;
  std::thread upstream;
  try {
    upstream = std::thread([&] {
      copy_until_end(*client_copy, *service_copy);
      service_copy->shutdown_write();
    });
  } catch (const std::system_error&) {
    return;
  }
  copy_until_end(service, client);
  client.shutdown_both();
  upstream.join();
}

io::IoResult<ServiceConn> open_service(ProxyCore& core, const std::string& host, std::uint16_t port) {
  auto socket = core.open_upstream(host, port);
  if (!socket) return std::unexpected(socket.error());
  auto tracked = core.track(*socket);
  if (!tls::valid_server_name(host)) return std::unexpected(io::IoError{io::IoKind::other, false, false, "host name"});
  auto stream = tls::Stream::connect(std::move(*socket), core.client().config(), host, core.take_session(host, port),
                                     tls::Transfer::bulk);
  if (!stream) return std::unexpected(stream.error());
  return ServiceConn{http1::Conn<tls::Stream>(std::move(*stream)), std::move(tracked)};
}

namespace {

void intercept(ProxyCore& core, io::Socket socket, http1::ReadBuffer& buffer, const std::string& host,
               std::uint16_t port) {
  auto config = core.server_config(host);
  if (!config) {
    refuse(socket, 500, "Tovrel could not make a certificate for the host.");
    return;
  }
  if (!socket.write_all(bytes_of(kEstablished))) return;
  auto ahead = buffer.take_all();
  auto stream = tls::Stream::accept(std::move(socket), *config, ahead.bytes(), tls::Transfer::bulk);
  ahead.clear();
  if (!stream) {
    core.record(with(ProxyEvent::make(host, port, ProxyOutcome::Failed), ProxyOutcome::Failed, kCertificateRefused));
    return;
  }
  if (auto sni = stream->server_name(); sni && !ascii::iequals(*sni, host)) return;
  http1::Conn<tls::Stream> program(std::move(*stream));
  serve_requests(core, program, host, port);
  program.stream().close_notify();
}

void forward_plain(ProxyCore& core, io::Socket socket, http1::ReadBuffer& buffer, const http1::RequestHead& head) {
  const std::string& target = head.target;
  if (!target.starts_with("http://") || target.size() <= 6) {
    refuse(socket, 400, "The proxy takes CONNECT and http:// requests only.");
    return;
  }
  auto rest = std::string_view(target).substr(7);
  auto slash = rest.find('/');
  std::string authority(rest.substr(0, slash));
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.find(':') == std::string::npos || authority.ends_with("]")) authority += ":80";
  auto hp = parse_authority(authority);
  if (!hp) {
    refuse(socket, 400, "The URL host is not valid.");
    return;
  }
  auto& [host, port] = *hp;
  auto event = ProxyEvent::for_request(host, port, head.method, path, core.secrets());
  if (core.secret_host(host, port)) {
    const char* msg = "Tovrel does not send a real value over plain http://. Use https://.";
    refuse(socket, 403, msg);
    core.record(with(std::move(event), ProxyOutcome::Refused, msg));
    return;
  }
  if (core.secret_hosts_only()) {
    refuse(socket, 403, kOnlySecretHosts);
    core.record(with(std::move(event), ProxyOutcome::Refused, kOnlySecretHosts));
    return;
  }
  auto upstream = core.open_upstream(host, port);
  if (!upstream) {
    refuse(socket, 502, kNoConnect);
    core.record(with(std::move(event), ProxyOutcome::Failed, "The connection failed."));
    return;
  }
  SecretBytes out;
  out.append(head.method);
  out.push_back(' ');
  out.append(path);
  out.append(std::string_view(" HTTP/1.1\r\n"));
  for (const auto& [name, value] : head.headers) {
    if (ascii::iequals(name, "connection") || ascii::iequals(name, "keep-alive") ||
        ascii::iequals(name, "proxy-connection") || ascii::iequals(name, "proxy-authorization")) {
      continue;
    }
    out.append(name);
    out.append(std::string_view(": "));
    out.append(value);
    out.append(std::string_view("\r\n"));
  }
  out.append(std::string_view("Connection: close\r\n\r\n"));
  if (!upstream->write_all(out.bytes())) return;
  event.outcome = ProxyOutcome::Tunneled;
  core.record(std::move(event));
  tunnel(core, std::move(socket), std::move(*upstream), buffer.take_all());
}

void handle_connect(ProxyCore& core, io::Socket socket, http1::ReadBuffer& buffer, const http1::RequestHead& head) {
  auto hp = parse_authority(head.target);
  if (!hp) {
    refuse(socket, 400, "The CONNECT target is not valid.");
    return;
  }
  auto& [host, port] = *hp;
  if (core.secret_host(host, port)) {
    intercept(core, std::move(socket), buffer, host, port);
    return;
  }
  if (core.secret_hosts_only()) {
    refuse(socket, 403, kOnlySecretHosts);
    core.record(with(ProxyEvent::make(host, port, ProxyOutcome::Refused), ProxyOutcome::Refused, kOnlySecretHosts));
    return;
  }
  auto upstream = core.open_upstream(host, port);
  if (!upstream) {
    refuse(socket, 502, kNoConnect);
    core.record(with(ProxyEvent::make(host, port, ProxyOutcome::Failed), ProxyOutcome::Failed,
                     "The connection to the host failed."));
    return;
  }
  if (!socket.write_all(bytes_of(kEstablished))) return;
  core.record(ProxyEvent::make(host, port, ProxyOutcome::Tunneled));
  tunnel(core, std::move(socket), std::move(*upstream), buffer.take_all());
}

}  // namespace

void serve(ProxyCore& core, io::Socket socket, SecretBytes read_ahead, const Auth& auth) {
  (void)socket.set_read_timeout(kConnectionTimeout);
  (void)socket.set_write_timeout(kConnectionTimeout);
  std::optional<SecretText> expected;
  if (auth.password) {
    SecretBytes creds;
    creds.append(std::string_view("tovrel:"));
    creds.append(auth.password->view());
    SecretText line(std::string_view("Basic "));
    line.append(codec::base64_encode(creds.bytes()));
    expected = std::move(line);
  }
  http1::ReadBuffer buffer;
  buffer.append(read_ahead.bytes());
  read_ahead.clear();
  auto deadline = Clock::now() + kFirstRequestDeadline;
  int refusals = 0;
  for (;;) {
    auto raw = read_first_head(socket, buffer, deadline);
    if (!raw) return;
    auto head = http1::parse_request_head(raw->bytes());
    if (!head) {
      refuse(socket, 400, head.error());
      return;
    }
    if (credentials_pass(*head, expected)) {
      (void)socket.set_read_timeout(kConnectionTimeout);
      if (ascii::iequals(head->method, "CONNECT")) {
        handle_connect(core, std::move(socket), buffer, *head);
      } else {
        forward_plain(core, std::move(socket), buffer, *head);
      }
      return;
    }
    (void)socket.write_all(bytes_of(kAuthRefusal));
    auto body = http1::request_body(head->headers);
    if (!body || body->kind != http1::BodyKind::None || ++refusals >= kMaxCredentialRefusals) return;
  }
}

}  // namespace tovrel::broker::proxy::engine

namespace tovrel::broker::proxy::engine {
namespace {

}  // namespace

void serve_requests(ProxyCore& core, http1::Conn<tls::Stream>& program, const std::string& host, std::uint16_t port) {
  std::vector<swap::SwapSecret> views;
  std::vector<std::string> placeholders;
  for (const auto& s : core.secrets()) {
    views.push_back(swap::SwapSecret{s.placeholder, &s.value, s.hosts});
    placeholders.push_back(s.placeholder);
  }
  const auto pairs_of_run = base_pairs(core);
  // The answers' replacer for requests whose swap adds no echo pairs of its own: its
  // patterns are built once for the connection, not for every request.
  std::optional<http1::Replacer> run_replacer;
  std::optional<ServiceConn> service;
  bool carried = false;

  for (;;) {
    auto raw = program.read_head();
    if (!raw || !*raw) return;
    auto parsed = http1::parse_request_head((*raw)->bytes());
    if (!parsed) {
      refuse(program.stream(), 400, parsed.error());
      return;
    }
    auto& head = *parsed;
    auto event = ProxyEvent::for_request(host, port, head.method, head.target, core.secrets());
    auto refuse_request = [&](int status, std::string message) {
      refuse(program.stream(), status, message);
      core.record(with(event, ProxyOutcome::Refused, std::move(message)));
    };
    if (!target_is_path(head)) {
      refuse_request(400, "The request target is not a path. On a connection to a host of a secret, Tovrel takes only "
                          "a path (/...) as the target.");
      return;
    }
    const std::string* host_value = nullptr;
    int host_headers = 0;
    for (const auto& [n, v] : head.headers) {
      if (ascii::iequals(n, "host")) {
        ++host_headers;
        host_value = &v;
      }
    }
    if (host_headers != 1) {
      refuse_request(400, "The request needs exactly one Host header.");
      return;
    }
    if (!host_matches(*host_value, host, port)) {
      refuse_request(400, "The Host header does not match the CONNECT host.");
      return;
    }
    bool upgrade = head.header("upgrade") != nullptr;
    if (upgrade && !(head.method == "GET" && ws::has_token(head.headers, "upgrade", "websocket") &&
                     ws::has_token(head.headers, "connection", "upgrade"))) {
      refuse_request(501, "The run proxy supports only the WebSocket upgrade (GET with Upgrade: websocket).");
      return;
    }
    auto framing = http1::request_body(head.headers);
    if (!framing) {
      refuse_request(400, framing.error());
      return;
    }
    if (upgrade && framing->kind != http1::BodyKind::None) {
      refuse_request(400, "A WebSocket upgrade has no body.");
      return;
    }
    if (core.admission() && !core.admission()->covers(host, port)) {
      refuse(program.stream(), 403,
             "The exact scoped access consent expired, was revoked, or does not cover this host and port.");
      core.record(ProxyEvent::make(host, port, ProxyOutcome::Refused));
      return;
    }
    if (upgrade) ws::handshake_request(head.headers);
    auto swapped = swap::swap_request(head, host, port, views);
    if (!swapped) {
      refuse_request(403, swap_message(core, swapped.error(), host));
      return;
    }
    auto request_pairs = [&] {
      auto pairs = echo::clone_pairs(pairs_of_run);
      for (const auto& e : swapped->echoes) pairs.push_back(echo::Pair{e.from.clone(), e.to});
      return pairs;
    };
    if (upgrade) {
      websocket_session(core, program, service, host, port, *swapped, std::move(event), request_pairs());
      return;
    }
    if (const std::string* expect = head.header("expect"); expect && ascii::iequals(*expect, "100-continue")) {
      if (!program.stream().write_all(bytes_of("HTTP/1.1 100 Continue\r\n\r\n"))) return;
    }
    if (!swapped->used.empty()) carried = true;

    bool has_body = framing->kind != http1::BodyKind::None;
    std::optional<SecretBytes> answer_head;
    for (int attempt = 0; attempt < 2 && !answer_head; ++attempt) {
      bool reused = service.has_value();
      if (!service) {
        auto opened = open_service(core, host, port);
        if (!opened) {
          refuse(program.stream(), 502, kNoVerifiedService);
          core.record(with(event, ProxyOutcome::Failed, kServiceCheckFailed));
          return;
        }
        service.emplace(std::move(*opened));
      }
      auto delivered = deliver(core, service->conn.stream(), host, port, swapped->head.bytes());
      if (delivered == Delivery::NotAdmitted) {
        refuse_request(403, kConsentEnded);
        return;
      }
      bool failed = delivered == Delivery::WriteFailed;
      if (!failed && has_body) {
        http1::Scanner scanner(placeholders);
        auto body = send_body(program, service->conn.stream(), *framing, scanner);
        if (body.outcome == BodyOutcome::Placeholder) {
          service->conn.stream().socket().shutdown_both();
          refuse_request(403, fmt::format("The request body has the placeholder of {}. Tovrel does not put a real "
                                          "value into a request body, so the service would store or use the "
                                          "placeholder.",
                                          core.secret_name(body.secret)));
          return;
        }
        if (body.outcome == BodyOutcome::Broken) return;
        // A service that went away while it took the body is answered as a closed service.
        failed = body.outcome == BodyOutcome::ServiceGone;
      }
      if (!failed) {
        auto got = service->conn.read_head();
        if (got && *got) {
          answer_head = std::move(**got);
          break;
        }
      }
      service.reset();
      if (!(reused && !has_body)) break;
    }
    if (!answer_head) {
      refuse(program.stream(), 502, kServiceClosed);
      return;
    }

    http1::ResponseHead summary;
    AnswerOut out(program.stream());
    // One replacer for the heads and the body of the answer.
    std::optional<http1::Replacer> own_replacer;
    if (swapped->echoes.empty()) {
      if (!run_replacer) run_replacer.emplace(echo::clone_pairs(pairs_of_run));
      run_replacer->restart();
    } else {
      own_replacer.emplace(request_pairs());
    }
    http1::Replacer& replacer = own_replacer ? *own_replacer : *run_replacer;
    for (;;) {
      replacer.replace_final(answer_head->mutable_bytes());
      auto parsed_answer = http1::parse_response_head(answer_head->bytes(), head.method);
      if (!parsed_answer) {
        refuse(program.stream(), 502, kNotHttp);
        return;
      }
      summary = *parsed_answer;
      bool final_status = summary.status < 100 || summary.status > 199;
      if (carried && final_status && (summary.content_coded || summary.other_transfer_coding)) {
        refuse(program.stream(), 502, kCodedAnswer);
        core.record(with(event, ProxyOutcome::Failed, kCodedAnswer));
        return;
      }
      const bool body_waiting = final_status && summary.status != 101 &&
                                summary.framing.kind != http1::BodyKind::None && service->conn.buffered() > 0;
      if (!out.head(answer_head->bytes(), body_waiting)) return;
      if (final_status || summary.status == 101) break;
      auto next = service->conn.read_head();
      if (!next || !*next) return;
      answer_head = std::move(**next);
    }
    if (summary.status == 101) return;

    auto copied = http1::copy_response_body(service->conn, out, summary.framing, replacer);
    if (copied) copied = out.flush();
    // A service connection that carried a whole answer leaves a session for the next one
    // (its tickets came before that answer).
    if (copied && !std::exchange(service->session_kept, true)) {
      core.keep_session(host, port, service->conn.stream().resumable_session());
    }
    event.status = summary.status;
    event.secrets = used_names(core, swapped->used);
    event.outcome = event.secrets.empty() ? ProxyOutcome::Passed : ProxyOutcome::Swapped;
    if (replacer.hit) {
      event.reason = kRealValueEchoed;
    } else if (summary.content_coded) {
      event.reason = kCompressed;
    }
    core.record(std::move(event));
    if (!copied) return;
    if (summary.close) {
      service.reset();
      return;
    }
    if (head.wants_close()) return;
  }
}

namespace {

void websocket_session(ProxyCore& core, http1::Conn<tls::Stream>& program, std::optional<ServiceConn>& kept,
                       const std::string& host, std::uint16_t port, const swap::SwapResult& swapped, ProxyEvent event,
                       std::vector<echo::Pair> pairs) {
  auto gateway_failure = [&](const std::string& message) {
    refuse(program.stream(), 502, message);
    core.record(with(event, ProxyOutcome::Failed, message));
  };
  kept.reset();
  auto opened = open_service(core, host, port);
  if (!opened) {
    refuse(program.stream(), 502, kNoVerifiedService);
    core.record(with(event, ProxyOutcome::Failed, kServiceCheckFailed));
    return;
  }
  auto delivered = deliver(core, opened->conn.stream(), host, port, swapped.head.bytes());
  if (delivered == Delivery::NotAdmitted) {
    refuse(program.stream(), 403, kConsentEnded);
    core.record(with(event, ProxyOutcome::Refused, kConsentEnded));
    return;
  }
  if (delivered == Delivery::WriteFailed) {
    gateway_failure(kServiceClosed);
    return;
  }
  bool replaced = false;
  http1::ResponseHead summary;
  SecretBytes answer;
  for (;;) {
    auto got = opened->conn.read_head();
    if (!got || !*got) {
      gateway_failure(kServiceClosed);
      return;
    }
    answer = std::move(**got);
    replaced = http1::Replacer(echo::clone_pairs(pairs)).replace_final(answer.mutable_bytes()) || replaced;
    auto parsed = http1::parse_response_head(answer.bytes(), "GET");
    if (!parsed) {
      gateway_failure(kNotHttp);
      return;
    }
    summary = *parsed;
    if (summary.status >= 100 && summary.status <= 199 && summary.status != 101) {
      if (!program.stream().write_all(answer.bytes())) return;
      continue;
    }
    break;
  }
  event.status = summary.status;
  event.secrets = used_names(core, swapped.used);
  event.outcome = event.secrets.empty() ? ProxyOutcome::Passed : ProxyOutcome::Swapped;
  if (replaced) event.reason = kRealValueEchoed;

  if (summary.status != 101) {
    if (!swapped.used.empty() && (summary.content_coded || summary.other_transfer_coding)) {
      gateway_failure(kCodedAnswer);
      return;
    }
    if (!program.stream().write_all(answer.bytes())) return;
    http1::Replacer replacer(std::move(pairs));
    (void)http1::copy_response_body(opened->conn, program.stream(), summary.framing, replacer);
    if (replacer.hit) event.reason = kRealValueEchoed;
    core.record(std::move(event));
    return;
  }
  if (auto refusal = ws::check_accept(answer.bytes())) {
    gateway_failure(*refusal);
    return;
  }
  if (!program.stream().write_all(answer.bytes())) return;
  core.record(event);

  auto program_ahead = program.take_buffered();
  auto tracked = std::move(opened->tracked);
  auto [service_stream, service_ahead] = std::move(opened->conn).into_parts();
  auto [program_stream, more_ahead] = std::move(program).into_parts();
  program_ahead.append(more_ahead.bytes());
  (void)program_stream.socket().set_read_timeout(std::chrono::seconds(1));
  (void)service_stream.socket().set_read_timeout(std::chrono::seconds(1));
  ws::TlsEndpoint program_end(std::move(program_stream));
  ws::TlsEndpoint service_end(std::move(service_stream));

  ws::RelaySecrets secrets;
  for (const auto& s : core.secrets()) {
    secrets.placeholders.push_back(s.placeholder);
    secrets.names.push_back(s.name);
  }
  secrets.pairs = std::move(pairs);
  ws::relay(program_end, service_end, std::move(program_ahead), std::move(service_ahead), secrets, ws::Limits{},
            [&](const ws::Report& r) {
              switch (r.kind) {
                case ws::Report::Kind::ProgramRefused:
                  core.record(with(event, ProxyOutcome::Refused, r.message));
                  break;
                case ws::Report::Kind::ServiceRefused:
                  core.record(with(event, ProxyOutcome::Failed, r.message));
                  break;
                case ws::Report::Kind::Replaced:
                  core.record(with(event, event.outcome,
                                   "A WebSocket frame had a real value. The program got the placeholder."));
                  break;
              }
            });
}

}  // namespace
}  // namespace tovrel::broker::proxy::engine
