// The system's one small HTTP/1.1 client, shared by the broker, the owner store, the app and
// the relay client (sync/relay_http builds its exchange on these pieces): destinations, TLS
// client settings with pins, and one request per connection ("Connection: close"), over TLS
// to a named host or in plain text to this computer only. Answers are read by the shared
// reader of common/http_answer, by this client's rules. No cookies, redirects or
// compression; a proxy only through common/http_proxy. Every buffer that held a request head
// (with its token) or an answer is wiped when released.
//
// Thread-safety: the functions are synchronous and share no state; a `TlsClient` is
// immutable and may be shared by any number of threads. The only extra thread is the
// short-lived, detached name lookup "tovrel-http-lookup" of a deadline-bound HTTPS call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/http_answer.hpp"
#include "common/pin.hpp"
#include "common/secret.hpp"
#include "common/socket.hpp"
#include "common/tls.hpp"

namespace tovrel::http {

using Bytes = std::vector<std::uint8_t>;

// Limits of one exchange.
inline constexpr std::size_t kMaxBuffered = 65'536;
inline constexpr std::size_t kReadBufferBytes = 69'632;
inline constexpr std::size_t kReadStep = 4'096;
inline constexpr std::size_t kMaxRequestBody = 65'536;
inline constexpr std::size_t kMaxPath = 8'192;
inline constexpr std::size_t kMaxHeaders = 32;
inline constexpr std::size_t kMaxHeaderValue = 8'192;
inline constexpr std::size_t kMaxManifestText = 16'384;
inline constexpr std::uint64_t kMaxUploadBytes = 167'772'160;
inline constexpr std::size_t kUploadPiece = 65'536;

struct Https {
  std::string host;  // lower case, no brackets
  std::uint16_t port = 443;
  friend bool operator==(const Https&, const Https&) = default;
};

struct Loopback {
  std::string host_header;  // "127.0.0.1:8770", "localhost:8770" or "[::1]:8770"
  io::SocketAddr addr;
};

class DestinationUrl {
 public:
  explicit DestinationUrl(Https https) : value_(std::move(https)) {}
  explicit DestinationUrl(Loopback loopback) : value_(std::move(loopback)) {}

  // What is not loopback is HTTPS: neither alternative throws on a move, so the variant is
  // never valueless.
  const Https* https() const { return loopback() ? nullptr : &std::get<Https>(value_); }
  const Loopback* loopback() const { return std::get_if<Loopback>(&value_); }
  // The Host header value.
  std::string host_header() const;

 private:
  std::variant<Https, Loopback> value_;
};

// A destination, or one of the sentences that say why the text is not one.
Expected<DestinationUrl, std::string> parse_destination(std::string_view text);

class PinnedVerifier {
 public:
  explicit PinnedVerifier(net::pin::Pin value) : pin(value) {}
  bool accepts(std::span<const std::uint8_t> leaf_der) const { return pin.matches(leaf_der); }
  // Shows the pin and hides the rest.
  std::string debug() const;

  net::pin::Pin pin;
};

class TlsClient {
 public:
  // Verified against the system roots and, when given, also these DER certificates.
  static io::IoResult<TlsClient> build(std::span<const Bytes> extra_roots = {});
  // The same, with the system roots read by the first connection rather than now
  // (tls::ClientConfig::verified_on_first_use).
  static io::IoResult<TlsClient> build_on_first_use(std::span<const Bytes> extra_roots = {});
  // TLS 1.3 only, ALPN "http/1.1", accepted exactly when the leaf certificate has the pin.
  static io::IoResult<TlsClient> pinned(net::pin::Pin pin);

  const tls::ClientConfig& config() const { return config_; }
  const std::optional<PinnedVerifier>& verifier() const { return verifier_; }

 private:
  static io::IoResult<TlsClient> from_verified(io::IoResult<tls::ClientConfig> config);

  tls::ClientConfig config_;
  std::optional<PinnedVerifier> verifier_;
};

// True exactly when the error is the pinned verifier's refusal of a certificate.
bool is_pin_mismatch(const io::IoError& error);
// True exactly when a certificate was refused by the roots' verification (no pin in use).
bool is_certificate_refused(const io::IoError& error);

// `Certificate`: the handshake failed because the server's certificate was refused (it does
// not match the pin, or without a pin the roots do not vouch for it); every other handshake
// failure is `Tls`.
enum class HttpFailure : std::uint8_t { Connect = 0, Timeout = 1, Tls = 2, Protocol = 3, TooLarge = 4, Certificate = 5 };
std::string_view debug_name(HttpFailure failure);
HttpFailure classify(const io::IoError& error);

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<Header> headers;  // names lower case; repeated names stay in order
  SecretBytes body;

