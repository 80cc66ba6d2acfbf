// The proxy settings of the environment, read the way common HTTP clients read them, and the
// shared HTTP client's exchange through such a proxy: an HTTPS destination is reached through
// a CONNECT tunnel of an http:// proxy, and TLS to the destination runs inside it, so the
// proxy sees the host name and port only.
//
// HTTPS_PROXY, then https_proxy, then ALL_PROXY, then all_proxy name the proxy (an empty
// value counts as unset); NO_PROXY, or no_proxy when it is unset, lists hosts reached
// directly, by commas: "*" is every host, an IP address or CIDR range the addresses in it,
// and a name itself and its subdomains, with or without a leading ".". Destinations on this
// computer are always reached directly: plain http:// is allowed only there, and a proxy
// elsewhere would carry its tokens off the computer and meet its own loopback instead of
// ours. So HTTP_PROXY never applies to this client.
//
// Thread-safety: `ProxySettings` is an immutable value; `send_through` is synchronous and
// shares no state, like the rest of common/http.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.hpp"
#include "common/secret.hpp"

namespace tovrel::http {

// An http:// proxy that opens CONNECT tunnels.
struct ProxyServer {
  std::string host;  // lower case, no brackets
  std::uint16_t port = 80;
  // "Basic …" from the URL's user and password, sent only to the proxy.
  std::optional<SecretText> authorization;
};

class ProxySettings {
 public:
  using Lookup = std::function<const char*(const char*)>;

  // Reads the variables through `lookup`; the process environment by default.
  static ProxySettings from_environment(const Lookup& lookup = {});

  // The proxy that carries a request to `dest`, none when it goes directly, or the sentence
  // fragment (ending with ".") that says why the setting cannot be used. A setting that
  // cannot be used fails the request rather than send it around the proxy.
  Expected<std::optional<ProxyServer>, std::string> for_destination(const DestinationUrl& dest) const;

 private:
  std::optional<std::string> https_name_;  // the variable that named the proxy
  std::optional<std::string> https_value_;
  std::vector<std::string> no_proxy_;  // lower case, trimmed, none empty
};

// `send_with` over a CONNECT tunnel of `proxy`; `dest` must be an HTTPS destination. A proxy
// that cannot be reached or refuses the tunnel is a `Connect` failure: the request did not
// leave. Defined beside the client in common/http.cpp.
HttpResult<HttpResponse> send_through(const ProxyServer& proxy, const DestinationUrl& dest,
                                      const HttpRequest& request, Clock::time_point deadline, const TlsClient* tls);

}  // namespace tovrel::http
