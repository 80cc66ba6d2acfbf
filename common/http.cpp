#include "common/http.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/codec.hpp"
#include "common/thread.hpp"
#include "common/unique_fd.hpp"

namespace tovrel::http {
namespace {

using io::IoError;
using io::IoKind;
using namespace std::chrono_literals;

constexpr auto kConnectAttempt = 5s;
constexpr auto kGetIoLimit = 10s;
constexpr auto kUploadDeadline = 900s;
constexpr auto kUploadIdleCap = 30s;
constexpr std::size_t kMaxHost = 253;

const char* const kNoPath = "The destination must be a host and an optional port, with no path.";
const char* const kBadHost = "The destination host is not valid.";
const char* const kBadPort = "The destination port is not valid.";

using ascii::iequals;
using ascii::parse_decimal;
using ascii::parse_port;
using ascii::to_lower;
using ascii::trim;

struct HostPort {
  std::string host;
  std::optional<std::uint16_t> port;  // absent: the default
};

Expected<HostPort, std::string> split_host_port(std::string_view text, std::optional<std::uint16_t> fallback) {
  std::string_view host;
  std::optional<std::string_view> port_text;
  if (auto close = text.find(']'); close != std::string_view::npos) {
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

bool path_free(std::string_view rest) {
  return !rest.empty() && rest.find_first_of("/?#@ ") == std::string_view::npos;
}

std::string_view strip_one_slash(std::string_view rest) {
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return rest;
}

bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Request pieces, joined into one buffer of exactly their summed length.
class RequestText {
 public:
  void add(std::string_view piece) { pieces_.push_back(piece); }
  void line(std::string_view a, std::string_view b = {}) {
    add(a);
    add(b);
    add("\r\n");
  }
  SecretBytes join() const {
    std::size_t total = 0;
    for (auto p : pieces_) total += p.size();
    auto out = SecretBytes::with_capacity(total);
    for (auto p : pieces_) out.append(p);
    return out;
  }

 private:
  std::vector<std::string_view> pieces_;
};

// A connection with an optional deadline and idle cap; plain or TLS.
class Conn {
 public:
  Conn(io::Socket socket, std::optional<Clock::time_point> deadline, std::optional<Clock::duration> idle_cap)
      : plain_(std::move(socket)), deadline_(deadline), idle_cap_(idle_cap) {}

  io::IoResult<void> start_tls(const TlsClient& tls, const std::string& host) {
    if (auto t = arm(true); !t) return t;
    if (auto t = arm(false); !t) return t;
    auto stream = tls::Stream::connect(std::move(plain_), tls.config(), host);
    if (!stream) return std::unexpected(stream.error());
    tls_.emplace(std::move(*stream));
    return {};
  }

  io::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) {
    if (auto t = arm(true); !t) return std::unexpected(t.error());
    if (tls_) return tls_->read_some(out);
    return plain_.read_some(out);
  }

  io::IoResult<void> write_all(std::span<const std::uint8_t> data) {
    if (auto t = arm(false); !t) return t;
    if (tls_) return tls_->write_all(data);
    return plain_.write_all(data);
  }

  void set_limits(std::optional<Clock::time_point> deadline, std::optional<Clock::duration> idle_cap) {
    deadline_ = deadline;
    idle_cap_ = idle_cap;
  }

  bool deadline_passed() const { return deadline_ && Clock::now() >= *deadline_; }

 private:
  const io::Socket& socket() const { return tls_ ? tls_->socket() : plain_; }

  io::IoResult<void> arm(bool reading) {
    if (!deadline_) return {};
    auto left = *deadline_ - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(IoError{IoKind::timed_out, false, false, "deadline"});
    if (idle_cap_ && *idle_cap_ < left) left = *idle_cap_;
    auto us = std::max<std::chrono::microseconds>(std::chrono::duration_cast<std::chrono::microseconds>(left), 1us);
    return reading ? socket().set_read_timeout(us) : socket().set_write_timeout(us);
  }

  io::Socket plain_;
  std::optional<tls::Stream> tls_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::duration> idle_cap_;
};

HttpResult<io::Socket> connect_before(const std::vector<io::SocketAddr>& addrs, Clock::time_point deadline) {
  std::optional<HttpFailure> last;
  for (const auto& addr : addrs) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(HttpFailure::Timeout);
    auto limit = std::min<Clock::duration>(left, kConnectAttempt);
    auto s = io::connect_tcp(addr, std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(limit)));
    if (s) return std::move(*s);
    last = classify(s.error());
  }
  return std::unexpected(last.value_or(HttpFailure::Connect));
}

HttpResult<std::vector<io::SocketAddr>> resolve_before(const std::string& host, std::uint16_t port,
                                                       Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return std::unexpected(HttpFailure::Timeout);
  auto promise = std::make_shared<std::promise<io::IoResult<std::vector<io::SocketAddr>>>>();
  auto future = promise->get_future();
  try {
    // Never joined: a lookup that outlives the deadline finishes on its own and is dropped.
    std::thread([promise, host, port] {
      set_thread_name("tovrel-http-lookup");
      promise->set_value(io::resolve(host, port));
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(HttpFailure::Connect);
  }
  if (future.wait_until(deadline) != std::future_status::ready) return std::unexpected(HttpFailure::Timeout);
  io::IoResult<std::vector<io::SocketAddr>> addrs;
  try {
    addrs = future.get();
  } catch (const std::future_error&) {
    return std::unexpected(HttpFailure::Connect);
  }
  if (!addrs || addrs->empty()) return std::unexpected(HttpFailure::Connect);
  return std::move(*addrs);
}

HttpResult<Conn> open_before(const DestinationUrl& dest, Clock::time_point deadline,
                             std::optional<Clock::duration> idle_cap, const TlsClient* tls) {
  auto connect_deadline = deadline;
  if (idle_cap) connect_deadline = std::min(deadline, Clock::now() + 30s);
  if (const auto* lb = dest.loopback()) {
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
  Conn conn(std::move(*s), connect_deadline, std::nullopt);
  if (auto t = conn.start_tls(*tls, https.host); !t) return std::unexpected(classify(t.error()));
  // From here the full deadline and the idle cap apply.
  conn.set_limits(deadline, idle_cap);
  return conn;
}

// The reply of one exchange: a response, or (uploads) the signal to send the body.
struct Continue {};
using Reply = std::variant<HttpResponse, Continue>;

// Reads until a complete response. With `expect_continue`, a 100 head ends the read with
// Continue; other 1xx heads are skipped when `skip_informational`.
HttpResult<Reply> read_reply(Conn& conn, bool expect_continue, bool skip_informational) {
  auto buffer = SecretBytes::with_capacity(kReadBufferBytes);
  auto scratch = SecretBytes::zeroed(kReadStep);
  for (;;) {
    while (skip_informational) {
      auto head = parse_head(buffer.bytes());
      if (!head) return std::unexpected(head.error());
      if (!*head || (*head)->status < 100 || (*head)->status > 199) break;
      std::size_t used = (*head)->length;
      bool go_on = expect_continue && (*head)->status == 100;
      // Drop the informational head; the bytes after it move to the front.
      auto rest = SecretBytes::with_capacity(kReadBufferBytes);
      rest.append(buffer.bytes().subspan(used));
      buffer = std::move(rest);
      if (go_on) return Reply(Continue{});
    }
    auto done = complete_response(buffer.bytes(), false);
    if (!done) return std::unexpected(done.error());
    if (*done) return Reply(std::move(**done));
    auto n = conn.read_some(scratch.mutable_bytes());
    if (!n && n.error().kind == IoKind::interrupted) continue;
    if ((n && *n == 0) || (!n && n.error().kind == IoKind::unexpected_eof)) {
      auto last = complete_response(buffer.bytes(), true);
      if (!last) return std::unexpected(last.error());
      return Reply(std::move(**last));
    }
    if (!n) return std::unexpected(classify(n.error()));
    if (buffer.size() + *n > kMaxBuffered) return std::unexpected(HttpFailure::TooLarge);
    buffer.append(scratch.bytes().first(*n));
  }
}

HttpResult<HttpResponse> send_before(Conn& conn, const SecretBytes& request, bool plain) {
  if (auto w = conn.write_all(request.bytes()); !w) return std::unexpected(classify(w.error()));
  if (plain && conn.deadline_passed()) return std::unexpected(HttpFailure::Timeout);
  auto reply = read_reply(conn, false, false);
  if (!reply) return std::unexpected(reply.error());
  return std::move(std::get<HttpResponse>(*reply));
}

bool path_ok(std::string_view path) { return !path.empty() && path.front() == '/' && visible_ascii(path); }
bool bearer_ok(const SecretText& token) { return !token.empty() && visible_ascii(token.view()); }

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

bool forbidden_header(std::string_view name, bool has_bearer) {
  static constexpr std::string_view kReserved[] = {"te", "host", "expect", "upgrade", "trailer", "user-agent",
                                                   "keep-alive", "connection", "content-type", "content-length",
                                                   "transfer-encoding"};
  for (auto r : kReserved) {
    if (iequals(name, r)) return true;
  }
  return has_bearer && iequals(name, "authorization");
}

HttpResult<void> check_headers(const HttpRequest& request) {
  if (request.headers.size() > kMaxHeaders) return std::unexpected(HttpFailure::Protocol);
  for (std::size_t i = 0; i < request.headers.size(); ++i) {
    const auto& [name, value] = request.headers[i];
    if (name.empty() || name.size() > 64 || !std::all_of(name.begin(), name.end(), token_char)) {
      return std::unexpected(HttpFailure::Protocol);
    }
    if (value.size() > kMaxHeaderValue || (!value.empty() && (value.front() == ' ' || value.back() == ' ')) ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; })) {
      return std::unexpected(HttpFailure::Protocol);
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (iequals(request.headers[j].first, name)) return std::unexpected(HttpFailure::Protocol);
    }
    if (forbidden_header(name, request.bearer.has_value())) return std::unexpected(HttpFailure::Protocol);
  }
  return {};
}

}  // namespace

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
    if (rest.find(':') == std::string_view::npos || rest.back() == ']') {
      return std::unexpected(std::string("A loopback destination must have a port."));
    }
    auto hp = split_host_port(rest, std::nullopt);
    if (!hp) return std::unexpected(hp.error());
    io::SocketAddr addr;
    if (hp->host == "127.0.0.1" || hp->host == "localhost") {
      addr = io::SocketAddr::loopback_v4(*hp->port);
    } else if (hp->host == "[::1]") {
      addr = io::SocketAddr::loopback_v6(*hp->port);
    } else {
      return std::unexpected(std::string("Plain http:// is permitted only on this computer. Use https://."));
    }
    return DestinationUrl(Loopback{fmt::format("{}:{}", hp->host, *hp->port), addr});
  }
  return std::unexpected(std::string("The destination must start with https://."));
}

