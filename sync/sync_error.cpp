/*
 * Turns sync errors into the sentence for the owner and the short name for diagnostics, and vault
 * errors into sync errors. Names and sentences sit in tables indexed by enum value, so table order
 * and enum order must change together. Kinds with a payload bypass the sentence table and build
 * their text from the payload. from_merge handles one case itself and passes the rest to
 * from_vault.
 */
#include "sync/sync_error.hpp"

#include <array>

namespace tovrel::sync {
namespace {

// Entries follow the order of SyncErrorKind, read left to right. Too many entries fail to compile,
// but too few compile and leave empty names at the end, so a new kind needs its entry here, in
// kSentences and in kSyncErrorKindCount.
constexpr std::array<std::string_view, kSyncErrorKindCount> kNames = {
    "NotEnabled",       "AlreadyEnabled",
    "FolderUnavailable", "NotDownloaded",
    "NeedsPassphrase",  "Damaged",
    "OtherVault",       "WrongVault",
    "InvalidName",      "State",
    "Vault",            "Io",
    "TimedOut",         "PreconditionFailed",
    "RelayBusy",        "RelayUnreachable",
    "RemovedFromRelay", "StoreDeleted",
    "StaleCopy",        "ForkedCopy",
    "WaitsForAccountDevice", "ChecksDeviceList",
    "UnknownSigner",    "HistoryUnverified",
    "Running",          "TooLarge",
    "InvalidRelayAddress", "OriginMismatch",
    "RelayEmpty",       "SafetyMismatch",
    "PinMismatch",      "LinkInvalid",
    "Relay",            "RelayUntrusted",
};

// Empty where the sentence depends on the payload.
constexpr std::array<std::string_view, kSyncErrorKindCount> kSentences = {
    "sync is off for this vault",
    "sync is already on for this vault",
    "the synced folder is not available",
    "the synced file is not on this computer yet; wait for the download",
    "the synced file has another passphrase: the passphrase changed on another computer",
    "the synced file is damaged",
    "the synced file holds another vault",
    "the vault does not match its sync settings",
    "the name of the synced file is not valid",
    "the sync state file is damaged",
    "",
    "a file operation for sync failed",
    "the synced folder did not respond in time. The local vault is safe. Check the sync service and try again",
    "another computer pushed to the relay first",
    "the relay is busy with another computer. Tovrel tries again",
    "relay not reachable. Tovrel syncs when it is back",
    "removed from the relay. This computer keeps its vault. Turn relay sync off, then join again with a link from "
    "another computer",
    "the copy of this vault at Tovrel Connect was deleted when the account was recovered",
    "the relay has an older copy than this computer saw. To go on, select \u201cUse the relay copy\u2026\u201d in "
    "Settings > Vault > Sync",
    "the relay served a copy that does not include this computer's last change. To go on, select \u201cUse the relay "
    "copy\u2026\u201d in Settings > Vault > Sync",
    "waiting for another device of this account to sync. The last copy was saved by a device that left the "
    "account; nothing was changed",
    "checking the device list of this account. The relay copy has a change by a device that this computer does not "
    "know yet; nothing was changed",
    "the relay copy has a change by a device that is not in the device list of this account. To go on, select "
    "\u201cUse the relay copy\u2026\u201d in Settings > Vault > Sync",
    "the relay copy has earlier versions saved by devices that this computer cannot verify; nothing was taken",
    "another sync of this vault runs now. Tovrel tries again",
    "the vault is too large for the relay (64 MiB)",
    "the relay address is not valid. Use https://, or http:// with a port on this computer",
    "the relay calls itself by another address than the settings say",
    "the relay has no copy of this vault yet. Turn on relay sync on the other computer first",
    "the relay's words differ from this computer's. Cancel and make a new link",
    "This node's certificate changed. Pair again.",
    "",
    "",
    "This computer has no pin for this relay, so it cannot check the relay's certificate. Make a new pairing link on "
    "the node and turn relay sync on again with it",
};

// In RelayRefusal order, as is kRefusalSentences; the size 13 is written out in both, so a new
// refusal means changing both tables and both sizes.
constexpr std::array<std::string_view, 13> kRefusalNames = {
    "InvalidRequest", "Forbidden", "InviteInvalid", "JoinPending", "JoinRefused", "HeadInvalid", "TeamLimit",
    "NotFound",       "Conflict",  "RateLimited",   "Busy",        "HostedRetired", "Error",
};

// The HostedRetired entry starts with a space because refusal_text puts the host name directly in
// front of it.
constexpr std::array<std::string_view, 13> kRefusalSentences = {
    "the relay refused a malformed request",
    "this link does not work. Another device may have used it. Make a new link on the other computer",
    "the team code is wrong, used, or expired",
    "the other computer has not confirmed this computer yet",
    "the other computer refused, or the link expired",
    "the relay refused the signed head of this push",
    "the relay limits the pushes of this vault for this hour",
    "the relay does not have this item",
    "the relay's record of this computer does not match. Nothing was added",
    "the relay asks to wait a minute",
    "the relay is busy. Tovrel tries again",
    " no longer serves this. It serves Tovrel Connect only",
    "the relay had an error",
};

}  // namespace

// The lookup has no range check, so the value must be a declared enumerator; the same holds for
// the other table lookups below.
std::string_view kind_name(SyncErrorKind kind) { return kNames[static_cast<std::size_t>(kind)]; }

std::string_view refusal_name(RelayRefusal why) { return kRefusalNames[static_cast<std::size_t>(why)]; }

// Any reason other than UnknownKey is named Malformed, so a new LinkRefusal would need its own
// branch here and in SyncError::text.
std::string_view refusal_name(LinkRefusal why) {
  return why == LinkRefusal::UnknownKey ? "UnknownKey" : "Malformed";
}

// The names follow the order of FileStatus. The returned view points at a string literal, so it
// stays valid after the call.
std::string_view status_name(FileStatus status) {
  static constexpr std::array<std::string_view, 5> names = {"UpToDate", "Changed", "Missing", "NotDownloaded",
                                                            "FolderUnavailable"};
  return names[static_cast<std::size_t>(status)];
}

// hosted_host matters for HostedRetired only: "h" gives "h no longer serves this. It serves Tovrel
// Connect only". Other refusals ignore it.
std::string refusal_text(RelayRefusal why, std::string_view hosted_host) {
  const std::string_view sentence = kRefusalSentences[static_cast<std::size_t>(why)];
  if (why == RelayRefusal::HostedRetired) return std::string(hosted_host) + std::string(sentence);
  return std::string(sentence);
}

// The payload is a raw byte whose meaning depends on the kind, so each accessor is called only
// inside its own case. The three kinds handled here have empty entries in kSentences; falling
// through to the default would show the owner a blank message.
std::string SyncError::text() const {
  switch (kind_) {
    case SyncErrorKind::Vault:
      return std::string(vault::kind_text(vault_kind()));
    case SyncErrorKind::LinkInvalid:
      return link_refusal() == LinkRefusal::UnknownKey ? "Update Tovrel to use this code."
                                                       : "This code isn't valid. Make a new code on the node.";
    case SyncErrorKind::Relay:
      // Uses the default host, since a SyncError has no room for another; a caller that knows the
      // host can call refusal_text itself.
      return refusal_text(relay_refusal());
    default:
      return std::string(kSentences[static_cast<std::size_t>(kind_)]);
  }
}

// SyncError::relay(RelayRefusal::Busy) gives "Relay(Busy)", while the separate kind RelayBusy
// gives plain "RelayBusy". Without the payload, different refusals would look alike.
std::string SyncError::debug() const {
  std::string out(kind_name(kind_));
  switch (kind_) {
    case SyncErrorKind::Vault:
      return out + "(" + std::string(vault::kind_name(vault_kind())) + ")";
    case SyncErrorKind::LinkInvalid:
      return out + "(" + std::string(refusal_name(link_refusal())) + ")";
    case SyncErrorKind::Relay:
      return out + "(" + std::string(refusal_name(relay_refusal())) + ")";
    default:
      return out;
  }
}

// Streams the diagnostic form, not the owner's sentence, so printed errors show the exact variant.
std::ostream& operator<<(std::ostream& out, SyncError error) { return out << error.debug(); }
std::ostream& operator<<(std::ostream& out, FileStatus status) { return out << status_name(status); }

// Damaged and OtherVault become kinds of their own instead of payloads. Equality compares kind and
// payload, so Vault(Damaged) would not equal Damaged, and code testing for Damaged would miss it
// if it were wrapped.
SyncError from_vault(vault::VaultError error) {
  switch (error.kind()) {
    case vault::VaultErrorKind::Damaged:
      return SyncErrorKind::Damaged;
    case vault::VaultErrorKind::OtherVault:
      return SyncErrorKind::OtherVault;
    default:
      return SyncError::vault(error.kind());
  }
}

// WrongKeyOrCorrupt is taken out before the general rule, which would wrap it as
// Vault(WrongKeyOrCorrupt) and not lead the owner to the passphrase. Use this only where the other
// copy is opened with the local passphrase.
SyncError from_merge(vault::VaultError error) {
  if (error.kind() == vault::VaultErrorKind::WrongKeyOrCorrupt) return SyncErrorKind::NeedsPassphrase;
  return from_vault(error);
}

}  // namespace tovrel::sync
