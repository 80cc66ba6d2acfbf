// Sync copies of a vault: writing a stripped, sealed copy of the open vault, inspecting a
// downloaded copy, adopting one as this device's new vault, taking another device's new
// passphrase from a copy, and merging a copy into the open vault. The operations are
// Vault members (declared in vault/vault.hpp); this header holds their records. They run
// on the thread that holds the vault.
#pragma once

#include <string>
#include <string_view>

#include "common/crypto.hpp"
#include "vault/sync_copies/sync_meta.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault::sync {

// The result of writing a copy.
struct SyncCopy {
  SyncIdentity identity;               // the copy's row: new generation, pushed_by, pushed_at
  crypto::Sha256Digest file_sha256{};  // of the finished file's bytes
  crypto::Sha256Digest record_digest{};
};

// The result of adopting a copy.
struct AdoptedCopy {
  Vault vault;  // locked, holding the new file's lock file
  SyncIdentity identity;  // the copy's, as inspected
  crypto::Sha256Digest record_digest{};  // of the adopted vault
  int schema_version = 0;  // of the copy, before the new file was migrated
};

// The longest device name a copy records, in UTF-8 bytes.
inline constexpr std::size_t kMaxDeviceNameBytes = 64;

// White space trimmed at both ends, control characters (below U+0020, U+007F to U+009F)
// dropped, cut before the first character that would pass kMaxDeviceNameBytes.
std::string clean_device_name(std::string_view name);

}  // namespace tovrel::vault::sync
