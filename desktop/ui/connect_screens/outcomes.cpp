// Applying the outcome of an account task: the one place where task results change the
// account screen, its sheet and the app's status text.
#include <chrono>

#include "desktop/ui/app_host.hpp"
#include "desktop/ui/connect_screens/live.hpp"
#include "desktop/ui/connect_screens/sharing_host.hpp"
#include "vault/device_records/relay_device.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop::ui::connect::live {
namespace {

using cx::ConnectErrorKind;
using Kind = cx::session::SessionState::Kind;

// Shown in two cases: when the recovery task itself reports that the code was not shown, and when
// a resumed recovery has no words left or finds the vault locked.
constexpr std::string_view kCodeNotShownNote =
    "The account is recovered, but its new recovery code was not shown. Make a new one now with New Recovery Code\u2026.";

// The shared ending of most failed outcomes. The session is told of the error before its state is
// read, so a loss that this very error causes is already seen here. If the session is then Lost
// while an account file still exists, the old view and the open sheet are dropped; otherwise only
// the message line changes and the sheet stays open.
void generic_failure(AppHost& app, const ConnectError& error) {
  Screen& s = screen(app);
  Live& l = s.live;
  l.session->note(error);
  // A removed Mac or a gone key shows through the section's state, not as a message.
  if (l.session->state().kind == Kind::Lost && l.state()) {
    l.account.reset();
    s.sheet.reset();
    return;
  }
  l.message_line = message(error);
}

// A refresh failure that may pass by itself: unreachable, broken, asked to wait, or 5xx.
bool transient(const ConnectError& error) {
  // For a refusal the status decides: 503 counts as passing, 404 does not. What is not listed here
  // goes from `loaded` to `generic_failure`, and so to the session.
  switch (error.kind()) {
    case ConnectErrorKind::Unreachable:
    case ConnectErrorKind::ConnectionBroke:
    case ConnectErrorKind::RateLimited: return true;
    case ConnectErrorKind::RefusedWithCode: return error.status() >= 500;
    default: return false;
  }
}

// Opens the sheet that shows new recovery words, only while the vault is unlocked; the
// words are dropped (and wiped) otherwise.
void show_words(AppHost& app, std::string account_id, SecretText words, bool not_recorded) {
  // Callers need no check of their own for the words' safety, but they get no sign that nothing
  // was shown, and a sheet that is already open stays as it was.
  if (!app.session().epoch()) return;
  screen(app).sheet = Sheet{Sheet::RecoveryCode{std::move(account_id), std::move(words), not_recorded}};
}

// Takes the account off this computer after it was left, deleted or forgotten.
void end_account(AppHost& app, std::string_view text) {
  Live& l = screen(app).live;
  // The vault's relay seat that signs with the account key cannot sign any more; the
  // outcome is not used, the ending goes on.
  (void)app.session().with_vault([](vault::Vault& v) {
    // The lookup can fail or find no seat, hence the two checks before the record is read. A seat
    // that did not come from the account is left in the vault.
    auto device = v.relay_device();
    if (device && *device && (*device)->from_account) (void)v.remove_relay_membership((*device)->team_id);
  });
  l.session->forget();
  l.reset();
  app.set_ok(text);
}

// Ends a recovery started from the form. A plain failure leaves the form open with a message,
// while RecoveryCodeNotShown means the account was recovered and only the words are missing, so it
// is carried on like a success without a words sheet.
void recovered(AppHost& app, Outcome::Recovered& o) {
  Screen& s = screen(app);
  Live& l = s.live;
  if (!o.result) {
    if (o.result.error().kind() == ConnectErrorKind::RecoveryCodeNotShown) {
      s.sheet.reset();
      // Outer value present, inner value empty: a recovery took place, but the number of deleted
      // vault copies is not known. On success the inner value is the service's count, for example
      // 2, if it gave one.
      l.recovery_marker = std::optional<std::uint64_t>();
      if (auto ticket = l.session->retry()) open(app, *ticket);
      app.set_note(std::string(kCodeNotShownNote));
      return;
    }
    l.message_line = recover_message(o.result.error());
    return;
  }
  auto& done = *o.result;
  l.refreshed_at = std::chrono::steady_clock::now();
  l.recovery_marker = done.deleted_stores;
  // Must come before `show_words`, which returns without touching the sheet when the vault is
  // locked; the finished form would otherwise stay open.
  s.sheet.reset();  // the form; its words were wiped by the task
  show_words(app, std::move(done.account_id), std::move(done.words), false);
  if (done.note) app.set_note(*done.note);
}

// Takes in a refresh. A failure that may pass keeps the last account view and records the moment,
// from which the retry wait can be counted; other failures take the shared path. A success
// replaces the view and settles a recovery code change whose answer never came.
void loaded(AppHost& app, Outcome::Loaded& o) {
  Live& l = screen(app).live;
  if (!o.result) {
    if (transient(o.result.error())) {
      l.refresh_failure.emplace(o.result.error(), std::chrono::steady_clock::now());
      // Without an earlier view the failure is kept only in `refresh_failure`, and the message
      // line is left alone.
      if (l.account) l.message_line = message(o.result.error());
      return;
    }
    return generic_failure(app, o.result.error());
  }
  // When the session has no policy to give for `signers_seen`, the one already held stays.
  if (auto policy = l.session->signers_after(l.signers_seen)) l.signers = std::move(*policy);
  l.account = std::move(*o.result);
  l.refresh_failure.reset();
  // `unanswered` holds the key of a code change that got no answer. Say it is K2: once the account
  // file has no pending change, a current key of K2 means the change was taken and the warning
  // goes, while K1 means the old code still holds and the text says so. While the change is still
  // pending, the question stays open for the next refresh.
  if (l.unanswered) {
    const auto& state = l.state();
    if (state && !state->recovery_pending) {
      const bool taken = state->recovery_key == *l.unanswered;
      l.unanswered.reset();
      // Only the warning about the unknown change is cleared or replaced; a later message on
      // another matter stays.
      if (l.message_line == ConnectError(ConnectErrorKind::RecoveryRotationUnknown).text()) {
        if (taken) l.message_line.reset();
        else
          l.message_line = "Tovrel Connect did not take the new recovery code. Your current recovery code still works; "
                           "nothing changed.";
      }
    }
  }
  // The sharing screen learns of the new account view from the app once it is in this build.
  // A device the view lists for the first time gets the open vault's store of the account now.
  if (auto* host = app.share_host()) host->relay_share_connect();
}

}  // namespace

