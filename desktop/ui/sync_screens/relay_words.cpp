/*
 * Turns the status of a relay-synced vault into a sentence (words_of) and a tag with a tone
 * (tag_of), in the wording of a team relay or, when hosted is set, of Tovrel Connect. Both visit
 * the status variant with a local struct of overloads. A Problem carries plain text, so both ask
 * problem() which known refusal the text belongs to; unknown text is shown as its own sentence
 * under a general tag. Sentences choose their wording on the spot, while tags are made in relay
 * wording and rewritten at the end. Nothing here keeps state between calls.
 */
#include "desktop/ui/sync_screens/relay_words.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/text.hpp"
#include "desktop/sync_worker/relay_work.hpp"

namespace tovrel::desktop::ui::sync::relay {
namespace {

using ::tovrel::sync::RelayRefusal;
using ::tovrel::sync::SyncError;
using ::tovrel::sync::SyncErrorKind;
using kit::Tone;
using sync_worker::AccountState;
using sync_worker::UiStatus;

constexpr std::string_view kHostedUnreachable = "Tovrel Connect cannot be reached. Tovrel syncs when it is back.";

// The refusals in the order their texts are tried.
constexpr std::array<SyncError, 11> kKnownProblems = {
    SyncErrorKind::RelayUnreachable,      SyncErrorKind::RelayBusy,        SyncErrorKind::RemovedFromRelay,
    SyncErrorKind::StaleCopy,             SyncErrorKind::ForkedCopy,       SyncErrorKind::WaitsForAccountDevice,
    SyncErrorKind::ChecksDeviceList,      SyncErrorKind::UnknownSigner,    SyncError::relay(RelayRefusal::RateLimited),
    SyncError::relay(RelayRefusal::Busy), SyncError::relay(RelayRefusal::TeamLimit),
};

std::string since(std::int64_t now, std::uint64_t at) {
  // A time ahead of this computer's clock counts as 0 seconds ago: with now = 100 and at = 130 the
  // age passed on is 0, not -30.
  const auto then = static_cast<std::int64_t>(at);
  return sync_worker::ago(now > then ? now - then : 0);
}

// For text that problem() does not know, error is empty and equals none of the refusals below, so
// the text falls through to sentence().
std::string problem_words(std::string_view text, bool hosted) {
  const auto error = problem(text);
  if (hosted && error == SyncError(SyncErrorKind::RelayUnreachable)) return std::string(kHostedUnreachable);
  if (hosted && error == SyncError(SyncErrorKind::RemovedFromRelay)) {
    return "Tovrel Connect no longer lets this computer into the copy of this vault: the copy was deleted, or this computer is no "
           "longer a device of it. The vault on this computer is safe. Settings \u203a Connect shows whether this computer is "
           "still a device of the account.";
  }
  if (error == SyncError::relay(RelayRefusal::RateLimited)) return "The relay asks Tovrel to wait a minute. Tovrel syncs after that.";
  if (error == SyncError::relay(RelayRefusal::TeamLimit)) {
    return "The relay limits the pushes of this vault for this hour. The changes stay on this computer and sync later.";
  }
  return sentence(text);
}

std::pair<std::string, Tone> problem_tag(std::string_view text) {
  const auto error = problem(text);
  // A text outside kKnownProblems, such as that of TooLarge, still warns, but under the general
  // tag.
  if (!error) return {"Problem", Tone::Warn};
  if (error->kind() == SyncErrorKind::Relay) {
    // The hourly push limit warns, while the two shorter waits that share its kind stay
    // informational.
    if (*error == SyncError::relay(RelayRefusal::TeamLimit)) return {"Sync paused", Tone::Warn};
    return {"Sync pending", Tone::Info};  // rate limited or busy
  }
  switch (error->kind()) {
    case SyncErrorKind::RelayBusy: return {"Sync pending", Tone::Info};
    case SyncErrorKind::RemovedFromRelay: return {"Removed from the relay", Tone::Warn};
    case SyncErrorKind::StaleCopy:
    case SyncErrorKind::ForkedCopy:
    case SyncErrorKind::UnknownSigner: return {"Relay copy refused", Tone::Warn};
    case SyncErrorKind::WaitsForAccountDevice: return {"Waiting for another device", Tone::Info};
    case SyncErrorKind::ChecksDeviceList: return {"Checking the device list", Tone::Info};
    // A kind added to kKnownProblems without a case here would be tagged as an unreachable relay.
    default: return {"Relay not reachable", Tone::Warn};  // RelayUnreachable, the one left
  }
}

// The tags that name the relay read as the account's own for a vault of Tovrel Connect.
std::string hosted_tag(std::string tag) {
  // The comparisons repeat the literals of problem_tag and of tag_of's visitor. Reword a tag there
  // and not here, and a Tovrel Connect vault shows the relay wording.
  if (tag == "Saved to the relay") return "Saved to Tovrel Connect";
  if (tag == "Relay copy refused") return "Copy at Connect refused";
  if (tag == "Relay not reachable") return "Connect not reachable";
  if (tag == "Removed from the relay") return "Removed from the store";
  // Tags that do not name the relay, such as "Sync pending", pass through unchanged.
  return tag;
}

}  // namespace

std::optional<SyncError> problem(std::string_view text) {
  // Were two refusals to share a text, the earlier one in the array would win.
  for (const SyncError error : kKnownProblems)
    if (error.text() == text) return error;
  return std::nullopt;
}

std::string connect_words(const AccountState& state) {
  switch (state.kind) {
    case AccountState::Kind::SignedOut:
      return "Connect: signed out on this computer. Open Settings \u203a Connect and select \u201cSign In\u2026\u201d to sync "
             "this vault.";
    case AccountState::Kind::CopyEnded: return sync_worker::ended_copy_words(state.ended);
    case AccountState::Kind::CopyDeleted: return sync_worker::deleted_copy_text(state.shared);
  }
  // Reached just for a kind that has no case above; the caller then gets an empty sentence.
  return {};
}

std::string words_of(const UiStatus& status, const std::optional<::tovrel::sync::relay::Receipt>& receipt, bool hosted,
                     std::int64_t now_unix) {
  struct Words {
    // Refers to the caller's receipt, so a Words must not outlive this call of words_of.
    const std::optional<::tovrel::sync::relay::Receipt>& receipt;
    bool hosted;
    std::int64_t now;
    std::string operator()(const UiStatus::Synced& s) const {
      std::string out = hosted ? "Saved to Tovrel Connect." : "Saved to the relay.";
      // A receipt replaces the "Last sync" part: it names the device and the time it took the
      // change, and s.at is then not read.
      if (receipt) {
        std::string name(text::trim_white_space(receipt->device_name));
        // A name made of white space alone is empty after trimming and would leave a gap in the
        // sentence.
        if (name.empty()) name = "another computer";
        return out + fmt::format(" Received by {} {}.", name, since(now, receipt->at));
      }
      // since() takes an unsigned time, so a negative s.at is raised to 0 before the cast.
      if (s.at) out += fmt::format(" Last sync {}.", since(now, static_cast<std::uint64_t>(std::max<std::int64_t>(*s.at, 0))));
      return out;
    }
    std::string operator()(const UiStatus::Pending&) const {
      return hosted ? "Saved on this computer. A change waits for Tovrel Connect." : "Saved on this computer. A change waits for the relay.";
    }
    std::string unreachable() const {
      return hosted ? std::string(kHostedUnreachable) : sentence(SyncError(SyncErrorKind::RelayUnreachable).text());
    }
    // These two statuses are worded for folder sync elsewhere; on a relay link both read as an
    // unreachable relay.
    std::string operator()(const UiStatus::WaitingForFile&) const { return unreachable(); }
    std::string operator()(const UiStatus::FolderMissing&) const { return unreachable(); }
    std::string operator()(const UiStatus::NeedsPassphrase&) const {
      return "The passphrase changed on another computer. Type the new passphrase.";
    }
    std::string operator()(const UiStatus::Damaged&) const {
      return hosted ? "The copy at Tovrel Connect fails a check. Tovrel did not use it, and does not download it again "
                      "until it changes."
                    : "The copy on the relay fails a check. Tovrel did not use it, and does not download it again until "
                      "it changes.";
    }
    std::string operator()(const UiStatus::Problem& p) const { return problem_words(p.text, hosted); }
    std::string operator()(const UiStatus::Account& a) const { return connect_words(a.state); }
  };
  // std::visit needs an overload for each alternative, so a new status type does not compile until
  // it has its sentence here, and its tag in tag_of.
  return std::visit(Words{receipt, hosted, now_unix}, status.value);
}

std::pair<std::string, Tone> tag_of(const UiStatus& status, bool hosted) {
  struct Tag {
    std::pair<std::string, Tone> operator()(const UiStatus::Synced&) const { return {"Saved to the relay", Tone::Good}; }
    std::pair<std::string, Tone> operator()(const UiStatus::Pending&) const { return {"Sync pending", Tone::Info}; }
    std::pair<std::string, Tone> operator()(const UiStatus::WaitingForFile&) const { return {"Relay not reachable", Tone::Warn}; }
    std::pair<std::string, Tone> operator()(const UiStatus::FolderMissing&) const { return {"Relay not reachable", Tone::Warn}; }
    std::pair<std::string, Tone> operator()(const UiStatus::NeedsPassphrase&) const { return {"Needs a passphrase", Tone::Warn}; }
    std::pair<std::string, Tone> operator()(const UiStatus::Damaged&) const { return {"Damaged copy", Tone::Warn}; }
    std::pair<std::string, Tone> operator()(const UiStatus::Problem& p) const { return problem_tag(p.text); }
    std::pair<std::string, Tone> operator()(const UiStatus::Account& a) const {
      if (a.state.kind == AccountState::Kind::SignedOut) return {"Connect: signed out", Tone::Warn};
      // Every account state other than signed out, CopyEnded included, shares this tag;
      // connect_words tells them apart in the sentence.
      return {"Copy at Connect deleted", Tone::Warn};
    }
  };
  auto [tag, tone] = std::visit(Tag{}, status.value);
  // Done once, after the visit, so neither Tag nor problem_tag has to know whether the vault is
  // hosted.
  if (hosted) tag = hosted_tag(std::move(tag));
  return {std::move(tag), tone};
}

}  // namespace tovrel::desktop::ui::sync::relay
