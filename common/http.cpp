/*
 * Carries HTTP/1.1 exchanges over plain loopback connections or TLS, directly or through a proxy
 * tunnel. A request is checked before a socket is opened, then written to a Conn, which turns its
 * deadline into socket timeouts, and the answer is parsed from an AnswerSource over the same Conn.
 * Failures are reduced to a few HttpFailure values on the way out. KeptConnection holds at most
 * one idle connection under its mutex for a later request with the same key, and put_file streams
 * a file once the server has agreed to take it.
 */
#include "common/http.hpp"

#include <sys/socket.h>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/codec.hpp"
#include "common/http_proxy.hpp"
#include "common/http_request_head.hpp"
#include "common/thread.hpp"
#include "common/unique_fd.hpp"

namespace tovrel::http {
namespace {

using io::IoError;
using io::IoKind;
using namespace std::chrono_literals;

// The cap for one address, so that a silent address does not use up the time left for the next
// ones.
constexpr auto kConnectAttempt = 5s;
// Applies to each read and write of `get` separately, not to the exchange as a whole.
constexpr auto kGetIoLimit = 10s;
constexpr auto kUploadDeadline = 900s;
// Bounds a single stalled read or write of an upload, while the deadline above bounds the whole
// upload.
constexpr auto kUploadIdleCap = 30s;
constexpr std::size_t kMaxHost = 253;
// A proxy's answer to CONNECT is a status line and a few headers.
constexpr std::size_t kMaxTunnelHead = 8'192;
constexpr std::string_view kUserAgent = "tovrel-broker/0";

const char* const kNoPath = "The destination must be a host and an optional port, with no path.";
const char* const kBadHost = "The destination host is not valid.";
const char* const kBadPort = "The destination port is not valid.";

using ascii::iequals;
using ascii::parse_port;
using ascii::to_lower;
using ascii::trim;

struct HostPort {
  std::string host;
  std::optional<std::uint16_t> port;  // absent: the default
};

// Splits at the closing bracket if there is one, otherwise at the last colon. "[::1]:8080" gives
// host "[::1]" and port 8080; "a.example" gives the fallback port. An absent fallback makes the
// port mandatory.
Expected<HostPort, std::string> split_host_port(std::string_view text, std::optional<std::uint16_t> fallback) {
  std::string_view host;
  std::optional<std::string_view> port_text;
  if (auto close = text.find(']'); close != std::string_view::npos) {
    // The brackets stay in the host; parse_destination strips them for https and compares them as
    // part of "[::1]" for http.
    host = text.substr(0, close + 1);
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::unexpected(std::string("The port is not valid."));
      port_text = rest.substr(1);
    }
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  } else {
    host = text;
  }
  if (!port_text) {
    if (!fallback) return std::unexpected(std::string("The destination must have a port."));
    return HostPort{std::string(host), fallback};
  }
  auto port = parse_port(*port_text);
  if (!port) return std::unexpected(std::string(kBadPort));
  return HostPort{std::string(host), port};
}

// Also refuses an empty rest and the "@" of a user name, so what passes can only be a host with an
// optional port.
bool path_free(std::string_view rest) {
  return !rest.empty() && rest.find_first_of("/?#@ ") == std::string_view::npos;
}

// Only one slash is forgiven: "a.example/" becomes "a.example", but "a.example//" keeps a slash
// and path_free refuses it.
std::string_view strip_one_slash(std::string_view rest) {
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return rest;
}

// A connection with an optional deadline and idle cap; plain or TLS.
class Conn final : public AnswerStream {
 public:
  Conn(io::Socket socket, std::optional<Clock::time_point> deadline, std::optional<Clock::duration> idle_cap)
      : plain_(std::move(socket)), deadline_(deadline), idle_cap_(idle_cap) {}

  // Consumes the plain socket: it moves into the TLS stream, and if the handshake fails the Conn
  // cannot be used further. The callers in this file drop it in that case.
  io::IoResult<void> start_tls(const TlsClient& tls, const std::string& host) {
    // The handshake both reads and writes, so both timeouts are set before it starts.
    if (auto t = arm(true); !t) return t;
    if (auto t = arm(false); !t) return t;
    auto stream = tls::Stream::connect(std::move(plain_), tls.config(), host);
    if (!stream) return std::unexpected(stream.error());
    // From here reads, writes and socket() go through the stream, since they test whether tls_ is
    // set.
    tls_.emplace(std::move(*stream));
    return {};
  }

  // A reader's deadline can only bring the connection's own forward.
  io::IoResult<std::size_t> read_before(std::span<std::uint8_t> out, std::optional<Clock::time_point> deadline) override {
    for (;;) {
      // The timeout is set again on each pass, so a retry after an interruption gets only the time
      // still left.
      if (auto t = arm(true, deadline); !t) return std::unexpected(t.error());
      auto n = tls_ ? tls_->read_some(out) : plain_.read_some(out);
      if (!n && n.error().kind == IoKind::interrupted) continue;
      // Any close ends the answer here, a TLS one without its closing alert too.
      if (!n && n.error().kind == IoKind::unexpected_eof) {
        cut_ = true;
        return 0;
      }
      // carry compares this count before and after a request to learn whether any part of an
      // answer arrived.
      if (n) received_ += *n;
      return n;
    }
  }
  bool cut() const override { return cut_; }
  // Bytes of answers read on this connection so far.
  std::uint64_t received() const { return received_; }

  io::IoResult<void> write_all(std::span<const std::uint8_t> data) {
    if (auto t = arm(false); !t) return t;
    if (tls_) return tls_->write_all(data);
    return plain_.write_all(data);
  }

