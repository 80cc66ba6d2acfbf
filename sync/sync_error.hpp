// The one error type of every sync operation: folder sync, the sync pass, the folder calls
// with deadlines and the folder transport, and relay sync. A SyncError is a variant and, for
// three variants, one payload value; it carries no free text, so it can be copied, compared
// and stored freely. Each variant shows one fixed English sentence.
// Plain values; safe to use from any thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "vault/types.hpp"

namespace tovrel::sync {

// The variant numbers are their positions and the order of the sentence table.
enum class SyncErrorKind : std::uint8_t {
  NotEnabled,
  AlreadyEnabled,
  FolderUnavailable,
  NotDownloaded,
  NeedsPassphrase,
  Damaged,
  OtherVault,
  WrongVault,
  InvalidName,
  State,
  Vault,  // payload: a VaultErrorKind
  Io,
  TimedOut,
  PreconditionFailed,
  RelayBusy,
  RelayUnreachable,
  RemovedFromRelay,
  StoreDeleted,
  StaleCopy,
  ForkedCopy,
  WaitsForAccountDevice,
  ChecksDeviceList,
  UnknownSigner,
  HistoryUnverified,
  Running,
  TooLarge,
  InvalidRelayAddress,
  OriginMismatch,
  RelayEmpty,
  SafetyMismatch,
  PinMismatch,
  LinkInvalid,  // payload: a LinkRefusal
  Relay,        // payload: a RelayRefusal
  RelayUntrusted,
};

inline constexpr int kSyncErrorKindCount = 34;

// Why a relay refused a request; relay sync decides which answer maps to which.
enum class RelayRefusal : std::uint8_t {
  InvalidRequest,
  Forbidden,
  InviteInvalid,
  JoinPending,
  JoinRefused,
  HeadInvalid,
  TeamLimit,
  NotFound,
  Conflict,
  RateLimited,
  Busy,
  HostedRetired,
  Error,
};

// Why a pairing code was refused. Only UnknownKey has a sentence of its own; the relay link
// code adds its reasons beside Malformed.
enum class LinkRefusal : std::uint8_t {
  Malformed,
  UnknownKey,
};

// The state of the synced file in a folder-sync status report.
enum class FileStatus : std::uint8_t { UpToDate, Changed, Missing, NotDownloaded, FolderUnavailable };

// The host named by the HostedRetired sentence: the default relay address of the settings.
inline constexpr std::string_view kDefaultHostedRelayHost = "relay.tovrel.com";

class SyncError {
 public:
  constexpr SyncError(SyncErrorKind kind) : kind_(kind) {}  // NOLINT: a kind is an error
  static constexpr SyncError vault(vault::VaultErrorKind kind) {
    return SyncError(SyncErrorKind::Vault, static_cast<std::uint8_t>(kind));
  }
  static constexpr SyncError link(LinkRefusal why) {
    return SyncError(SyncErrorKind::LinkInvalid, static_cast<std::uint8_t>(why));
  }
  static constexpr SyncError relay(RelayRefusal why) {
    return SyncError(SyncErrorKind::Relay, static_cast<std::uint8_t>(why));
  }

  constexpr SyncErrorKind kind() const { return kind_; }
  // The payloads; meaningful only for their variant.
  constexpr vault::VaultErrorKind vault_kind() const { return static_cast<vault::VaultErrorKind>(payload_); }
  constexpr LinkRefusal link_refusal() const { return static_cast<LinkRefusal>(payload_); }
  constexpr RelayRefusal relay_refusal() const { return static_cast<RelayRefusal>(payload_); }

  // The sentence shown to the owner.
  std::string text() const;
  // The diagnostic form: the variant name, "Vault(Locked)" for a payload variant.
  std::string debug() const;

  friend constexpr bool operator==(SyncError a, SyncError b) {
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
  }

 private:
  constexpr SyncError(SyncErrorKind kind, std::uint8_t payload) : kind_(kind), payload_(payload) {}
  SyncErrorKind kind_;
  std::uint8_t payload_ = 0;
};

std::string_view kind_name(SyncErrorKind kind);
std::string_view refusal_name(RelayRefusal why);
std::string_view refusal_name(LinkRefusal why);
std::string_view status_name(FileStatus status);
// The refusal's sentence; HostedRetired names `hosted_host`.
std::string refusal_text(RelayRefusal why, std::string_view hosted_host = kDefaultHostedRelayHost);

std::ostream& operator<<(std::ostream& out, SyncError error);
std::ostream& operator<<(std::ostream& out, FileStatus status);

template <class T>
using SyncResult = Expected<T, SyncError>;
using SyncStatus = Expected<void, SyncError>;

inline std::unexpected<SyncError> fail(SyncError error) { return std::unexpected(error); }

// The one rule for vault errors met during sync: Damaged and OtherVault keep their own
// variants, every other kind travels as Vault(kind).
SyncError from_vault(vault::VaultError error);
// The same for operations that open the other copy with the local vault's passphrase: a
// copy that will not open with it was made under another passphrase.
SyncError from_merge(vault::VaultError error);

// Maps the error side of a vault result by the one rule (or the merge rule).
template <class T>
SyncResult<T> mapped(vault::Result<T> result) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return fail(from_vault(result.error()));
}
template <class T>
SyncResult<T> merge_mapped(vault::Result<T> result) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return fail(from_merge(result.error()));
}

}  // namespace tovrel::sync
