// The node's ACME client (RFC 8555, http-01): one conversation with the certificate authority
// obtains a certificate for the node's public name, while the tunnel's ACME streams answer
// the authority's validation requests from the pending challenge.
//
// `obtain_inner` runs on one thread at a time; `Challenges` is shared with the stream threads
// behind its own mutex, which is never held while anything else is done.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/http.hpp"
#include "net/sealed_key.hpp"
#include "node/acme/keys.hpp"

namespace tovrel::node::acme {

// The production directory of the authority that issues certificates for the node zone.
inline constexpr std::string_view kDefaultDirectory = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view kDirectoryVariable = "TOVREL_CONNECT_ACME_DIRECTORY";
// A PEM file of the roots that TLS to the CA trusts in place of the system's (OpenSSL reads it).
inline constexpr std::string_view kRootsVariable = "SSL_CERT_FILE";
inline constexpr auto kRequestDeadline = std::chrono::seconds(30);
inline constexpr auto kWaitSlice = std::chrono::milliseconds(20);

std::uint64_t system_now();

struct AcmeOptions {
  std::string directory;
  std::chrono::seconds renew_before{2'592'000};
  std::chrono::seconds recheck_every{3'600};
  std::chrono::seconds retry_after{60};
  std::chrono::milliseconds poll_interval{2'000};
  std::uint32_t poll_attempts = 60;
  std::function<std::uint64_t()> clock = system_now;
  std::shared_ptr<const http::TlsClient> tls;
  bool allow_loopback_http = false;

  static AcmeOptions make(std::string directory);
  // The directory of TOVREL_CONNECT_ACME_DIRECTORY when it is an https:// URL, else the default.
  static AcmeOptions configured();
};

struct Issued {
  std::string chain_pem;
  std::vector<std::vector<std::uint8_t>> certificates;  // the name's own first
  SecretBytes key_der;                                  // PKCS#8
  std::uint64_t not_after = 0;
};

class Challenges {
 public:
  void set(std::string token, std::string key_authorization);
  void clear();
  // The pending key authorization when its token is exactly this one.
  std::optional<std::string> answer(std::string_view token) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<std::string, std::string>> pending_;
};

// The whole answer to one http-01 request head: the key authorization, or 404.
std::string http01_answer(const Challenges& challenges, std::span<const std::uint8_t> head);

AcmeResult<Issued> obtain_inner(const AcmeOptions& options, const std::filesystem::path& node_dir,
                                const net::sealed_key::SealKey& seal_key, std::string_view name,
                                const std::shared_ptr<Challenges>& challenges,
                                const std::shared_ptr<std::atomic<bool>>& stop);

}  // namespace tovrel::node::acme