  // Only stores the values; they reach the socket when the next read or write arms its timeout.
  void set_limits(std::optional<Clock::time_point> deadline, std::optional<Clock::duration> idle_cap) {
    deadline_ = deadline;
    idle_cap_ = idle_cap;
  }

  bool deadline_passed() const { return deadline_ && Clock::now() >= *deadline_; }
  int fd() const { return socket().fd(); }

 private:
  // After start_tls the plain socket has been moved from, so the descriptor must come from the
  // stream.
  const io::Socket& socket() const { return tls_ ? tls_->socket() : plain_; }

  // Sets the socket timeout to the time left until the earlier deadline, cut to the idle cap. With
  // 600 s left and a cap of 30 s it is 30 s; with 20 s left it is 20 s. Without a deadline it
  // returns at once, so timeouts set on the socket beforehand stay in force and the idle cap has
  // no effect.
  io::IoResult<void> arm(bool reading, std::optional<Clock::time_point> sooner = std::nullopt) {
    auto deadline = deadline_;
    if (sooner && (!deadline || *sooner < *deadline)) deadline = sooner;
    if (!deadline) return {};
    auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(IoError{IoKind::timed_out, false, false, "deadline"});
    if (idle_cap_ && *idle_cap_ < left) left = *idle_cap_;
    // A remainder below one microsecond would be cut to 0, which the socket timeout options take
    // as no limit at all.
    auto us = std::max<std::chrono::microseconds>(std::chrono::duration_cast<std::chrono::microseconds>(left), 1us);
    return reading ? socket().set_read_timeout(us) : socket().set_write_timeout(us);
  }

  io::Socket plain_;
  std::optional<tls::Stream> tls_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::duration> idle_cap_;
  bool cut_ = false;
  std::uint64_t received_ = 0;
};

// Tries the addresses in order and returns the first connection. If all fail, the failure of the
// last one is reported, and an empty list gives Connect. A deadline that passes between attempts
// gives Timeout, whatever failed before.
HttpResult<io::Socket> connect_before(const std::vector<io::SocketAddr>& addrs, Clock::time_point deadline) {
  std::optional<HttpFailure> last;
  for (const auto& addr : addrs) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(HttpFailure::Timeout);
    // With 12 s left and three silent addresses, the attempts get 5 s, 5 s and the remaining 2 s.
    auto limit = std::min<Clock::duration>(left, kConnectAttempt);
    // The floor of 1 ms keeps a tiny remainder from being rounded down to zero.
    auto s = io::connect_tcp(addr, std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(limit)));
    if (s) return std::move(*s);
    last = classify(s.error());
  }
  return std::unexpected(last.value_or(HttpFailure::Connect));
}

// The lookup call takes no time limit, so it runs on its own thread and only the wait for its
// result is bounded by the deadline.
HttpResult<std::vector<io::SocketAddr>> resolve_before(const std::string& host, std::uint16_t port,
                                                       Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return std::unexpected(HttpFailure::Timeout);
  // The promise is shared because the thread may still set it after this function has returned;
  // host and port are copied into the thread for the same reason.
  auto promise = std::make_shared<std::promise<io::IoResult<std::vector<io::SocketAddr>>>>();
  auto future = promise->get_future();
  try {
    // Never joined: a lookup that outlives the deadline finishes on its own and is dropped.
    std::thread([promise, host, port] {
      set_thread_name("tovrel-http-lookup");
      promise->set_value(io::resolve(host, port));
    }).detach();
  } catch (const std::system_error&) {
    // Starting a thread throws system_error when the system cannot provide one; that becomes an
    // ordinary failure to connect.
    return std::unexpected(HttpFailure::Connect);
  }
  if (future.wait_until(deadline) != std::future_status::ready) return std::unexpected(HttpFailure::Timeout);
  io::IoResult<std::vector<io::SocketAddr>> addrs;
  try {
    addrs = future.get();
  } catch (const std::future_error&) {
    return std::unexpected(HttpFailure::Connect);
  }
  // A failed lookup and an empty result look the same to the caller.
  if (!addrs || addrs->empty()) return std::unexpected(HttpFailure::Connect);
  return std::move(*addrs);
}

// Opens a connection that is ready for the request, TLS handshake included. Callers without an
// idle cap spend their one deadline on connecting too.
HttpResult<Conn> open_before(const DestinationUrl& dest, Clock::time_point deadline,
                             std::optional<Clock::duration> idle_cap, const TlsClient* tls) {
  auto connect_deadline = deadline;
  // An upload's deadline is long, so looking up, connecting and the handshake together get at most
  // 30 s of it.
  if (idle_cap) connect_deadline = std::min(deadline, Clock::now() + 30s);
  if (const auto* lb = dest.loopback()) {
    // Plain text may go only to this computer, so the address itself is tested here and not just
    // the form of the destination.
    if (!lb->addr.is_loopback()) return std::unexpected(HttpFailure::Protocol);
    auto s = connect_before({lb->addr}, connect_deadline);
    if (!s) return std::unexpected(s.error());
    return Conn(std::move(*s), deadline, idle_cap);
  }
  const auto& https = *dest.https();
  if (tls == nullptr || !tls::valid_server_name(https.host)) return std::unexpected(HttpFailure::Protocol);
  auto addrs = resolve_before(https.host, https.port, connect_deadline);
  if (!addrs) return std::unexpected(addrs.error());
  auto s = connect_before(*addrs, connect_deadline);
  if (!s) return std::unexpected(s.error());
  // The handshake runs under the shorter connect deadline and without the idle cap.
  Conn conn(std::move(*s), connect_deadline, std::nullopt);
  if (auto t = conn.start_tls(*tls, https.host); !t) return std::unexpected(classify(t.error()));
  // From here the full deadline and the idle cap apply.
  conn.set_limits(deadline, idle_cap);
  return conn;
}

