// The broker's small HTTP/1.1 client for connector calls: one GET per call over a new
// connection, TLS for https:// and plain TCP only to this computer, with the credential
// as a bearer token. No redirects are followed and the body is bounded.
//
// TlsConfig is immutable once built and shared by every connection thread; `get` keeps no
// state between calls and may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/secret.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace tovrel::broker::http {

// The longest response body a call accepts.
inline constexpr std::size_t kMaxBody = 64 * 1024;
// Connect, read and write time-out of one call.
inline constexpr auto kCallTimeout = std::chrono::seconds(30);

// The HTTPS settings: certificates (PEM) to pin; none means the platform's trust roots.
struct TlsClient {
  std::vector<std::string> pinned_certificates;
};

// The built client configuration, shared by all calls.
class TlsConfig {
 public:
  explicit TlsConfig(SSL_CTX* context) : context_(context) {}
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;
  SSL_CTX* context() const { return context_; }

 private:
  SSL_CTX* context_;
};

using SharedTls = std::shared_ptr<const TlsConfig>;

// Builds the shared configuration; fails with code "io" when the trust roots or a pinned
// certificate cannot be loaded.
Result<SharedTls> build(const TlsClient& client);

struct DestinationUrl {
  bool tls = true;
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 443;
  std::string host_header;  // host[:port] as the Host line names it
};

// https:// with a host and an optional port and no path; http:// only to the loopback
// host and then with a port. The error is an English sentence.
std::expected<DestinationUrl, std::string> parse_destination(std::string_view base);

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  SecretBytes body;  // may echo the credential: wiped when dropped
};

enum class HttpFailure : std::uint8_t { Connect, Timeout, Tls, Protocol, TooLarge };

std::string_view failure_name(HttpFailure failure);

// One GET of `path` (which must start with "/") with "Authorization: Bearer <token>".
std::expected<HttpResponse, HttpFailure> get(const DestinationUrl& destination, std::string_view path,
                                             std::string_view bearer_token, const SharedTls& tls);

}  // namespace tovrel::broker::http