std::string PinnedVerifier::debug() const { return fmt::format("PinnedVerifier {{ pin: {} }}", pin.text()); }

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
  auto config = tls::ClientConfig::leaf_checked(
      [verifier](std::span<const std::uint8_t> der) { return verifier.accepts(der); }, {"http/1.1"});
  if (!config) return std::unexpected(config.error());
  TlsClient c;
  c.config_ = std::move(*config);
  c.verifier_ = verifier;
  return c;
}

bool is_pin_mismatch(const io::IoError& error) { return error.from_tls && error.pin_mismatch; }

std::string_view debug_name(HttpFailure failure) {
  switch (failure) {
    case HttpFailure::Connect: return "Connect";
    case HttpFailure::Timeout: return "Timeout";
    case HttpFailure::Tls: return "Tls";
    case HttpFailure::Protocol: return "Protocol";
    case HttpFailure::TooLarge: return "TooLarge";
  }
  return "Connect";
}

HttpFailure classify(const io::IoError& error) {
  bool timed = error.kind == IoKind::timed_out || error.kind == IoKind::would_block;
  if (error.from_tls) return timed ? HttpFailure::Timeout : HttpFailure::Tls;
  if (timed) return HttpFailure::Timeout;
  if (error.kind == IoKind::invalid_data) return HttpFailure::Tls;
  return HttpFailure::Connect;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

HttpResult<std::optional<Head>> parse_head(std::span<const std::uint8_t> buffered) {
  std::string_view text(reinterpret_cast<const char*>(buffered.data()), buffered.size());
  if (text.size() < 4) return std::nullopt;
  auto end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  auto head_text = text.substr(0, end);
  {
    // The head must be UTF-8.
    std::size_t i = 0;
    while (i < head_text.size()) {
      auto c = static_cast<unsigned char>(head_text[i]);
      std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
      if (len == 0 || i + len > head_text.size()) return std::unexpected(HttpFailure::Protocol);
      for (std::size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(head_text[i + k]) & 0xc0) != 0x80) return std::unexpected(HttpFailure::Protocol);
      }
      i += len;
    }
  }
  Head head;
  head.length = end + 4;
  auto line_end = head_text.find("\r\n");
  auto first = head_text.substr(0, line_end);
  auto sp = first.find(' ');
  if (sp == std::string_view::npos) return std::unexpected(HttpFailure::Protocol);
  auto version = first.substr(0, sp);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::unexpected(HttpFailure::Protocol);
  auto rest = first.substr(sp + 1);
  auto status_text = rest.substr(0, rest.find(' '));
  auto status = parse_decimal(status_text, 65535);
  if (!status) return std::unexpected(HttpFailure::Protocol);
  head.status = static_cast<std::uint16_t>(*status);
  bool chunked = false;
  std::size_t pos = line_end == std::string_view::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    auto next = head_text.find("\r\n", pos);
    auto line = head_text.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    pos = next == std::string_view::npos ? head_text.size() : next + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(HttpFailure::Protocol);
    auto name = to_lower(trim(line.substr(0, colon)));
    auto value = std::string(trim(line.substr(colon + 1)));
    if (name == "content-length") {
      auto n = parse_decimal(value, std::numeric_limits<std::uint32_t>::max());
      if (!n) return std::unexpected(HttpFailure::Protocol);
      if (!chunked) {
        head.framing = Framing::Length;
        head.content_length = static_cast<std::size_t>(*n);
      }
    } else if (name == "transfer-encoding") {
      if (!iequals(value, "chunked")) return std::unexpected(HttpFailure::Protocol);
      chunked = true;
      head.framing = Framing::Chunked;
    }
    head.headers.emplace_back(std::move(name), std::move(value));
  }
  return head;
}