// The reply of one exchange: a response, or (uploads) the signal to send the body.
struct Continue {};
using Reply = std::variant<HttpResponse, Continue>;

// A malformed answer and one that ended early both become Protocol, while a stream error is sorted
// by classify, so a timeout in the middle of an answer stays a Timeout.
HttpFailure failure_of(const AnswerError& error) {
  switch (error.kind) {
    case AnswerError::Kind::Malformed:
    case AnswerError::Kind::EndedEarly: return HttpFailure::Protocol;
    case AnswerError::Kind::TooLarge: return HttpFailure::TooLarge;
    case AnswerError::Kind::Stream: return classify(error.io);
  }
  return HttpFailure::Protocol;
}

// Reads up to a complete response, which takes the source's bytes with it. With
// `expect_continue`, a 100 head ends the read with Continue; other 1xx heads are skipped
// when `skip_informational`.
HttpResult<Reply> read_reply(AnswerSource& source, bool expect_continue, bool skip_informational,
                             bool* reusable = nullptr, const AnswerRules& rules = kAnswerRules) {
  for (;;) {
    auto head = read_answer_head(source);
    if (!head) return std::unexpected(failure_of(head.error()));
    // Checked on an informational head too, before it is dropped.
    auto framing = body_framing(head->status, head->headers, rules);
    if (!framing) return std::unexpected(failure_of(framing.error()));
    if (skip_informational && head->status >= 100 && head->status <= 199) {
      if (expect_continue && head->status == 100) return Reply(Continue{});
      continue;
    }
    // The source is moved only for a final answer. When the function returns Continue instead, the
    // caller's source still holds any bytes read past the 100 head.
    BodyReader reader(*framing, std::move(source));
    auto body = read_body(reader);
    if (!body) return std::unexpected(failure_of(body.error()));
    // The flag is written only on success, so the caller must start it as false. A connection may
    // carry another request only if the answer was HTTP/1.1, did not ask to close and was read in
    // full.
    if (reusable != nullptr) *reusable = head->http11 && !asks_close(head->headers) && reader.whole();
    return Reply(HttpResponse{head->status, std::move(head->headers), std::move(*body)});
  }
}

HttpResult<HttpResponse> send_before(Conn& conn, const SecretBytes& request, bool plain,
                                     const AnswerRules& rules = kAnswerRules) {
  if (auto w = conn.write_all(request.bytes()); !w) return std::unexpected(classify(w.error()));
  if (plain && conn.deadline_passed()) return std::unexpected(HttpFailure::Timeout);
  AnswerSource source(conn, SecretBytes(), rules);
  // Continue is not asked for, so the reply can only be a response and the std::get below cannot
  // throw.
  auto reply = read_reply(source, false, false, nullptr, rules);
  if (!reply) return std::unexpected(reply.error());
  return std::move(std::get<HttpResponse>(*reply));
}

bool bearer_ok(const SecretText& token) { return valid_token(token.view()); }

std::string_view method_text(HttpMethod m) {
  switch (m) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Delete: return "DELETE";
  }
  return "GET";
}

std::string_view body_type(BodyKind k) {
  switch (k) {
    case BodyKind::Json: return "application/json";
    case BodyKind::Form: return "application/x-www-form-urlencoded";
    case BodyKind::Jose: return "application/jose+json";
  }
  return "application/json";
}

// The reserved names are those that the request builder writes itself or that govern the
// connection and the framing. A second Content-Length, for example, could change where the body
// seems to end. Authorization is reserved only when a bearer token is given, so otherwise a caller
// may supply its own.
bool forbidden_header(std::string_view name, bool has_bearer) {
  static constexpr std::string_view kReserved[] = {"te", "host", "expect", "upgrade", "trailer", "user-agent",
                                                   "keep-alive", "connection", "content-type", "content-length",
                                                   "transfer-encoding"};
  for (auto r : kReserved) {
    if (iequals(name, r)) return true;
  }
  return has_bearer && iequals(name, "authorization");
}

// One bad header refuses the whole request; nothing is dropped or repaired.
HttpResult<void> check_headers(const HttpRequest& request) {
  if (request.headers.size() > kMaxHeaders) return std::unexpected(HttpFailure::Protocol);
  for (std::size_t i = 0; i < request.headers.size(); ++i) {
    const auto& [name, value] = request.headers[i];
    if (name.empty() || name.size() > 64 || !std::all_of(name.begin(), name.end(), token_char)) {
      return std::unexpected(HttpFailure::Protocol);
    }
    if (value.size() > kMaxHeaderValue || (!value.empty() && (value.front() == ' ' || value.back() == ' ')) ||
        !printable(value, 0x20)) {
      return std::unexpected(HttpFailure::Protocol);
    }
    // Names are compared without regard to case, so "X-A" and "x-a" count as a duplicate. The
    // pairwise search stays small because the number of headers was limited first.
    for (std::size_t j = 0; j < i; ++j) {
      if (iequals(request.headers[j].first, name)) return std::unexpected(HttpFailure::Protocol);
    }
    if (forbidden_header(name, request.bearer.has_value())) return std::unexpected(HttpFailure::Protocol);
  }
  return {};
}

}  // namespace

