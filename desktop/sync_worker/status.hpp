// The sync status of one vault as the window shows it, with its fixed words, and the
// one-time events the sync threads hand to the window.
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "sync/outcome.hpp"
#include "sync/sync_error.hpp"

namespace tovrel::desktop::sync_worker {

// How a relay ended the relay copies of a vault's path: the hosted relay serves only Tovrel
// Connect now.
enum class PathEnded : std::uint8_t { ConnectOnly };

// A state of the relay or of the hosted account service.
struct AccountState {
  enum class Kind : std::uint8_t { SignedOut, CopyEnded, CopyDeleted };
  Kind kind = Kind::SignedOut;
  bool shared = false;  // CopyDeleted: the vault is shared from another account
  PathEnded ended = PathEnded::ConnectOnly;  // CopyEnded: how
  friend bool operator==(const AccountState&, const AccountState&) = default;
};

struct UiStatus {
  struct Synced {
    std::optional<std::int64_t> at;  // the last sync, seconds since 1970
    friend bool operator==(const Synced&, const Synced&) = default;
  };
  struct Pending {
    friend bool operator==(const Pending&, const Pending&) = default;
  };
  struct WaitingForFile {
    friend bool operator==(const WaitingForFile&, const WaitingForFile&) = default;
  };
  struct NeedsPassphrase {
    friend bool operator==(const NeedsPassphrase&, const NeedsPassphrase&) = default;
  };
  struct FolderMissing {
    friend bool operator==(const FolderMissing&, const FolderMissing&) = default;
  };
  struct Damaged {
    friend bool operator==(const Damaged&, const Damaged&) = default;
  };
  struct Problem {
    std::string text;
    friend bool operator==(const Problem&, const Problem&) = default;
  };
  struct Account {
    AccountState state;
    friend bool operator==(const Account&, const Account&) = default;
  };

  std::variant<Synced, Pending, WaitingForFile, NeedsPassphrase, FolderMissing, Damaged, Problem, Account> value;

  static UiStatus from_error(::tovrel::sync::SyncError error);
  // Kept by a refresh that finds the folder copy in step.
  bool sticky() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  friend bool operator==(const UiStatus&, const UiStatus&) = default;
};

// Relative time words for a moment `seconds` ago.
std::string ago(std::int64_t seconds);
// The words of a status; `icloud`: the vault syncs through the iCloud Drive folder.
std::string words(const UiStatus& status, bool icloud, std::int64_t now_unix);
// "Sync: {text}."
std::string failure_words(std::string_view text);

// The words of a vault whose relay ended its relay copies.
std::string ended_copy_words(PathEnded ended);

// The two texts of a hosted copy deleted at an account recovery.
std::string deleted_copy_text(bool shared);

// A message from the sync threads to the window.
struct SyncEvent {
  struct Synced {
    ::tovrel::sync::SyncOutcome outcome;
    std::string vault;
  };
  struct Notice {
    std::string vault;
    std::string text;
  };
  struct PassphraseChanged {
    std::string vault;
  };
  struct Damaged {
    std::string vault;
  };
  std::variant<Synced, Notice, PassphraseChanged, Damaged> value;

  const std::string& vault() const;
};

}  // namespace tovrel::desktop::sync_worker