HttpResult<std::optional<HttpResponse>> complete_response(std::span<const std::uint8_t> buffered, bool at_eof) {
  auto parsed = parse_head(buffered);
  if (!parsed) return std::unexpected(parsed.error());
  if (!*parsed) {
    if (at_eof) return std::unexpected(HttpFailure::Protocol);
    return std::nullopt;
  }
  Head& head = **parsed;
  auto body = buffered.subspan(head.length);
  HttpResponse response;
  response.status = head.status;
  response.headers = std::move(head.headers);
  switch (head.framing) {
    case Framing::Length:
      if (body.size() < head.content_length) {
        if (at_eof) return std::unexpected(HttpFailure::Protocol);
        return std::nullopt;
      }
      response.body = SecretBytes(body.first(head.content_length));
      return response;
    case Framing::UntilEof:
      if (!at_eof) return std::nullopt;
      response.body = SecretBytes(body);
      return response;
    case Framing::Chunked:
      break;
  }
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  std::size_t pos = 0;
  auto incomplete = [&]() -> HttpResult<std::optional<HttpResponse>> {
    if (at_eof) return std::unexpected(HttpFailure::Protocol);
    return std::nullopt;
  };
  for (;;) {
    auto line_end = text.find("\r\n", pos);
    if (line_end == std::string_view::npos) return incomplete();
    auto size_line = text.substr(pos, line_end - pos);
    size_line = trim(size_line.substr(0, size_line.find(';')));
    if (!size_line.empty() && size_line.front() == '+') size_line.remove_prefix(1);
    if (size_line.empty()) return std::unexpected(HttpFailure::Protocol);
    std::uint64_t size = 0;
    for (char c : size_line) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return std::unexpected(HttpFailure::Protocol);
      size = size * 16 + static_cast<std::uint64_t>(d);
      if (size > kMaxBuffered) return std::unexpected(HttpFailure::TooLarge);
    }
    pos = line_end + 2;
    if (size == 0) return response;  // trailers are not read
    if (text.size() - pos < size + 2) return incomplete();
    if (text.substr(pos + size, 2) != "\r\n") return std::unexpected(HttpFailure::Protocol);
    response.body.append(body.subspan(pos, size));
    pos += size + 2;
  }
}