// The default port 443 is left out and an IPv6 host gets its brackets back: "::1" with port 8443
// gives "[::1]:8443". The result also forms the start of the key for kept connections.
std::string DestinationUrl::host_header() const {
  if (const auto* lb = loopback()) return lb->host_header;
  const auto& h = std::get<Https>(value_);
  std::string host = h.host.find(':') != std::string::npos ? "[" + h.host + "]" : h.host;
  if (h.port == 443) return host;
  return fmt::format("{}:{}", host, h.port);
}

Expected<DestinationUrl, std::string> parse_destination(std::string_view input) {
  auto text = trim(input);
  if (text.starts_with("https://")) {
    auto rest = strip_one_slash(text.substr(8));
    if (!path_free(rest)) return std::unexpected(std::string(kNoPath));
    auto hp = split_host_port(rest, 443);
    if (!hp) return std::unexpected(hp.error());
    // The brackets of an IPv6 host are removed, because the stored host is used for the lookup and
    // the certificate check; host_header puts them back.
    std::string_view host = hp->host;
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    bool chars_ok = std::all_of(host.begin(), host.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
             c == ':';
    });
    auto lowered = to_lower(host);
    if (host.empty() || host.size() > kMaxHost || !chars_ok || !tls::valid_server_name(lowered)) {
      return std::unexpected(std::string(kBadHost));
    }
    return DestinationUrl(Https{lowered, *hp->port});
  }
  if (text.starts_with("http://")) {
    auto rest = strip_one_slash(text.substr(7));
    if (!path_free(rest)) return std::unexpected(std::string(kNoPath));
    // "[::1]" contains colons but no port, so the search for a colon alone would let it through;
    // the final bracket gives it away.
    if (rest.find(':') == std::string_view::npos || rest.back() == ']') {
      return std::unexpected(std::string("A loopback destination must have a port."));
    }
    auto hp = split_host_port(rest, std::nullopt);
    if (!hp) return std::unexpected(hp.error());
    io::SocketAddr addr;
    // "localhost" is mapped straight to the IPv4 loopback address, without a lookup. The
    // comparison is exact, so "LOCALHOST" is refused.
    if (hp->host == "127.0.0.1" || hp->host == "localhost") {
      addr = io::SocketAddr::loopback_v4(*hp->port);
    } else if (hp->host == "[::1]") {
      addr = io::SocketAddr::loopback_v6(*hp->port);
    } else {
      return std::unexpected(std::string("Plain http:// is permitted only on this computer. Use https://."));
    }
    // The Host header keeps the name as written, so "localhost:8080" stays that way although the
    // connection goes to 127.0.0.1.
    return DestinationUrl(Loopback{fmt::format("{}:{}", hp->host, *hp->port), addr});
  }
  return std::unexpected(std::string("The destination must start with https://."));
}

std::string PinnedVerifier::debug() const { return fmt::format("PinnedVerifier {{ pin: {} }}", pin.text()); }

// Only the kind of a configuration error is replaced; its other fields pass through, so classify
// cannot take it for a timeout.
io::IoResult<TlsClient> TlsClient::from_verified(io::IoResult<tls::ClientConfig> config) {
  if (!config) {
    auto e = config.error();
    e.kind = IoKind::other;
    return std::unexpected(e);
  }
  TlsClient c;
  c.config_ = std::move(*config);
  return c;
}

io::IoResult<TlsClient> TlsClient::build(std::span<const Bytes> extra_roots) {
  return from_verified(tls::ClientConfig::verified(extra_roots));
}

io::IoResult<TlsClient> TlsClient::build_on_first_use(std::span<const Bytes> extra_roots) {
  return from_verified(tls::ClientConfig::verified_on_first_use(extra_roots));
}

io::IoResult<TlsClient> TlsClient::pinned(net::pin::Pin pin) {
  PinnedVerifier verifier(pin);
  // The callback holds its own copy of the verifier and so does not depend on the lifetime of this
  // client. "http/1.1" is the one protocol offered, as this code speaks no other.
  auto config = tls::ClientConfig::leaf_checked(
      [verifier](std::span<const std::uint8_t> der) { return verifier.accepts(der); }, {"http/1.1"});
  if (!config) return std::unexpected(config.error());
  TlsClient c;
  c.config_ = std::move(*config);
  // Kept so that kept_key can put the pin into the key of a kept connection.
  c.verifier_ = verifier;
  return c;
}

bool is_pin_mismatch(const io::IoError& error) { return error.from_tls && error.pin_mismatch; }

bool is_certificate_refused(const io::IoError& error) { return error.from_tls && error.certificate_refused; }

std::string_view debug_name(HttpFailure failure) {
  switch (failure) {
    case HttpFailure::Connect: return "Connect";
    case HttpFailure::Timeout: return "Timeout";
    case HttpFailure::Tls: return "Tls";
    case HttpFailure::Protocol: return "Protocol";
    case HttpFailure::TooLarge: return "TooLarge";
    case HttpFailure::Certificate: return "Certificate";
  }
  return "Connect";
}

// The order matters: a refused certificate wins over a timeout, and a TLS error over the remaining
// kinds. Whatever matches no test, such as a refused or reset connection, is Connect.
HttpFailure classify(const io::IoError& error) {
  // A socket read or write that runs into its timeout may report would_block instead of timed_out,
  // so both count.
  bool timed = error.kind == IoKind::timed_out || error.kind == IoKind::would_block;
  if (error.from_tls && (error.pin_mismatch || error.certificate_refused)) return HttpFailure::Certificate;
  if (error.from_tls) return timed ? HttpFailure::Timeout : HttpFailure::Tls;
  if (timed) return HttpFailure::Timeout;
  if (error.kind == IoKind::invalid_data) return HttpFailure::Tls;
  return HttpFailure::Connect;
}

