// The node's own TLS certificate: a self-signed ECDSA P-256 certificate that the owner's
// devices pin, kept in a private folder as "cert.der" beside its private key sealed under
// the node master key ("key.sealed"), and loaded again on the next start, so the pin stays.
// Also the private-file reading and writing that the node's other sealed files use. The
// operations are called from one thread at a time while the node starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/pin.hpp"
#include "common/secret.hpp"

namespace tovrel::net::certificate {

// Files of the folder are read with this bound, so an oversized one never fills memory.
inline constexpr std::size_t kMaxFileBytes = 65'536;
// HKDF info of the certificate key's sealing (20 bytes). Never changes: stored key files
// would stop opening.
inline constexpr std::string_view kKeyInfoLabel = "tovrel node cert key";
// Head of the data that binds "key.sealed" to its certificate (22 bytes). Never changes.
inline constexpr std::string_view kSealContextLabel = "tovrel node key sealed";

struct CertificateError {
  enum class Kind : std::uint8_t { Files, KeyMismatch, ShortMasterKey, Make };
  Kind kind;
  std::string text;  // Files and Make only
  std::string message() const;
};

template <class T>
using CertResult = Expected<T, CertificateError>;

struct NodeCertificate {
  std::vector<std::uint8_t> cert_der;
  SecretBytes key_der;  // PKCS#8
  pin::Pin pin;

  // The pair found in `dir`, or a new one made and stored there when either file is missing.
  // `names` (the node's addresses and DNS names) go into a new certificate only: a stored
  // one is kept as it is, so its pin stays.
  static CertResult<NodeCertificate> load_or_make(const std::filesystem::path& dir,
                                                  std::span<const std::uint8_t> master_key, std::string_view node_name,
                                                  std::span<const std::string> names = {});
  // A new pair stored over whatever was there (the key first, then the certificate).
  static CertResult<NodeCertificate> replace(const std::filesystem::path& dir, std::span<const std::uint8_t> master_key,
                                             std::string_view node_name, std::span<const std::string> names = {});
  // A new pair, nothing stored. Its subject alternative names are the usable `names`, so that
  // stock clients given the certificate as their trust (`curl --cacert`) accept the host.
  static CertResult<NodeCertificate> generate(std::string_view node_name, std::span<const std::string> names = {});
};

// The names of `names` that a certificate can carry, each once, in order: IP addresses in
// their usual form and DNS names in lower case without a final dot; anything else is left out.
std::vector<std::string> alternative_names(std::span<const std::string> names);

// The data that binds a sealed key to its certificate: the label, a zero byte, the SHA-256
// of the certificate (55 bytes).
std::vector<std::uint8_t> seal_context(std::span<const std::uint8_t> cert_der);
// "Tovrel node" and the first 40 non-control characters of the name, trimmed.
std::string subject_name(std::string_view node_name);

// A 0700 folder at `dir` (made with its parents when missing); a symbolic link is no folder.
CertResult<void> ensure_private_dir(const std::filesystem::path& dir);
// The file's bytes, nothing when it does not exist; never follows a symbolic link. A
// private file must give no permission to group or others.
CertResult<std::optional<SecretBytes>> read_file(const std::filesystem::path& path, bool private_file);
// Writes through the name with the extension "tmp", synced, then renamed over `path`.
CertResult<void> write_replacing(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace tovrel::net::certificate