HttpResult<HttpResponse> get(const DestinationUrl& dest, std::string_view path, const SecretText& bearer,
                             const TlsClient* tls) {
  if (!path_ok(path) || !bearer_ok(bearer)) return std::unexpected(HttpFailure::Protocol);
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
  if (!socket || !socket->set_read_timeout(kGetIoLimit) || !socket->set_write_timeout(kGetIoLimit)) {
    return std::unexpected(HttpFailure::Connect);
  }
  Conn conn(std::move(*socket), std::nullopt, std::nullopt);
  if (const auto* h = dest.https()) {
    if (auto t = conn.start_tls(*tls, h->host); !t) return std::unexpected(classify(t.error()));
  }
  auto host = dest.host_header();
  RequestText r;
  r.add("GET ");
  r.add(path);
  r.add(" HTTP/1.1\r\n");
  r.line("Host: ", host);
  r.line("Authorization: Bearer ", bearer.view());
  r.line("Accept: application/json");
  r.line("User-Agent: tovrel-broker/0");
  r.line("Connection: close");
  r.add("\r\n");
  auto request = r.join();
  return send_before(conn, request, false);
}

HttpResult<HttpResponse> send_with(const DestinationUrl& dest, const HttpRequest& request, Clock::time_point deadline,
                                   const TlsClient* tls) {
  if (!path_ok(request.path) || request.path.size() > kMaxPath) return std::unexpected(HttpFailure::Protocol);
  if (request.bearer && !bearer_ok(*request.bearer)) return std::unexpected(HttpFailure::Protocol);
  bool no_body_method = request.method == HttpMethod::Get || request.method == HttpMethod::Delete;
  if (request.body && no_body_method) return std::unexpected(HttpFailure::Protocol);
  if (auto h = check_headers(request); !h) return std::unexpected(h.error());
  if (request.body && request.body->second.size() > kMaxRequestBody) return std::unexpected(HttpFailure::TooLarge);
  if (dest.https() && tls == nullptr) return std::unexpected(HttpFailure::Protocol);

  auto host = dest.host_header();
  std::string length;
  RequestText r;
  r.add(method_text(request.method));
  r.add(" ");
  r.add(request.path);
  r.add(" HTTP/1.1\r\n");
  r.line("Host: ", host);
  if (request.bearer) r.line("Authorization: Bearer ", request.bearer->view());
  bool caller_accept = false;
  for (const auto& [name, value] : request.headers) {
    r.add(name);
    r.add(": ");
    r.line(value);
    caller_accept = caller_accept || iequals(name, "accept");
  }
  if (request.body) {
    length = std::to_string(request.body->second.size());
    r.line("Content-Type: ", body_type(request.body->first));
    r.line("Content-Length: ", length);
  } else if (!no_body_method) {
    r.line("Content-Length: 0");
  }
  if (!caller_accept) r.line("Accept: application/json");
  r.line("User-Agent: tovrel-broker/0");
  r.line("Connection: close");
  r.add("\r\n");
  if (request.body) r.add(request.body->second.view());
  auto bytes = r.join();

  auto conn = open_before(dest, deadline, std::nullopt, tls);
  if (!conn) return std::unexpected(conn.error());
  return send_before(*conn, bytes, dest.loopback() != nullptr);
}