// Returns the first match, ignoring case. The view points into this response and must not outlive
// it.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Has no overall deadline: each address gets its own connect limit, and afterwards each read and
// write is limited separately. A slow server can therefore take longer in total than any single
// limit.
HttpResult<HttpResponse> get(const DestinationUrl& dest, std::string_view path, const SecretText& bearer,
                             const TlsClient* tls) {
  if (!valid_path(path) || !bearer_ok(bearer)) return std::unexpected(HttpFailure::Protocol);
  if (dest.https() && tls == nullptr) return std::unexpected(HttpFailure::Protocol);
  std::vector<io::SocketAddr> addrs;
  if (const auto* lb = dest.loopback()) {
    if (!lb->addr.is_loopback()) return std::unexpected(HttpFailure::Protocol);
    addrs.push_back(lb->addr);
  } else {
    auto found = io::resolve(dest.https()->host, dest.https()->port);
    if (!found) return std::unexpected(HttpFailure::Connect);
    addrs = std::move(*found);
  }
  std::optional<io::Socket> socket;
  for (const auto& addr : addrs) {
    auto s = io::connect_tcp(addr, kConnectAttempt);
    if (s) {
      socket = std::move(*s);
      break;
    }
  }
  // A socket whose timeouts cannot be set is not used, since it could then block without end.
  if (!socket || !socket->set_read_timeout(kGetIoLimit) || !socket->set_write_timeout(kGetIoLimit)) {
    return std::unexpected(HttpFailure::Connect);
  }
  // With no deadline given, the Conn leaves the timeouts just set on the socket alone.
  Conn conn(std::move(*socket), std::nullopt, std::nullopt);
  if (const auto* h = dest.https()) {
    if (auto t = conn.start_tls(*tls, h->host); !t) return std::unexpected(classify(t.error()));
  }
  auto host = dest.host_header();
  RequestHead r("GET", path);
  r.header("Host", host);
  r.header("Authorization", "Bearer ", bearer.view());
  r.header("Accept", "application/json");
  r.header("User-Agent", kUserAgent);
  r.header("Connection", "close");
  auto request = r.finish();
  return send_before(conn, request, false);
}

namespace {

// The whole request of `send_with`, checked, as bytes.
HttpResult<SecretBytes> request_bytes(const DestinationUrl& dest, const HttpRequest& request, const TlsClient* tls,
                                      bool close = true) {
  if (!valid_path(request.path) || request.path.size() > kMaxPath) return std::unexpected(HttpFailure::Protocol);
  if (request.bearer && !bearer_ok(*request.bearer)) return std::unexpected(HttpFailure::Protocol);
  if (request.secret_header) {
    const auto& [name, value] = *request.secret_header;
    // The secret header is held apart from the ordinary ones, so it gets its own check of the
    // name, and its value must pass the same test as a bearer token.
    if (name.empty() || name.size() > 64 || !std::all_of(name.begin(), name.end(), token_char) || !bearer_ok(value) ||
        forbidden_header(name, request.bearer.has_value())) {
      return std::unexpected(HttpFailure::Protocol);
    }
  }
  bool no_body_method = request.method == HttpMethod::Get || request.method == HttpMethod::Delete;
  // A body on GET or DELETE is refused rather than silently left out.
  if (request.body && no_body_method) return std::unexpected(HttpFailure::Protocol);
  if (auto h = check_headers(request); !h) return std::unexpected(h.error());
  if (request.body && request.body->second.size() > request.max_body) return std::unexpected(HttpFailure::TooLarge);
  // send_through and KeptConnection::send rely on this test when they dereference `tls` for an
  // https destination.
  if (dest.https() && tls == nullptr) return std::unexpected(HttpFailure::Protocol);

  auto host = dest.host_header();
  std::string length;
  RequestHead r(method_text(request.method), request.path);
  r.header("Host", host);
  if (request.bearer) r.header("Authorization", "Bearer ", request.bearer->view());
  if (request.secret_header) r.header(request.secret_header->first, request.secret_header->second.view());
  // Accept is not a reserved name, so a caller's own value takes the place of the JSON default
  // instead of being sent beside it.
  bool caller_accept = false;
  for (const auto& [name, value] : request.headers) {
    r.header(name, value);
    caller_accept = caller_accept || iequals(name, "accept");
  }
  if (request.body) {
    length = std::to_string(request.body->second.size());
    r.header("Content-Type", body_type(request.body->first));
    r.header("Content-Length", length);
  } else if (!no_body_method) {
    // POST and PUT without a body state a length of 0, so the server does not wait for one or ask
    // for a length.
    r.header("Content-Length", "0");
  }
  if (!caller_accept) r.header("Accept", "application/json");
  r.header("User-Agent", kUserAgent);
  // KeptConnection passes false to leave the connection open for a later request.
  if (close) r.header("Connection", "close");
  return r.finish(request.body ? request.body->second.view() : std::string_view());
}

// The proxy's answer to CONNECT, read byte by byte up to its blank line so that nothing
// of the tunnel is taken with it; a 2xx status opens the tunnel.
bool tunnel_opened(Conn& conn) {
  std::string head;
  std::uint8_t byte = 0;
  while (!head.ends_with("\r\n\r\n")) {
    // Bounds what a proxy can make this loop collect if the blank line does not come.
    if (head.size() >= kMaxTunnelHead) return false;
    auto n = conn.read_before(std::span(&byte, 1), std::nullopt);
    if (!n || *n == 0) return false;
    head.push_back(static_cast<char>(byte));
  }
  // The indexes stay in range: the prefix has 10 characters and the blank line adds 4, so the head
  // has at least 14. In "HTTP/1.1 200 OK" the status is at 9 to 11 and the space at 12. The prefix
  // test must stay first, because it guards the lookups after it.
  const auto digit = [&head](std::size_t at) { return head[at] >= '0' && head[at] <= '9'; };
  return (head.starts_with("HTTP/1.1 2") || head.starts_with("HTTP/1.0 2")) && digit(10) && digit(11) &&
         (head[12] == ' ' || head[12] == '\r');
}

// Everything before the tunnel carries the request is a failure to connect: nothing left.
HttpResult<Conn> open_through(const ProxyServer& proxy, const Https& target, Clock::time_point deadline,
                              const TlsClient& tls) {
  if (!tls::valid_server_name(target.host)) return std::unexpected(HttpFailure::Protocol);
  auto addrs = resolve_before(proxy.host, proxy.port, deadline);
  if (!addrs) return std::unexpected(HttpFailure::Connect);
  auto s = connect_before(*addrs, deadline);
  if (!s) return std::unexpected(HttpFailure::Connect);
  Conn conn(std::move(*s), deadline, std::nullopt);
  const bool v6 = target.host.find(':') != std::string::npos;
  // CONNECT needs the port even when it is 443, so host_header, which leaves that port out, cannot
  // be used here.
  const std::string authority = fmt::format("{}{}{}:{}", v6 ? "[" : "", target.host, v6 ? "]" : "", target.port);
  RequestHead r("CONNECT", authority);
  r.header("Host", authority);
  // The proxy's credentials go only into this request, not into the one sent through the tunnel.
  if (proxy.authorization) r.header("Proxy-Authorization", proxy.authorization->view());
  r.header("User-Agent", kUserAgent);
  if (!conn.write_all(r.finish().bytes()) || !tunnel_opened(conn)) return std::unexpected(HttpFailure::Connect);
  // The handshake is with the target, under the target's name, so the proxy passes on encrypted
  // bytes. From here a failure keeps its own kind and is no longer folded into Connect.
  if (auto t = conn.start_tls(tls, target.host); !t) return std::unexpected(classify(t.error()));
  return conn;
}

}  // namespace

