// The passkey fields of a login: a group of ordinary item fields whose names begin
// "passkey_", written after the login's other fields. This unit reads them back into a
// `StoredPasskey`, holds the one canonical PKCS#8 encoding of each key algorithm, and
// reads and writes the strict base64url of every byte value kept in a field.
//
// Parsing never reports errors: fields that do not form a passkey give none. Decoded keys,
// PRF secrets and blob bytes live in wiped buffers. The pure functions are thread-safe;
// those that take a connection are as safe as the connection (not shared).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret.hpp"
#include "common/signing_key.hpp"
#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::passkey {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kMaxCredentialIdBytes = 1023;
inline constexpr std::size_t kMaxUserHandleBytes = 64;
inline constexpr std::size_t kPrfSecretBytes = 32;
inline constexpr std::size_t kMaxLargeBlobBytes = 65536;      // before compression
inline constexpr std::size_t kMaxLargeBlobTextBytes = 65536;  // the stored base64url text

// The field names, in the order they are written.
inline constexpr std::string_view kFormatField = "passkey_format";
inline constexpr std::string_view kRpIdField = "passkey_rp_id";
inline constexpr std::string_view kCredentialIdField = "passkey_credential_id";
inline constexpr std::string_view kUserHandleField = "passkey_user_handle";
inline constexpr std::string_view kUserNameField = "passkey_user_name";
inline constexpr std::string_view kUserDisplayNameField = "passkey_user_display_name";
inline constexpr std::string_view kKeyField = "passkey_key";
inline constexpr std::string_view kPrfUvField = "passkey_prf_uv";
inline constexpr std::string_view kPrfNoUvField = "passkey_prf_no_uv";
inline constexpr std::string_view kLargeBlobField = "passkey_large_blob";
inline constexpr std::string_view kLargeBlobSizeField = "passkey_large_blob_size";

enum class KeyAlgorithm : std::uint8_t { Es256, Es384, Ed25519, Rs256 };

// "es256-pkcs8-v1", "es384-pkcs8-v1", "ed25519-pkcs8-v1", "rs256-pkcs8-v1".
std::string_view format_word(KeyAlgorithm algorithm);
std::optional<KeyAlgorithm> algorithm_from_word(std::string_view word);
// -7, -35, -8, -257.
std::int64_t cose_algorithm(KeyAlgorithm algorithm);

// The canonical encoding of an EC key: prefix, scalar, middle, public point.
struct EcForm {
  KeyAlgorithm algorithm;
  ByteView prefix;
  ByteView middle;
  std::size_t scalar_length;
  std::size_t public_key_length;
};
extern const EcForm P256_FORM;
extern const EcForm P384_FORM;

// The two PRF secrets of a passkey; `uv` serves every assertion (they all verify the user).
struct PasskeyPrfSecrets {
  SecretBytes uv;
  SecretBytes no_uv;
};

// The stored large blob: raw-DEFLATE data and its uncompressed length.
struct PasskeyLargeBlob {
  SecretBytes data;
  std::uint64_t size = 0;
};

struct PasskeyInfo;

struct StoredPasskey {
  std::string rp_id;
  Bytes credential_id;
  Bytes user_handle;
  std::string user_name;
  std::string user_display_name;
  SecretBytes key;  // the canonical PKCS#8 document; empty when read without the key
  KeyAlgorithm algorithm = KeyAlgorithm::Es256;
  std::optional<PasskeyPrfSecrets> prf;
  std::optional<PasskeyLargeBlob> large_blob;

  // The listing record, without a creation time.
  PasskeyInfo info(std::int64_t item_id, std::string title) const;
};

// The error of passkey operations: a vault error, or one of the four passkey refusals.
enum class PasskeyErrorKind : std::uint8_t {
  Vault,
  Excluded,     // a credential of the exclude list exists for the relying party
  Unsupported,  // the algorithm list is not empty and lacks -7
  Exists,       // the login holds passkey fields already
  Damaged,      // a private key could not be loaded or normalised
};

class PasskeyError {
 public:
  constexpr PasskeyError(VaultError error) : kind_(PasskeyErrorKind::Vault), vault_(error) {}  // NOLINT
  constexpr PasskeyError(VaultErrorKind kind) : PasskeyError(VaultError(kind)) {}              // NOLINT
  static constexpr PasskeyError of(PasskeyErrorKind kind) { return PasskeyError(kind); }

