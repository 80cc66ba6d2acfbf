// The checks every passkey and one-time-code answer of the app must pass before the
// system gets it, held against the request the system made; the passkey extension inputs
// (PRF, large blob) for the sign-in call; and the filter of listed passkeys.
// Thread-safe (pure functions).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helpers/autofill/records.hpp"

namespace tovrel::helpers::autofill {

using ByteString = std::vector<std::uint8_t>;

// The bytes in standard base64.
std::string b64(const ByteString& bytes);

struct PrfValues {
  ByteString first;
  std::optional<ByteString> second;
};
struct PrfRequest {
  std::optional<PrfValues> all;
  std::map<ByteString, PrfValues> by_credential;
};
struct LargeBlobRequest {
  std::optional<ByteString> write;  // none: read
};
struct AssertionExtensionRequest {
  std::optional<PrfRequest> prf;
  std::optional<LargeBlobRequest> large_blob;
};

struct AssertionCallExtensions {
  std::optional<PrfCallInput> prf;
  std::optional<LargeBlobCallInput> large_blob;
  bool skipped_write = false;
};

struct CheckedPrf {
  ByteString first;
  std::optional<ByteString> second;
  friend bool operator==(const CheckedPrf&, const CheckedPrf&) = default;
};
struct CheckedLargeBlob {
  bool is_read = true;
  std::optional<ByteString> read;  // for a read: what was stored, if anything
  bool written = false;            // for a write
  friend bool operator==(const CheckedLargeBlob&, const CheckedLargeBlob&) = default;
};
struct CheckedAssertion {
  ByteString credential_id, user_handle, authenticator_data, signature;
  std::int64_t algorithm = -7;
  std::optional<CheckedPrf> prf;
  std::optional<CheckedLargeBlob> large_blob;
};
struct CheckedRegistration {
  ByteString credential_id, attestation_object;
};

inline constexpr std::int64_t kCoseEs256 = -7;

Provided<AssertionCallExtensions> assertion_call_extensions(const AssertionExtensionRequest& request,
                                                            const ByteString& credential_id);
Provided<CheckedAssertion> check_assertion(const PasskeyAssertAnswer& answer, const std::string& rp_id,
                                           const ByteString& credential_id, const AssertionCallExtensions& sent = {});
bool signature_fits(std::size_t length, std::int64_t algorithm);
Provided<CheckedRegistration> check_registration(const PasskeyRegisterAnswer& answer, const std::string& rp_id);
Provided<SecretText> check_code(const OneTimeCodeAnswer& answer);
std::optional<ByteString> usable_passkey(const PasskeyEntry& entry, const std::string& rp_id,
                                         const std::vector<ByteString>& allowed);

}  // namespace tovrel::helpers::autofill
