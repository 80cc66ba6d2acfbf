// The self-contained pieces of the node's ACME conversation: its error type, the account key
// (kept sealed in "connect/acme-account.sealed", signing each request as a flattened JWS and
// forming http-01 key authorizations), the certificate request for the node's name, a small
// DER reader for an issued certificate's names and end, and the checks of the authority's
// URLs and tokens. Stateless; an `AccountKey` belongs to one conversation.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/http.hpp"
#include "common/secret.hpp"
#include "net/sealed_key.hpp"

namespace tovrel::node::acme {

// Additional data of "acme-account.sealed" (22 bytes). Never changes: a stored account key
// would stop opening and be replaced by a new account.
inline constexpr std::string_view kAccountSealLabel = "tovrel acme account v1";

struct AcmeError {
  enum class Kind : std::uint8_t { Unreachable, Refused, ChallengeFailed, Unexpected, TimedOut, Stopped, Other };
  Kind kind = Kind::Other;
  std::string text;          // Unreachable, ChallengeFailed, Unexpected, Other; Refused: the detail
  std::string problem_type;  // Refused
  std::uint16_t status = 0;  // Refused
  std::string fix;           // the settings that point this computer at a CA it reaches and trusts

  static AcmeError of(Kind kind, std::string text = {}) { return {kind, std::move(text), {}, 0, {}}; }
  // What went wrong, then the settings that mend it when there are some.
  std::string message() const;
};

template <class T>
using AcmeResult = std::expected<T, AcmeError>;

class AccountKey {
 public:
  static AcmeResult<std::pair<AccountKey, SecretBytes>> generate();
  // The key stored under the node directory, or a new one stored there when none opens.
  static AcmeResult<AccountKey> load_or_make(const std::filesystem::path& node_dir,
                                             const net::sealed_key::SealKey& seal_key);

  nlohmann::json jwk() const;
  std::string thumbprint() const;
  std::string key_authorization(std::string_view token) const;
  AcmeResult<std::string> sign(std::string_view url, std::string_view nonce, std::optional<std::string_view> kid,
                               const std::optional<nlohmann::json>& payload) const;

 private:
  explicit AccountKey(crypto::P256Key key) : key_pair_(std::move(key)) {}
  crypto::P256Key key_pair_;
};

struct CertificateRequest {
  std::vector<std::uint8_t> der;
  SecretBytes key_der;  // PKCS#8
};
AcmeResult<CertificateRequest> csr(std::string_view dns_name);

// (tag, content) of the TBSCertificate's top-level elements, the version dropped.
std::optional<std::vector<std::pair<std::uint8_t, std::span<const std::uint8_t>>>> tbs_fields(
    std::span<const std::uint8_t> der);
std::vector<std::string> dns_names(std::span<const std::uint8_t> der);
bool covers(std::span<const std::uint8_t> der, std::string_view name);
std::optional<std::uint64_t> not_after(std::span<const std::uint8_t> der);
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

struct SplitUrl {
  http::DestinationUrl destination;
  std::string path;
};
AcmeResult<SplitUrl> split_url(std::string_view url);
bool valid_token(std::string_view token);
// Control characters removed, at most `count` characters.
std::string shown(std::string_view text, std::size_t count);

}  // namespace tovrel::node::acme