// Only ever raises the limits. A max_answer at or below kMaxBuffered keeps the default rules; a
// larger one becomes the limit for the whole answer, for one chunk and for the body.
AnswerRules answer_rules_for(std::size_t max_answer) {
  AnswerRules rules = kAnswerRules;
  if (max_answer <= kMaxBuffered) return rules;
  rules.max_answer = max_answer;
  rules.max_chunk = max_answer;
  rules.max_body = max_answer;
  return rules;
}

HttpResult<HttpResponse> send_with(const DestinationUrl& dest, const HttpRequest& request, Clock::time_point deadline,
                                   const TlsClient* tls) {
  // The request is built before connecting, so an invalid one costs no connection.
  auto bytes = request_bytes(dest, request, tls);
  if (!bytes) return std::unexpected(bytes.error());
  auto conn = open_before(dest, deadline, std::nullopt, tls);
  if (!conn) return std::unexpected(conn.error());
  return send_before(*conn, *bytes, dest.loopback() != nullptr, answer_rules_for(request.max_answer));
}

HttpResult<HttpResponse> send_through(const ProxyServer& proxy, const DestinationUrl& dest,
                                      const HttpRequest& request, Clock::time_point deadline, const TlsClient* tls) {
  const auto* https = dest.https();
  // Only https goes through a proxy, since a loopback destination is on this computer.
  if (https == nullptr) return std::unexpected(HttpFailure::Protocol);
  auto bytes = request_bytes(dest, request, tls);
  if (!bytes) return std::unexpected(bytes.error());
  auto conn = open_through(proxy, *https, deadline, *tls);
  if (!conn) return std::unexpected(conn.error());
  return send_before(*conn, *bytes, false, answer_rules_for(request.max_answer));
}