// Runs the one branch that fits the outcome's type. The chain has no final else, so a type added
// to `Outcome::Value` without a branch here compiles and is silently ignored.
void apply(AppHost& app, Outcome outcome) {
  Screen& s = screen(app);
  Live& l = s.live;
  // The task may have changed the account file, so the cached copy is dropped first and each later
  // `state()` call in the branches reads it anew.
  l.account_state.reset();
  std::visit(
      [&](auto& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, Outcome::Created>) {
          if (!o.result) {
            if (o.result.error().kind() == ConnectErrorKind::RecoveryCodeNotShown) {
              s.sheet.reset();
              if (auto ticket = l.session->retry()) open(app, *ticket);
              l.message_line = message(o.result.error());
              return;
            }
            return generic_failure(app, o.result.error());
          }
          l.refreshed_at = std::chrono::steady_clock::now();
          auto& made = *o.result;
          show_words(app, std::move(made.account_id), std::move(made.words), false);
          if (made.note) app.set_note(*made.note);
        } else if constexpr (std::is_same_v<O, Outcome::Loaded>) {
          loaded(app, o);
        } else if constexpr (std::is_same_v<O, Outcome::LinkStarted>) {
          if (!o.result) return generic_failure(app, o.result.error());
          // Requests gathered for an earlier link must not show under the new one. Setting the
          // poll time to now makes the first poll wait a full interval.
          l.pending_joins.clear();
          l.joins_polled_at = std::chrono::steady_clock::now();
          s.sheet = Sheet{Sheet::AddDevice{std::move(o.result->code), o.result->expires_at}};
        } else if constexpr (std::is_same_v<O, Outcome::PendingJoins>) {
          if (!o.result) return generic_failure(app, o.result.error());
          l.joins_polled_at = std::chrono::steady_clock::now();
          // The question replaces the link sheet only while that sheet is still open. With several
          // requests the first is asked about, and the whole list is kept in `pending_joins`.
          if (s.sheet && s.sheet->is<Sheet::AddDevice>() && !o.result->empty()) {
            const auto& first = o.result->front();
            s.sheet = Sheet{Sheet::JoinAsked{first.device_name, first.platform, first.words, first.join_id}};
          }
          l.pending_joins = std::move(*o.result);
        } else if constexpr (std::is_same_v<O, Outcome::JoinConfirmed>) {
          if (!o.result) return generic_failure(app, o.result.error());
          // A new slot is put in place instead of emptying the old one, so the GUI thread need not
          // lock a mutex that a task may hold; the old slot lives until its last holder lets go.
          l.link_slot = std::make_shared<Slot<cx::account::DeviceLink>>();
          l.pending_joins.clear();
          s.sheet = Sheet{Sheet::DeviceAdded{std::move(*o.result)}};
          refresh(app);
        } else if constexpr (std::is_same_v<O, Outcome::JoinRefused>) {
          if (!o.result) return generic_failure(app, o.result.error());
          l.link_slot = std::make_shared<Slot<cx::account::DeviceLink>>();
          l.pending_joins.clear();
          s.sheet.reset();
        } else if constexpr (std::is_same_v<O, Outcome::Revoked>) {
          if (!o.result) return generic_failure(app, o.result.error());
          // True means this computer was the one removed, so there is no account left here to
          // refresh.
          if (*o.result) return end_account(app, "This computer left the Connect account.");
          app.set_ok("The device is revoked.");
          refresh(app);
        } else if constexpr (std::is_same_v<O, Outcome::Deleted>) {
          if (o.result) {
            s.sheet.reset();
            return end_account(app, "The Connect account is deleted.");
          }
          const ConnectError error = o.result.error();
          // The reset comes before the message or sheet is set, so nothing it clears can take the
          // new text away. A conflict opens the sheet about the members instead of giving a
          // message.
          l.reset();
          if (error.kind() == ConnectErrorKind::Conflict) s.sheet = Sheet{Sheet::MembersFirst{}};
          else l.message_line = message(error);
        } else if constexpr (std::is_same_v<O, Outcome::RecoveryCodeMade>) {
          if (!o.result) {
            if (o.result.error().kind() == ConnectErrorKind::RecoveryRotationUnknown) {
              const auto& state = l.state();
              l.unanswered.reset();
              // Keeps the key that was sent, so that `loaded` can later compare it with the key in
              // force. With nothing pending in the file, there is nothing to compare and the
              // message simply stays.
              if (state && state->recovery_pending) l.unanswered = state->recovery_pending->recovery_key;
              l.message_line = message(o.result.error());
              return;
            }
            return generic_failure(app, o.result.error());
          }
          l.unanswered.reset();
          auto& made = *o.result;
          // The flag is turned round: the task says whether the code was recorded, the sheet wants
          // to know whether it was not.
          show_words(app, std::move(made.account_id), std::move(made.words), !made.recorded);
        } else if constexpr (std::is_same_v<O, Outcome::Published> || std::is_same_v<O, Outcome::RecoveryChangeSeen>) {
          if (!o.result) return generic_failure(app, o.result.error());
          refresh(app);
        } else if constexpr (std::is_same_v<O, Outcome::Failed>) {
          generic_failure(app, o.error);
        } else if constexpr (std::is_same_v<O, Outcome::Forgotten>) {
          if (!o.result) {
            l.message_line = message(o.result.error());
            return;
          }
          s.sheet.reset();
          end_account(app, "This computer forgot the Connect account.");
        } else if constexpr (std::is_same_v<O, Outcome::Invited>) {
          if (!o.result) return generic_failure(app, o.result.error());
          // The user may have closed the invite sheet while the task ran; the link is then dropped
          // and no sheet is opened again.
          if (auto* invite = s.sheet ? s.sheet->get<Sheet::Invite>() : nullptr) {
            invite->link = std::move(o.result->first);
            invite->expires_at = o.result->second;
          }
        } else if constexpr (std::is_same_v<O, Outcome::Recovered>) {
          recovered(app, o);
        } else if constexpr (std::is_same_v<O, Outcome::RecoveryResumed>) {
          if (!o.result) {
            l.message_line = recover_message(o.result.error());
            return;
          }
          if (!*o.result) return;
          auto& done = **o.result;
          l.recovery_marker = done.deleted_stores;
          // A locked vault is treated like missing words, because `show_words` would drop them
          // without a word to the user.
          if (!done.words || !app.session().epoch()) return app.set_note(std::string(kCodeNotShownNote));
          l.refreshed_at = std::chrono::steady_clock::now();
          show_words(app, std::move(done.account_id), std::move(*done.words), false);
        } else if constexpr (std::is_same_v<O, Outcome::JoinStarted>) {
          if (!o.result) return generic_failure(app, o.result.error());
          auto& shown = *o.result;
          // Without words the poll time is left empty, so no interval is counted from now; with
          // words the first poll waits its turn.
          if (shown.words.empty()) l.join_polled_at.reset();
          else l.join_polled_at = std::chrono::steady_clock::now();
          s.sheet = Sheet{Sheet::JoinWaiting{std::move(shown.confirmer), std::move(shown.words), std::move(shown.note)}};
        } else if constexpr (std::is_same_v<O, Outcome::JoinResumed>) {
          if (!o.shown) return;
          l.join_polled_at.reset();
          // A join picked up after a restart does not push aside a sheet that is already open.
          if (!s.sheet) s.sheet = Sheet{Sheet::JoinWaiting{std::move(o.shown->confirmer), std::move(o.shown->words), std::nullopt}};
        } else if constexpr (std::is_same_v<O, Outcome::JoinPolled>) {
          if (!o.result) {
            // A failed poll ends the join on this screen: its request is let go, whatever sheet is
            // open closes, and the reason moves to the message line.
            l.join_slot = std::make_shared<Slot<cx::account::JoinRequest>>();
            s.sheet.reset();
            l.message_line = message(o.result.error());
            return;
          }
          // Not confirmed yet is no failure: only the poll time moves on and the waiting sheet
          // stays.
          if (!*o.result) {
            l.join_polled_at = std::chrono::steady_clock::now();
            return;
          }
          s.sheet = Sheet{Sheet::Joined{}};
          refresh(app);
        } else if constexpr (std::is_same_v<O, Outcome::JoinCleared>) {
          l.join_slot = std::make_shared<Slot<cx::account::JoinRequest>>();
          // Marks the search for an unfinished join as done, so the one just cleared is not looked
          // for again.
          l.join_checked = true;
        } else if constexpr (std::is_same_v<O, Outcome::GroupJoined>) {
          if (!o.result) {
            // The service holds this account in another group: the sheet says so in its own note.
            if (o.result.error().kind() != ConnectErrorKind::Conflict) return generic_failure(app, o.result.error());
            if (auto* join = s.sheet ? s.sheet->get<Sheet::JoinGroup>() : nullptr) join->refused = true;
            return;
          }
          s.sheet = Sheet{Sheet::RequestSent{std::move(*o.result)}};
          refresh(app);
        } else if constexpr (std::is_same_v<O, Outcome::MemberChanged>) {
          if (!o.result) return generic_failure(app, o.result.error());
          s.sheet.reset();
          app.set_ok(*o.result);
          refresh(app);
        }
      },
      outcome.value);
}

}  // namespace tovrel::desktop::ui::connect::live
