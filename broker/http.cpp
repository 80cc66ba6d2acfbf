/*
 * Sends one authenticated GET over a new connection and turns the raw answer into a status,
 * headers and a bounded body. A destination string is first checked and split into host, port and
 * Host line, and a TLS configuration is built separately for https. A call then connects, does the
 * TLS handshake if needed, sends the request, reads to the end of the stream and only then parses
 * what it collected. Failures of the exchange come back as HttpFailure values, while destination
 * and setup errors carry a text. Destructors release the socket and the TLS session on early
 * returns too.
 */
#include "broker/http.hpp"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace tovrel::broker::http {
namespace {

// The status line and headers of an answer may take this much room besides the body.
constexpr std::size_t kMaxHead = 16 * 1024;

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

// Brackets allow hex digits, colons and dots, as IPv6 addresses need; other hosts get letters,
// digits, hyphens and dots. With this set no space or line break can reach the Host line.
bool valid_host(std::string_view host, bool bracketed) {
  if (host.empty() || host.size() > 253) return false;
  if (bracketed) {
    return std::all_of(host.begin(), host.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
  });
}

// Rejects spaces, control characters and bytes above ASCII. The path and token are pasted into the
// request head, where a CR or LF would start a new header line. Empty text passes.
bool printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// An owned socket, closed when dropped.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Tries the resolved addresses in order until one accepts. On success the descriptor belongs to
// `socket`; on failure `socket` stays unset. The time limit is set per descriptor, so each address
// gets its own.
std::expected<void, HttpFailure> connect_to(Socket& socket, const DestinationUrl& destination) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(destination.port);
  if (::getaddrinfo(destination.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::unexpected(HttpFailure::Connect);
  }
  timeval limit{};
  limit.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kCallTimeout).count();
  bool connected = false;
  bool timed_out = false;
  for (addrinfo* at = found; at != nullptr && !connected; at = at->ai_next) {
    const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, at->ai_addr, at->ai_addrlen) == 0) {
      socket.fd = fd;
      connected = true;
    } else {
      // With SO_SNDTIMEO set, a connect that runs out of time fails with EINPROGRESS. errno must
      // be read before close, which may change it.
      timed_out = timed_out || errno == EINPROGRESS || errno == ETIMEDOUT;
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  // One address that timed out is enough to report Timeout, even if others were refused.
  if (!connected) return std::unexpected(timed_out ? HttpFailure::Timeout : HttpFailure::Connect);
  return {};
}