HttpResult<HttpResponse> post_json(const DestinationUrl& dest, std::string_view path,
                                   std::span<const std::uint8_t> body, const SecretText* bearer,
                                   std::chrono::milliseconds timeout, const TlsClient* tls) {
  if (!valid_path(path) || (bearer != nullptr && !bearer_ok(*bearer))) return std::unexpected(HttpFailure::Protocol);
  if (dest.https() && tls == nullptr) return std::unexpected(HttpFailure::Protocol);
  // The clock starts before the lookup and the connection, so the timeout covers the whole
  // exchange.
  auto deadline = Clock::now() + timeout;
  auto host = dest.host_header();
  auto length = std::to_string(body.size());
  RequestHead r("POST", path);
  r.header("Host", host);
  if (bearer != nullptr) r.header("Authorization", "Bearer ", bearer->view());
  r.header("Content-Type", "application/json");
  r.header("Accept", "application/json");
  r.header("Content-Length", length);
  r.header("User-Agent", kUserAgent);
  r.header("Connection", "close");
  auto bytes = r.finish(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  auto conn = open_before(dest, deadline, std::nullopt, tls);
  if (!conn) return std::unexpected(conn.error());
  return send_before(*conn, bytes, dest.loopback() != nullptr);
}

// A connection waiting for its next request. `key` must match that request exactly, and `since` is
// when the last answer was finished, from which kReuseWithin is counted.
struct KeptConnection::Idle {
  std::string key;
  Conn conn;
  Clock::time_point since;
};

namespace {

// What a connection is trusted for: the destination, the proxy it goes through and the
// certificate check it passed.
std::string kept_key(const DestinationUrl& dest, const TlsClient* tls, const ProxyServer* proxy) {
  std::string key = dest.host_header();
  // For a TLS destination on port 443 through a proxy the key reads like "a.example tls via
  // p:3128". A pin is part of it, so a connection checked against one pin is not used for a client
  // with another.
  key += dest.https() ? " tls" : " plain";
  if (tls != nullptr && tls->verifier()) key += " pin " + tls->verifier()->pin.text();
  if (proxy != nullptr) key += fmt::format(" via {}:{}", proxy->host, proxy->port);
  return key;
}

// An idle kept connection that has something to read was closed or spoke out of turn.
bool quiet(const Conn& conn) {
  pollfd p{conn.fd(), POLLIN, 0};
  // A timeout of 0 makes poll answer at once. Data, a hangup, an error or a failed poll all give a
  // value other than 0, and the connection is then not reused.
  return ::poll(&p, 1, 0) == 0;
}

// GET, PUT and DELETE are idempotent in HTTP, so sending one twice has the effect of sending it
// once; a POST might act twice.
bool repeats_harmlessly(HttpMethod method) { return method != HttpMethod::Post; }

// What one attempt came to. Besides the answer it records how far the request got, from which
// KeptConnection::send decides whether it may be repeated.
struct Carried {
  HttpResult<HttpResponse> answer;
  bool written = false;   // the whole request went out
  bool answered = false;  // some byte of an answer came back
  bool reusable = false;
};

Carried carry(Conn& conn, const SecretBytes& request, bool plain, const AnswerRules& rules) {
  Carried out{std::unexpected(HttpFailure::Connect)};
  // The count runs over the connection's whole life and includes earlier answers, so only the
  // growth from here on counts.
  const std::uint64_t before = conn.received();
  if (auto w = conn.write_all(request.bytes()); !w) {
    // `written` stays false after a failed write, and this lets send repeat even a POST on a fresh
    // connection.
    out.answer = std::unexpected(classify(w.error()));
    return out;
  }
  out.written = true;
  if (plain && conn.deadline_passed()) {
    out.answer = std::unexpected(HttpFailure::Timeout);
    return out;
  }
  AnswerSource source(conn, SecretBytes(), rules);
  auto reply = read_reply(source, false, false, &out.reusable, rules);
  // Recorded before the reply is examined, so a broken or partial answer counts as answered too
  // and rules out a repeat.
  out.answered = conn.received() > before;
  if (!reply) {
    out.answer = std::unexpected(reply.error());
    return out;
  }
  out.answer = std::move(std::get<HttpResponse>(*reply));
  return out;
}

}  // namespace

// The stop is permanent: a later watch fails, and a call already waiting on the socket is woken.
void CallStop::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // shutdown ends a blocked read or write but leaves the descriptor open, as the Conn still owns
  // and closes it. The lock is held meanwhile, so unwatch cannot finish in between and let the
  // number be closed and reused.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool CallStop::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

// The test and the registration happen under one lock, so a stop either comes first and is seen
// here or comes later and finds the descriptor.
bool CallStop::watch(int fd) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  fd_ = fd;
  return true;
}

// Must run while the connection is still open; otherwise a late stop could shut down an unrelated
// descriptor that got the same number.
void CallStop::unwatch() {
  std::lock_guard lock(mutex_);
  fd_ = -1;
}

namespace {

// A request on `conn` that `stop` (when given) can end; a stopped one is not written.
Carried carry_unless_stopped(Conn& conn, const SecretBytes& request, bool plain, const AnswerRules& rules,
                             CallStop* stop) {
  if (stop == nullptr) return carry(conn, request, plain, rules);
  // Nothing is written for a call already stopped. This is also where a stop that came while the
  // connection was being opened takes effect.
  if (!stop->watch(conn.fd())) return Carried{std::unexpected(HttpFailure::Connect)};
  auto carried = carry(conn, request, plain, rules);
  stop->unwatch();
  // The stop may have shut the socket down just after the answer was read, so such a connection
  // must not be kept.
  if (stop->stopped()) carried.reusable = false;
  return carried;
}

}  // namespace

// Defined here, like the destructor, because Idle is complete only in this file.
KeptConnection::KeptConnection() = default;
KeptConnection::~KeptConnection() = default;

std::uint64_t KeptConnection::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

