// The snapshot transport: the shared place where each device puts its sync copy and from
// which it fetches the copies of the others. The folder transport keeps one file in a
// cloud-drive folder; the relay transport talks to a relay. Folder sync and relay sync
// drive their transport through these three operations only; a transport never changes
// the local vault. Every failure is a SyncError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/crypto.hpp"
#include "sync/sync_error.hpp"
#include "sync/work_files.hpp"

namespace tovrel::sync::transport {

// The relay's signed statement of one head; its hash (lower-case hex) names the head, and
// its text is the head as signed (what a download's own head header must repeat).
struct SignedHead {
  std::string hash;
  std::string text;
  friend bool operator==(const SignedHead&, const SignedHead&) = default;
};

// What a transport reports of a remote copy. A folder fills only the digest.
struct RemoteHead {
  crypto::Sha256Digest sha256{};
  std::uint64_t version = 0;
  std::uint64_t size = 0;
  std::optional<SignedHead> signed_head;
  friend bool operator==(const RemoteHead&, const RemoteHead&) = default;
};

// What the shared place holds now.
struct RemoteState {
  enum class Kind : std::uint8_t {
    Empty,        // nothing was put yet (a folder: no file, or a missing folder just made)
    Present,      // a copy, described by `head`
    Unavailable,  // the place cannot be reached
    Downloading,  // the copy is not on this computer yet; its download was asked for
  };
  Kind kind = Kind::Empty;
  RemoteHead head;
};

class SyncTransport {
 public:
  virtual ~SyncTransport() = default;
  virtual SyncResult<RemoteState> head() = 0;
  // Copies the remote copy into a new local file at `destination`.
  virtual SyncResult<CopyResult> fetch(const RemoteHead& head, const std::filesystem::path& destination) = 0;
  // Places `source` as the new remote copy. A relay refuses to replace a copy whose
  // version differs from `expected_version` (PreconditionFailed); a folder has no versions.
  virtual SyncResult<RemoteHead> put(const std::filesystem::path& source, const crypto::Sha256Digest& sha256,
                                     std::optional<std::uint64_t> expected_version) = 0;
};

}  // namespace tovrel::sync::transport
