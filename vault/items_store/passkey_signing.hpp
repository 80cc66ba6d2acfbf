// The vault as a WebAuthn authenticator: registration makes a new P-256 key and stores it
// as passkey fields on a new or an existing login; assertion signs a relying party's
// challenge with a stored key; and the byte formats both produce (authenticator data,
// attestation object, COSE key, SubjectPublicKeyInfo).
//
// Every assertion claims user verification (the UV flag is always set) and the PRF
// extension always uses the passkey's `uv` secret. Callers must therefore hold a passed
// owner check for the exact request before they call Vault::create_passkey,
// Vault::assert_passkey or Vault::sign_with; this unit does not ask the owner itself.
//
// The callers give the relying party id and the 32-byte client data hash; this unit never
// sees the origin or the client data. Pure functions are thread-safe; the Vault operations
// are declared in vault/vault.hpp and run on the thread that holds the open vault.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/signing_key.hpp"
#include "common/sqlite.hpp"
#include "vault/items_store/passkey_extensions.hpp"
#include "vault/items_store/passkey_fields.hpp"
#include "vault/items_store/passkey_records.hpp"

namespace tovrel::vault::passkey {

inline constexpr std::uint8_t kRegistrationFlags = 0x5D;  // UP, UV, BE, BS, AT
inline constexpr std::uint8_t kAssertionFlags = 0x1D;     // UP, UV, BE, BS
inline constexpr std::size_t kMaxUserTextBytes = 256;
inline constexpr std::size_t kCredentialIdBytes = 32;
inline constexpr std::size_t kClientDataHashBytes = 32;

struct PasskeyCreated {
  Bytes credential_id;  // 32 random bytes
  Bytes attestation_object;
  Bytes authenticator_data;
  Bytes public_key;  // the 91-byte SubjectPublicKeyInfo DER
  std::int64_t item_id = 0;
  std::int64_t algorithm = -7;
};

struct PasskeyAssertion {
  Bytes credential_id;
  Bytes user_handle;
  Bytes authenticator_data;
  Bytes signature;
  std::int64_t algorithm = -7;
  std::optional<PasskeyPrfOutput> prf;
  std::optional<LargeBlobResult> large_blob;
};

using ClientDataHash = std::span<const std::uint8_t, kClientDataHashBytes>;

// A loaded private key with its signature scheme.
class Signer {
 public:
  // Damaged when the document does not load as a key of the algorithm.
  static PasskeyResult<Signer> create(KeyAlgorithm algorithm, ByteView pkcs8);
  // Storage when signing fails.
  Result<Bytes> sign(ByteView message) const;

 private:
  explicit Signer(crypto::SigningKey key) : key_(std::move(key)) {}
  crypto::SigningKey key_;
};

// SHA-256 of the id, the flags, a zero counter and, for registration, the zero AAGUID,
// the credential id's length, the id and the COSE key. InvalidInput for an id above 65,535 bytes.
Result<Bytes> authenticator_data(std::string_view rp_id, std::uint8_t flags, const Bytes* credential_id,
                                 const Bytes* cose_key);
// {"fmt": "none", "attStmt": {}, "authData": ...}.
Bytes attestation_object(ByteView authenticator_data);
// The EC2 / ES256 / P-256 COSE_Key of a 65-byte uncompressed point (77 bytes).
Bytes cose_key(ByteView point);
// The 91-byte SubjectPublicKeyInfo of a P-256 point.
Bytes public_key_spki(ByteView point);
// At most the first 256 bytes, cut back to a character boundary.
std::string cut_text(std::string_view text);

// Writes the passkey fields (a new login, or an existing one at its revision) inside the
// caller's open transaction; gives the login's id.
PasskeyResult<std::int64_t> store(sql::Connection& conn, const StoredPasskey& passkey, std::string_view title,
                                  const PasskeyTarget& target);

// The passkey fields of a stored passkey, in their written order.
std::vector<Field> passkey_field_list(const StoredPasskey& passkey);

}  // namespace tovrel::vault::passkey