// Tries the idle connection if it fits and is still quiet, and otherwise, or after a harmless
// failure, opens a fresh one. There are at most two attempts, and the second one's result is
// final. The mutex covers only the bookkeeping, not the network traffic.
HttpResult<HttpResponse> KeptConnection::send(const DestinationUrl& dest, const HttpRequest& request,
                                              Clock::time_point deadline, const TlsClient* tls,
                                              const ProxyServer* proxy, CallStop* stop) {
  if (proxy != nullptr && dest.https() == nullptr) return std::unexpected(HttpFailure::Protocol);
  auto bytes = request_bytes(dest, request, tls, false);
  if (!bytes) return std::unexpected(bytes.error());
  const bool plain = dest.loopback() != nullptr;
  const AnswerRules rules = answer_rules_for(request.max_answer);
  std::string key = kept_key(dest, tls, proxy);

  std::unique_ptr<Idle> idle;
  {
    std::lock_guard lock(mutex_);
    // The idle connection is taken out under the lock, so two calls cannot share it; a second call
    // at the same time finds none and opens its own.
    if (idle_ && idle_->key == key && Clock::now() - idle_->since < kReuseWithin) idle = std::move(idle_);
    // Also drops a connection that has the wrong key or has waited too long, so a change of
    // destination closes the old one.
    idle_.reset();
  }
  // Replaces whatever another call has stored meanwhile. It moves `key` away, so it may run only
  // once per call, which holds because one path returns right after it and the other is the end of
  // the function.
  const auto keep = [&](Conn conn) {
    std::lock_guard lock(mutex_);
    idle_ = std::make_unique<Idle>(Idle{std::move(key), std::move(conn), Clock::now()});
  };
  if (idle && quiet(idle->conn)) {
    // The kept connection still carries the deadline of its previous request.
    idle->conn.set_limits(deadline, std::nullopt);
    auto carried = carry_unless_stopped(idle->conn, *bytes, plain, rules, stop);
    if (carried.answer) {
      if (carried.reusable) keep(std::move(idle->conn));
      return std::move(carried.answer);
    }
    // Closed under the request before any answer: it goes once more, fresh, when that is
    // harmless; otherwise the caller learns that it may have arrived.
    const bool again = !carried.answered && (!carried.written || repeats_harmlessly(request.method));
    // A GET that was written but not answered goes again, a POST in the same state does not, and a
    // POST whose write failed does. A stopped call is not repeated in any case.
    if (!again || (stop != nullptr && stop->stopped())) return std::move(carried.answer);
  }
  // Closes the old connection before a new one is opened.
  idle.reset();
  if (stop != nullptr && stop->stopped()) return std::unexpected(HttpFailure::Connect);
  auto conn = proxy != nullptr ? open_through(*proxy, *dest.https(), deadline, *tls)
                               : open_before(dest, deadline, std::nullopt, tls);
  if (!conn) return std::unexpected(conn.error());
  {
    std::lock_guard lock(mutex_);
    // Counts a connection once it is fully open, so failed attempts and reuse do not show in
    // opened().
    ++opened_;
  }
  auto carried = carry_unless_stopped(*conn, *bytes, plain, rules, stop);
  if (carried.answer && carried.reusable) keep(std::move(*conn));
  return std::move(carried.answer);
}

// Sends the head first and waits for the server's go-ahead, then streams the file in pieces. The
// errors separate trouble with the local file from trouble with the exchange.
Expected<HttpResponse, UploadFailure> put_file(const DestinationUrl& dest, std::string_view path,
                                                    const SecretText& bearer, const std::filesystem::path& file,
                                                    std::span<const std::uint8_t> manifest, const TlsClient* tls) {
  auto http_fail = [](HttpFailure f) { return std::unexpected(UploadFailure::of(f)); };
  if (!valid_path(path) || !bearer_ok(bearer)) return http_fail(HttpFailure::Protocol);
  auto encoded = codec::base64url_encode(manifest);
  // The manifest travels as a header, so its encoded length is limited, not its raw size.
  if (encoded.size() > kMaxManifestText) return http_fail(HttpFailure::TooLarge);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(UploadFailure::file());
  files::UniqueFd file_fd(fd);  // closed on every path
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(UploadFailure::file());
  // The size is fixed here and announced as Content-Length; bytes added to the file later are not
  // sent.
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxUploadBytes) return http_fail(HttpFailure::TooLarge);
  if (dest.https() && tls == nullptr) return http_fail(HttpFailure::Protocol);

  auto deadline = Clock::now() + kUploadDeadline;
  auto conn = open_before(dest, deadline, kUploadIdleCap, tls);
  if (!conn) return http_fail(conn.error());
  auto host = dest.host_header();
  auto length = std::to_string(size);
  RequestHead r("PUT", path);
  r.header("Host", host);
  r.header("Authorization", "Bearer ", bearer.view());
  r.header("Content-Type", "application/octet-stream");
  r.header("Content-Length", length);
  r.header("Tovrel-Manifest", encoded);
  // Lets the server refuse from the head alone, before the file is sent.
  r.header("Expect", "100-continue");
  r.header("Accept", "application/json");
  r.header("User-Agent", kUserAgent);
  r.header("Connection", "close");
  auto head = r.finish();
  if (auto w = conn->write_all(head.bytes()); !w) return http_fail(classify(w.error()));

  // One source for the whole upload: bytes that came after the 100 answer stay for the next.
  AnswerSource source(*conn, SecretBytes(), kAnswerRules);
  // The one call that accepts a 100 answer as a result; the later ones skip such heads and wait
  // for the final response.
  auto first = read_reply(source, true, true);
  if (!first) return http_fail(first.error());
  // A final answer instead of 100 means the server decided without the body, so nothing of the
  // file is sent.
  if (auto* early = std::get_if<HttpResponse>(&*first)) return std::move(*early);

  std::vector<std::uint8_t> piece(kUploadPiece);
  std::uint64_t sent = 0;
  while (sent < size) {
    // Each piece is a write of its own and so gets a new timeout from the deadline and the idle
    // cap. The last piece is cut to what is left of the announced size.
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kUploadPiece, size - sent));
    ssize_t n = ::read(fd, piece.data(), want);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 before `size` is reached means the file became shorter. The announced length can
    // no longer be met, so the upload ends as a file failure.
    if (n <= 0) return std::unexpected(UploadFailure::file());
    if (auto w = conn->write_all(std::span(piece).first(static_cast<std::size_t>(n))); !w) {
      // A server may answer early and close its side, which shows up here as a failed write. Its
      // answer says more than the write error, so that error is returned only if no answer can be
      // read.
      auto answer = read_reply(source, false, true);
      if (answer) return std::move(std::get<HttpResponse>(*answer));
      return http_fail(classify(w.error()));
    }
    sent += static_cast<std::uint64_t>(n);
  }
  auto last = read_reply(source, false, true);
  if (!last) return http_fail(last.error());
  return std::move(std::get<HttpResponse>(*last));
}

}  // namespace tovrel::http
