/*
 * Turns sync errors and status values into the fixed sentences the window shows. An error first
 * becomes a UiStatus through from_error; words then visits the variant and picks the sentence,
 * passing problems to failure_words and account states to account_words. Nothing here keeps state
 * or reads the clock: the caller passes the time in.
 */
#include "desktop/sync_worker/status.hpp"

#include <fmt/format.h>

namespace tovrel::desktop::sync_worker {

using ::tovrel::sync::SyncError;
using ::tovrel::sync::SyncErrorKind;

// Four kinds have a status with fixed words, and their error text is dropped. The rest become a
// Problem that carries the text, so a new kind shows up there without a change here.
UiStatus UiStatus::from_error(SyncError error) {
  switch (error.kind()) {
    case SyncErrorKind::FolderUnavailable: return {FolderMissing{}};
    case SyncErrorKind::NotDownloaded: return {WaitingForFile{}};
    case SyncErrorKind::NeedsPassphrase: return {NeedsPassphrase{}};
    case SyncErrorKind::Damaged: return {Damaged{}};
    default: return {Problem{error.text()}};
  }
}

// These statuses come from a sync pass or the account, and comparing files cannot disprove them.
// The other four are worked out afresh by each refresh.
bool UiStatus::sticky() const { return is<NeedsPassphrase>() || is<Damaged>() || is<Problem>() || is<Account>(); }

// Units are rounded down: 119 seconds give "1 minute ago" and 7200 give "2 hours ago". A negative
// count reads "just now".
std::string ago(std::int64_t seconds) {
  const auto plural = [](std::int64_t n, std::string_view unit) {
    return fmt::format("{} {}{} ago", n, unit, n == 1 ? "" : "s");
  };
  if (seconds < 60) return "just now";
  if (seconds < 3600) return plural(seconds / 60, "minute");
  if (seconds < 86400) return plural(seconds / 3600, "hour");
  return plural(seconds / 86400, "day");
}

std::string failure_words(std::string_view text) { return fmt::format("Sync: {}.", text); }

std::string deleted_copy_text(bool shared) {
  return shared ? "The copy of this vault at Tovrel Connect was deleted when the person who shares it with you "
                  "recovered their account."
                : "The copy of this vault at Tovrel Connect was deleted when the account was recovered.";
}

std::string ended_copy_words(PathEnded ended) {
  // With no default, a compiler that warns about unhandled enumerators points here when PathEnded
  // grows.
  switch (ended) {
    case PathEnded::ConnectOnly: break;
  }
  return fmt::format(
      "{} no longer keeps relay copies. The vault on this computer is safe and does not change. Make your own "
      "node the sync home of this vault, or move its copy to Tovrel Connect.",
      ::tovrel::sync::kDefaultHostedRelayHost);
}

namespace {

std::string account_words(const AccountState& state) {
  switch (state.kind) {
    case AccountState::Kind::SignedOut: return "Tovrel Connect is signed out on this computer. Sign in to sync this vault.";
    case AccountState::Kind::CopyEnded: return ended_copy_words(state.ended);
    case AccountState::Kind::CopyDeleted: return deleted_copy_text(state.shared);
  }
  // Reached only by a value outside the three enumerators.
  return {};
}

}  // namespace

std::string words(const UiStatus& status, bool icloud, std::int64_t now_unix) {
  // One overload for each alternative of UiStatus: a new alternative without one does not compile.
  struct Words {
    bool icloud;
    std::int64_t now;
    std::string operator()(const UiStatus::Synced& s) const {
      constexpr std::string_view head = "This computer matches the local file in the sync folder.";
      constexpr std::string_view tail = "Receipt on another computer is not confirmed.";
      if (!s.at) return fmt::format("{} {}", head, tail);
      // A last sync later than `now`, as after the clock was set back, counts as zero seconds ago.
      return fmt::format("{} Last folder sync {}. {}", head, ago(now > *s.at ? now - *s.at : 0), tail);
    }
    std::string operator()(const UiStatus::Pending&) const { return "Saved on this computer. A change waits for the sync folder."; }
    std::string operator()(const UiStatus::WaitingForFile&) const {
      return icloud ? "Waiting for iCloud to download the synced file." : "Waiting for the synced file to download.";
    }
    std::string operator()(const UiStatus::NeedsPassphrase&) const {
      return "The passphrase changed on another computer. Type the new passphrase.";
    }
    std::string operator()(const UiStatus::FolderMissing&) const {
      return "The synced folder is not available. Tovrel syncs when it is back.";
    }
    std::string operator()(const UiStatus::Damaged&) const { return "The synced copy is damaged. Tovrel did not use it."; }
    std::string operator()(const UiStatus::Problem& p) const { return failure_words(p.text); }
    std::string operator()(const UiStatus::Account& a) const { return account_words(a.state); }
  };
  return std::visit(Words{icloud, now_unix}, status.value);
}

const std::string& SyncEvent::vault() const {
  // The spelled-out return type keeps this a reference into the event; a deduced one would copy
  // the string and leave the caller a dangling reference.
  return std::visit([](const auto& e) -> const std::string& { return e.vault; }, value);
}

}  // namespace tovrel::desktop::sync_worker