  constexpr PasskeyErrorKind kind() const { return kind_; }
  // The vault error; meaningful when kind() is Vault.
  constexpr VaultError vault() const { return vault_; }
  friend constexpr bool operator==(PasskeyError a, PasskeyError b) {
    return a.kind_ == b.kind_ && (a.kind_ != PasskeyErrorKind::Vault || a.vault_ == b.vault_);
  }
  friend constexpr bool operator==(PasskeyError a, VaultErrorKind k) { return a == PasskeyError(k); }
  friend constexpr bool operator==(PasskeyError a, PasskeyErrorKind k) {
    return k != PasskeyErrorKind::Vault && a.kind_ == k;
  }

 private:
  constexpr explicit PasskeyError(PasskeyErrorKind kind) : kind_(kind), vault_(VaultErrorKind::Storage) {}
  PasskeyErrorKind kind_;
  VaultError vault_;
};

std::ostream& operator<<(std::ostream& out, PasskeyError error);

template <class T>
using PasskeyResult = Expected<T, PasskeyError>;

inline std::unexpected<PasskeyError> refuse(PasskeyErrorKind kind) { return std::unexpected(PasskeyError::of(kind)); }

// ---- reading the fields ----

// The item's "passkey_" fields in position order.
Result<std::vector<Field>> stored_fields(sql::Connection& conn, std::int64_t item_id);

// The passkey the fields hold, or none. Without the key the value of "passkey_key" is not
// read (it may be blanked) and no PRF secrets or blob are given.
std::optional<StoredPasskey> parse_stored(std::span<const Field> fields, bool with_key);

// Whether parse_stored with the key succeeds.
bool is_valid_passkey(std::span<const Field> fields);

// The first field of exactly this name, or null.
const Field* first_field(std::span<const Field> fields, std::string_view name);

// ---- keys ----

struct NormalizedKey {
  KeyAlgorithm algorithm;
  SecretBytes document;
};
struct NormalizedEc {
  SecretBytes document;
  Bytes public_point;
};

// The algorithm and canonical document of a PKCS#8 key of any of the four algorithms.
PasskeyResult<NormalizedKey> normalize_key(ByteView pkcs8);
// The canonical document and public point of an EC key of the form's curve.
PasskeyResult<NormalizedEc> normalize_ec(const EcForm& form, ByteView pkcs8);
// P-256 only: the 138-byte document and the 65-byte point.
PasskeyResult<NormalizedEc> normalize_pkcs8(ByteView pkcs8);

// The key of a document for signing. A document in the canonical EC form is read from its
// fixed layout; any other goes through the general PKCS#8 reader. Damaged when it does not load.
PasskeyResult<crypto::SigningKey> load_signing_key(KeyAlgorithm algorithm, ByteView document);

// One DER element: its contents, its tag and the bytes after it.
struct DerElement {
  ByteView contents;
  std::uint8_t tag = 0;
  ByteView rest;
};
// Lengths in short form or as 81 / 82 with one or two bytes, within what remains.
std::optional<DerElement> der_next(ByteView bytes);
// The private-key contents and the algorithm-identifier contents of a PKCS#8 document.
std::optional<std::pair<ByteView, ByteView>> pkcs8_parts(ByteView document);

// ---- text ----

// 1 to 253 bytes of dot-separated labels of 1 to 63 bytes: "a"-"z", "0"-"9", inner "-".
bool valid_rp_id(std::string_view text);

// RFC 4648 section 5 without padding.
std::string b64url_encode(ByteView bytes);
// Strict: no padding, no foreign character, no length of 4n + 1, unused low bits zero.
std::optional<Bytes> b64url_decode(std::string_view text);
// The same into a wiped buffer, for keys and secrets.
std::optional<SecretBytes> b64url_decode_secret(std::string_view text);

// ---- legacy names ----

// The new names of the fields of one item (of a copy older than the passkey fields) that
// began with the prefix before it was reserved, as (old, new) pairs in field order.
std::vector<std::pair<std::string, std::string>> legacy_field_renames(std::span<const Field> fields);

}  // namespace tovrel::vault::passkey
