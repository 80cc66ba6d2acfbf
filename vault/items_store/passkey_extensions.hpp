// The two WebAuthn extensions of the vault's authenticator: PRF (per-site secrets derived
// from a secret stored with the passkey) and largeBlob (up to 64 KiB kept with the
// passkey, raw-DEFLATE compressed). Stored as secret passkey fields; a malformed stored
// value is not an error, the passkey simply has none. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/secret.hpp"
#include "vault/items_store/passkey_fields.hpp"
#include "vault/items_store/passkey_records.hpp"

namespace tovrel::vault::passkey {

struct PasskeyPrfOutput {
  SecretBytes first;                 // 32 bytes
  std::optional<SecretBytes> second;  // 32 bytes
};

// Read: the stored bytes, or none when none could be read. Written: whether the write happened.
struct LargeBlobReadResult {
  std::optional<SecretBytes> data;
};
struct LargeBlobWritten {
  bool written = false;
};
using LargeBlobResult = std::variant<LargeBlobReadResult, LargeBlobWritten>;

// The first "passkey_prf_uv" and "passkey_prf_no_uv", both secret and decoding to 32 bytes.
std::optional<PasskeyPrfSecrets> parse_prf(std::span<const Field> fields);

// The PRF outputs for `input` under `secret` (the passkey's uv secret), none without a
// secret. A salted value that is not 32 bytes is InvalidInput, with or without a secret.
Result<std::optional<PasskeyPrfOutput>> prf_output(const PasskeyPrfInput& input, const SecretBytes* secret);

// The stored blob: a secret "passkey_large_blob" of at most 65,536 characters decoding to
// at least one byte, and a plain decimal "passkey_large_blob_size" of at most 65,536.
std::optional<PasskeyLargeBlob> parse_large_blob(std::span<const Field> fields);

// "passkey_large_blob" (secret, base64url) and "passkey_large_blob_size" (decimal).
std::vector<Field> large_blob_fields(const PasskeyLargeBlob& blob);

// Raw DEFLATE at level 6.
std::optional<SecretBytes> deflate(ByteView data);
// Exactly `size` bytes from raw DEFLATE data, size at most 65,536; none otherwise.
std::optional<SecretBytes> inflate(ByteView data, std::uint64_t size);

}  // namespace tovrel::vault::passkey