// Reads or writes over plain TCP or TLS.
class Channel {
 public:
  // Takes ownership of `ssl`, which is null for plain TCP, but not of `fd`, which must stay open
  // as long as the channel is used.
  Channel(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Channel() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::expected<void, HttpFailure> write_all(std::string_view data) {
    // A send may take only part of the data, so the loop drops what was sent and goes on with the
    // rest.
    while (!data.empty()) {
      const long sent = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                        : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return std::unexpected(failure_of_errno());
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
  }

  // Bytes read, 0 at the end of the stream.
  std::expected<std::size_t, HttpFailure> read_some(std::uint8_t* out, std::size_t room) {
    if (ssl_ != nullptr) {
      const int got = SSL_read(ssl_, out, static_cast<int>(room));
      if (got > 0) return static_cast<std::size_t>(got);
      const int error = SSL_get_error(ssl_, got);
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      // Many servers close without a TLS close_notify after "Connection: close".
      if (error == SSL_ERROR_SYSCALL && errno == 0) return 0;
      return std::unexpected(error == SSL_ERROR_SYSCALL ? failure_of_errno() : HttpFailure::Tls);
    }
    const ssize_t got = ::recv(fd_, out, room, 0);
    if (got < 0) return std::unexpected(failure_of_errno());
    return static_cast<std::size_t>(got);
  }

 private:
  // A socket with a receive or send time limit reports its expiry as EAGAIN or EWOULDBLOCK. errno
  // must still be that of the failed call, so nothing may run in between.
  static HttpFailure failure_of_errno() {
    return errno == EAGAIN || errno == EWOULDBLOCK ? HttpFailure::Timeout : HttpFailure::Connect;
  }
  int fd_;
  SSL* ssl_;
};

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because tolower is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Decodes a chunked body into `out`; false when it is malformed or too large.
bool dechunk(std::string_view raw, SecretBytes& out) {
  // Each round takes a size line, then its data. For "4\r\nabcd\r\n0\r\n" the first round appends
  // "abcd" and drops 4 + 2 bytes, and the second reads size 0 and ends. On false, `out` may
  // already hold earlier chunks, so the caller must discard it.
  while (true) {
    const std::size_t line_end = raw.find("\r\n");
    if (line_end == std::string_view::npos) return false;
    std::string_view size_text = raw.substr(0, line_end);
    // Cuts off a chunk extension: "1a;x=y" leaves "1a", which is 26 in hexadecimal. Without a
    // semicolon the whole line stays.
    size_text = size_text.substr(0, size_text.find(';'));
    std::size_t size = 0;
    const auto parsed = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (parsed.ec != std::errc() || size_text.empty()) return false;
    raw.remove_prefix(line_end + 2);
    // The zero chunk ends the body; trailer lines after it are not read.
    if (size == 0) return true;
    if (raw.size() < size + 2 || out.size() + size > kMaxBody) return false;
    out.append(raw.substr(0, size));
    raw.remove_prefix(size + 2);
  }
}

// Needs the complete answer, since the body is measured against what is there. `text` and the
// views cut from it point into `raw`; the response holds its own copies.
std::expected<HttpResponse, HttpFailure> parse_response(const SecretBytes& raw) {
  const std::string_view text = raw.view();
  const std::size_t head_end = text.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::unexpected(HttpFailure::Protocol);
  std::string_view head = text.substr(0, head_end);
  const std::string_view status_line = head.substr(0, head.find("\r\n"));
  // In "HTTP/1.1 200 OK" the space is at index 8 and the code fills 9 to 11, so 12 characters are
  // the least that can be read.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
    return std::unexpected(HttpFailure::Protocol);
  }
  HttpResponse response;
  const auto parsed = std::from_chars(status_line.data() + 9, status_line.data() + 12, response.status);
  // The lower bound also rejects codes with fewer than three digits: "20x" parses as 20 and fails.
  if (parsed.ec != std::errc() || response.status < 100 || response.status > 999) {
    return std::unexpected(HttpFailure::Protocol);
  }
  bool chunked = false;
  std::optional<std::size_t> length;
  // An answer without headers has no line break after the status line in `head`, so the count is
  // capped at what is left.
  head.remove_prefix(std::min(head.size(), status_line.size() + 2));
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    // The last header has no line break, because `head` stops before the blank line; the whole
    // rest is then taken.
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected(HttpFailure::Protocol);
    std::string name = lower(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) chunked = true;
    if (name == "content-length") {
      std::size_t n = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), n).ec != std::errc()) {
        return std::unexpected(HttpFailure::Protocol);
      }
      length = n;
    }
    // `name` is moved away here, so the comparisons above must come first. Repeated headers are
    // kept as separate entries in the order received.
    response.headers.emplace_back(std::move(name), std::string(value));
  }
  const std::string_view body = text.substr(head_end + 4);
  // Chunked coding takes precedence over Content-Length, and without either the body is everything
  // up to the close of the connection.
  if (chunked) {
    if (!dechunk(body, response.body)) return std::unexpected(HttpFailure::Protocol);
  } else if (length) {
    if (*length > kMaxBody) return std::unexpected(HttpFailure::TooLarge);
    // Fewer bytes than announced means the answer was cut short. Extra bytes are ignored.
    if (body.size() < *length) return std::unexpected(HttpFailure::Protocol);
    response.body.append(body.substr(0, *length));
  } else {
    response.body.append(body);
  }
  return response;
}

}  // namespace

TlsConfig::~TlsConfig() {
  if (context_ != nullptr) SSL_CTX_free(context_);
}

Result<SharedTls> build(const TlsClient& client) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return fail("io", "The HTTPS client could not be set up.");
  // The shared object owns the context from here on, so the failure returns below free it without
  // further code.
  auto config = std::make_shared<const TlsConfig>(context);
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // Pinned certificates replace the platform's trust roots: with even one pin, the default paths
  // are not loaded.
  if (client.pinned_certificates.empty()) {
    if (SSL_CTX_set_default_verify_paths(context) != 1) {
      return fail("io", "The platform's trust roots could not be loaded.");
    }
    return config;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  for (const std::string& pem : client.pinned_certificates) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    const bool added = certificate != nullptr && X509_STORE_add_cert(store, certificate) == 1;
    // The store holds its own reference to an added certificate, so ours is released in either
    // case. The free functions accept null, which covers a failed read.
    X509_free(certificate);
    if (!added) return fail("io", "A pinned certificate could not be read.");
  }
  return config;
}