  // The first header with this name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

template <class T>
using HttpResult = Expected<T, HttpFailure>;

enum class HttpMethod : std::uint8_t { Get = 0, Post = 1, Put = 2, Delete = 3 };
enum class BodyKind : std::uint8_t { Json, Form, Jose };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string path;
  std::vector<Header> headers;
  std::optional<SecretText> bearer;
  std::optional<std::pair<BodyKind, SecretBytes>> body;
  // A longer body is refused before anything is sent; a caller whose wire allows more says so.
  std::size_t max_body = kMaxRequestBody;
  // The most of an answer that is read, head and body together; past it the answer is
  // TooLarge. A caller whose peer answers more says so.
  std::size_t max_answer = kMaxBuffered;
  // A header whose value is a shared key of the peer (a service's secret, not a bearer):
  // checked like a bearer token and wiped with the request.
  std::optional<std::pair<std::string, SecretText>> secret_header = std::nullopt;
};

struct UploadFailure {
  enum class Kind : std::uint8_t { Http, File, NoCredential, BadHash };
  Kind kind = Kind::Http;
  HttpFailure http = HttpFailure::Connect;  // meaningful for Kind::Http

  static UploadFailure of(HttpFailure f) { return {Kind::Http, f}; }
  static UploadFailure file() { return {Kind::File, HttpFailure::Connect}; }
  friend bool operator==(const UploadFailure&, const UploadFailure&) = default;
};

// GET with a bearer token; the host is resolved without a deadline, 5-second connects,
// 10-second read and write limits.
HttpResult<HttpResponse> get(const DestinationUrl& dest, std::string_view path, const SecretText& bearer,
                             const TlsClient* tls);

HttpResult<HttpResponse> send_with(const DestinationUrl& dest, const HttpRequest& request, Clock::time_point deadline,
                                   const TlsClient* tls);

HttpResult<HttpResponse> post_json(const DestinationUrl& dest, std::string_view path,
                                   std::span<const std::uint8_t> body, const SecretText* bearer,
                                   std::chrono::milliseconds timeout, const TlsClient* tls);

struct ProxyServer;

// Lets another thread end a request that is under way (a call its caller no longer wants):
// the request's connection is shut down, so the request fails at once instead of waiting
// for its answer, and that connection is not kept. A request stopped before it is written
// is not sent. Thread-safe.
class CallStop {
 public:
  void stop();
  bool stopped() const;

  // While a request uses `fd`: false when it was already stopped.
  bool watch(int fd);
  void unwatch();

 private:
  mutable std::mutex mutex_;
  int fd_ = -1;
  bool stopped_ = false;
};

// One connection kept open between the requests of one caller to one destination (the
// requests of a command, a forwarder's calls), so that they do not each cost a handshake
// and a slot of the relay's per-address limits. It is reused only for the same
// destination, proxy and trust (the pinned certificate, or the roots), only a short while
// after its last answer, and never after a failure, an answer that asks to close it, an
// HTTP/1.0 answer or a body that did not end cleanly. A request that a kept connection
// could not carry (it was closed before any answer came) goes once more on a fresh
// connection when it was never written or repeats harmlessly (GET, PUT, DELETE).
//
// Thread-safety: any number of threads may send through one; the kept connection serves
// one request at a time, and a request that finds it busy opens its own.
class KeptConnection {
 public:
  // An idle connection may be closing at the server's end as it is reused after this.
  static constexpr std::chrono::seconds kReuseWithin{5};

  KeptConnection();
  ~KeptConnection();
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  // `send_with`, or `send_through` the proxy when one is given, over the kept connection;
  // `stop` may end it from another thread.
  HttpResult<HttpResponse> send(const DestinationUrl& dest, const HttpRequest& request, Clock::time_point deadline,
                                const TlsClient* tls, const ProxyServer* proxy = nullptr, CallStop* stop = nullptr);
  // How many connections this one opened; a caller's count of handshakes.
  std::uint64_t opened() const;

  struct Idle;

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<Idle> idle_;
  std::uint64_t opened_ = 0;
};

// Streams a file with "Expect: 100-continue"; a final answer before the 100 answer is
// returned and the file is not sent.
Expected<HttpResponse, UploadFailure> put_file(const DestinationUrl& dest, std::string_view path,
                                                    const SecretText& bearer, const std::filesystem::path& file,
                                                    std::span<const std::uint8_t> manifest, const TlsClient* tls);

// How this client reads its answers: at most 64 KiB of answer, head and framed body
// together, and no chunk larger. Where its callers' peers met other rules than the relay
// client's, this client keeps its own: any status is an answer (an upload skips 1xx heads
// itself), a 204 without a length runs to the end, every framing header is checked and the
// last length counts, the trailer is not read, and a TLS close without its alert ends a body
// like any other end.
inline constexpr AnswerRules kAnswerRules{
    .read_step = kReadStep,
    .buffer_capacity = kReadBufferBytes,
    .max_answer = kMaxBuffered,
    .max_head = std::nullopt,
    .min_status = 0,
    .max_status = 65'535,
    .skip_interim = false,
    .bodiless_204_304 = false,
    .every_framing_header = true,
    .max_content_length = std::numeric_limits<std::uint32_t>::max(),
    .max_chunk_line = std::nullopt,
    .max_chunk = kMaxBuffered,
    .max_trailer = std::nullopt,
    .until_close_needs_clean_end = false,
    .max_body = kMaxBuffered,
};

// These rules with room for an answer of `max_answer` bytes (never less than they allow).
AnswerRules answer_rules_for(std::size_t max_answer);

}  // namespace tovrel::http