HttpResult<HttpResponse> post_json(const DestinationUrl& dest, std::string_view path,
                                   std::span<const std::uint8_t> body, const SecretText* bearer,
                                   std::chrono::milliseconds timeout, const TlsClient* tls) {
  if (!path_ok(path) || (bearer != nullptr && !bearer_ok(*bearer))) return std::unexpected(HttpFailure::Protocol);
  if (dest.https() && tls == nullptr) return std::unexpected(HttpFailure::Protocol);
  auto deadline = Clock::now() + timeout;
  auto host = dest.host_header();
  auto length = std::to_string(body.size());
  RequestText r;
  r.add("POST ");
  r.add(path);
  r.add(" HTTP/1.1\r\n");
  r.line("Host: ", host);
  if (bearer != nullptr) r.line("Authorization: Bearer ", bearer->view());
  r.line("Content-Type: application/json");
  r.line("Accept: application/json");
  r.line("Content-Length: ", length);
  r.line("User-Agent: tovrel-broker/0");
  r.line("Connection: close");
  r.add("\r\n");
  r.add(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  auto bytes = r.join();
  auto conn = open_before(dest, deadline, std::nullopt, tls);
  if (!conn) return std::unexpected(conn.error());
  return send_before(*conn, bytes, dest.loopback() != nullptr);
}

Expected<HttpResponse, UploadFailure> put_file(const DestinationUrl& dest, std::string_view path,
                                                    const SecretText& bearer, const std::filesystem::path& file,
                                                    std::span<const std::uint8_t> manifest, const TlsClient* tls) {
  auto http_fail = [](HttpFailure f) { return std::unexpected(UploadFailure::of(f)); };
  if (!path_ok(path) || !bearer_ok(bearer)) return http_fail(HttpFailure::Protocol);
  auto encoded = codec::base64url_encode(manifest);
  if (encoded.size() > kMaxManifestText) return http_fail(HttpFailure::TooLarge);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(UploadFailure::file());
  files::UniqueFd file_fd(fd);  // closed on every path
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(UploadFailure::file());
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxUploadBytes) return http_fail(HttpFailure::TooLarge);
  if (dest.https() && tls == nullptr) return http_fail(HttpFailure::Protocol);

  auto deadline = Clock::now() + kUploadDeadline;
  auto conn = open_before(dest, deadline, kUploadIdleCap, tls);
  if (!conn) return http_fail(conn.error());
  auto host = dest.host_header();
  auto length = std::to_string(size);
  RequestText r;
  r.add("PUT ");
  r.add(path);
  r.add(" HTTP/1.1\r\n");
  r.line("Host: ", host);
  r.line("Authorization: Bearer ", bearer.view());
  r.line("Content-Type: application/octet-stream");
  r.line("Content-Length: ", length);
  r.line("Tovrel-Manifest: ", encoded);
  r.line("Expect: 100-continue");
  r.line("Accept: application/json");
  r.line("User-Agent: tovrel-broker/0");
  r.line("Connection: close");
  r.add("\r\n");
  auto head = r.join();
  if (auto w = conn->write_all(head.bytes()); !w) return http_fail(classify(w.error()));

  auto first = read_reply(*conn, true, true);
  if (!first) return http_fail(first.error());
  if (auto* early = std::get_if<HttpResponse>(&*first)) return std::move(*early);

  std::vector<std::uint8_t> piece(kUploadPiece);
  std::uint64_t sent = 0;
  while (sent < size) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kUploadPiece, size - sent));
    ssize_t n = ::read(fd, piece.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(UploadFailure::file());
    if (auto w = conn->write_all(std::span(piece).first(static_cast<std::size_t>(n))); !w) {
      auto answer = read_reply(*conn, false, true);
      if (answer) return std::move(std::get<HttpResponse>(*answer));
      return http_fail(classify(w.error()));
    }
    sent += static_cast<std::uint64_t>(n);
  }
  auto last = read_reply(*conn, false, true);
  if (!last) return http_fail(last.error());
  return std::move(std::get<HttpResponse>(*last));
}

}  // namespace tovrel::http