std::expected<DestinationUrl, std::string> parse_destination(std::string_view base) {
  DestinationUrl url;
  std::string_view rest;
  if (base.starts_with("https://")) {
    rest = base.substr(8);
  } else if (base.starts_with("http://")) {
    url.tls = false;
    url.port = 80;
    rest = base.substr(7);
  } else {
    return std::unexpected("The destination must start with https://.");
  }
  // Also refuses a lone trailing slash and user information before an "@".
  if (rest.find_first_of("/?#@") != std::string_view::npos) {
    return std::unexpected("The destination must be a host and an optional port, with no path.");
  }
  std::string_view host = rest;
  std::optional<std::string_view> port_text;
  bool bracketed = false;
  if (rest.starts_with("[")) {
    const std::size_t close = rest.find(']');
    // An IPv6 address must be in brackets. A bare "::1" is split at its first colon by the branch
    // below, leaving an empty host that valid_host refuses.
    if (close == std::string_view::npos) return std::unexpected("The destination host is not valid.");
    host = rest.substr(1, close - 1);
    bracketed = true;
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return std::unexpected("The destination host is not valid.");
      port_text = after.substr(1);
    }
  } else if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }
  if (!valid_host(host, bracketed)) return std::unexpected("The destination host is not valid.");
  if (port_text) {
    unsigned port = 0;
    const auto parsed = std::from_chars(port_text->data(), port_text->data() + port_text->size(), port);
    // The whole text must be a number from 1 to 65535, so "host:", "host:80x" and "host:70000" are
    // refused. The range check must precede the narrowing cast below.
    if (parsed.ec != std::errc() || parsed.ptr != port_text->data() + port_text->size() || port == 0 ||
        port > 65535) {
      return std::unexpected("The destination must be a host and an optional port, with no path.");
    }
    url.port = static_cast<std::uint16_t>(port);
  }
  url.host = lower(host);
  if (!url.tls) {
    if (!is_loopback_host(url.host)) return std::unexpected("Plain http:// is permitted only on this computer. Use https://.");
    if (!port_text) return std::unexpected("A loopback destination must have a port.");
  }
  const std::string shown = bracketed ? fmt::format("[{}]", url.host) : url.host;
  url.host_header = port_text ? fmt::format("{}:{}", shown, url.port) : shown;
  return url;
}

std::string_view failure_name(HttpFailure failure) {
  switch (failure) {
    case HttpFailure::Connect: return "connect";
    case HttpFailure::Timeout: return "timeout";
    case HttpFailure::Tls: return "tls";
    case HttpFailure::Protocol: return "protocol";
    case HttpFailure::TooLarge: return "too_large";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new one is not handled.
  return "protocol";
}

std::expected<HttpResponse, HttpFailure> get(const DestinationUrl& destination, std::string_view path,
                                             std::string_view bearer_token, const SharedTls& tls) {
  // These checks run before any connection is made, so a bad path or token sends nothing.
  if (!path.starts_with("/") || !printable_ascii(path) || !printable_ascii(bearer_token)) {
    return std::unexpected(HttpFailure::Protocol);
  }
  if (destination.tls && !tls) return std::unexpected(HttpFailure::Tls);
  Socket socket;
  if (auto connected = connect_to(socket, destination); !connected) return std::unexpected(connected.error());

  SSL* ssl = nullptr;
  if (destination.tls) {
    ssl = SSL_new(tls->context());
    if (ssl == nullptr) return std::unexpected(HttpFailure::Tls);
    SSL_set_fd(ssl, socket.fd);
    // The first call names the host in the handshake, so the server can choose its certificate.
    // The second makes verification compare that name; SSL_VERIFY_PEER alone checks only the
    // chain.
    SSL_set_tlsext_host_name(ssl, destination.host.c_str());
    SSL_set1_host(ssl, destination.host.c_str());
  }
  // Declared after `socket`, so it is destroyed first and the TLS session is freed while its
  // descriptor is still open.
  Channel channel(socket.fd, ssl);
  if (ssl != nullptr && SSL_connect(ssl) != 1) {
    // OpenSSL's error queue belongs to the thread, and entries left in it could distort
    // SSL_get_error in a later call.
    ERR_clear_error();
    return std::unexpected(HttpFailure::Tls);
  }

  SecretBytes request;
  request.append(fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer ", path, destination.host_header));
  // The token goes straight into the SecretBytes buffer, not through fmt::format, which would
  // leave a copy in an ordinary string.
  request.append(bearer_token);
  // "Connection: close" is what ends the read loop below. It stops only at the end of the stream,
  // so on a connection kept open it would wait for the time limit.
  request.append("\r\nAccept: application/json\r\nUser-Agent: tovrel-broker/0\r\nConnection: close\r\n\r\n");
  if (auto sent = channel.write_all(request.view()); !sent) return std::unexpected(sent.error());

  SecretBytes raw;
  std::uint8_t chunk[8192];
  while (true) {
    auto got = channel.read_some(chunk, sizeof chunk);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    // Bounds memory before anything is parsed: 16384 + 65536 + 4096 = 86016 bytes for the raw
    // answer.
    if (raw.size() + *got > kMaxHead + kMaxBody + 4096) return std::unexpected(HttpFailure::TooLarge);
    raw.append(std::span<const std::uint8_t>(chunk, *got));
  }
  OPENSSL_cleanse(chunk, sizeof chunk);
  auto response = parse_response(raw);
  // Needed for a body that ends with the connection: parse_response appends it without a size
  // check, and the raw limit above is larger than kMaxBody.
  if (response && response->body.size() > kMaxBody) return std::unexpected(HttpFailure::TooLarge);
  return response;
}

}  // namespace tovrel::broker::http
