// The account screen's model: this computer's membership in Tovrel Connect as the window sees it.
// `Live` never talks to the service itself: every network or Keychain step runs as one
// "tovrel-owner-task" whose single `Outcome` comes back over a channel. `step`, run once per
// frame by the app, polls those channels, follows the vault epoch with the account session,
// starts the polls and refreshes and runs the steps that waited for an owner check; `apply`
// is the one place where outcomes change the screen; `act` and `choose` carry out the
// section's buttons and the sheet's answers. `Screen` is what the app holds: the model, the
// one open account sheet and the proof of the last account owner check.
//
// Thread-safety: GUI thread only. Tasks share only the account session (its own locks), the
// mutex-guarded device-link slot and the key store; the GUI thread only tries that slot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "broker/approval_queue/owner_gate.hpp"
#include "common/secret.hpp"
#include "connect/account_client/device_link.hpp"
#include "connect/account_client/join.hpp"
#include "connect/client/records.hpp"
#include "connect/client/client.hpp"
#include "connect/session.hpp"
#include "desktop/ui/connect_screens/sheets.hpp"
#include "desktop/ui/connect_screens/view.hpp"
#include "owner/flows/task.hpp"
#include "sync/relay_client/signer_policy.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::connect {

namespace cx = ::tovrel::connect;
using cx::ConnectError;
using cx::ConnectResult;
using Instant = std::chrono::steady_clock::time_point;
using VaultEpoch = broker::approvals::owner_window::Epoch;

// The join polls run at most this often; refreshes every 30 minutes, or a minute after a
// failure that may pass.
inline constexpr auto kPollEvery = std::chrono::seconds(5);
inline constexpr auto kRefreshEvery = std::chrono::seconds(1800);
// The account's refresh while its page is shown.
inline constexpr auto kShownPageRefresh = std::chrono::seconds(10);
inline constexpr auto kRetryAfter = std::chrono::seconds(60);
// A copied recovery code is taken back from the clipboard after this long, as other copied
// secrets are.
inline constexpr std::uint64_t kCopySeconds = 30;

inline constexpr std::string_view kUnlockFirst = "Unlock Tovrel to change Connect.";
inline constexpr std::string_view kNoOutcome = "Tovrel could not complete this step on this computer.";

namespace live {

// The last account view read by a refresh, with the moment the refresh started.
struct Snapshot {
  Instant started{};
  cx::client::AccountView view;
  std::optional<cx::client::GroupDetail> group;
  tovrel::sync::relay::SignerPolicy policy;
};

struct Created {
  std::string account_id;
  std::optional<std::string> note;
  SecretText words;
};
struct NewCode {
  std::string account_id;
  SecretText words;
  bool recorded = false;
};
struct Link {
  SecretText code;
  std::uint64_t expires_at = 0;
};
struct Recovered {
  std::string account_id;
  SecretText words;
  std::optional<std::string> note;
  std::optional<std::uint64_t> deleted_stores;  // the vault copies the service deleted, when it said
};
struct Resumed {
  std::string account_id;
  std::optional<SecretText> words;  // none when the new code is no longer held
  std::optional<std::uint64_t> deleted_stores;
};
// What this computer's join shows: the device that confirms it and the six words.
struct JoinShown {
  std::string confirmer;
  std::string words;
  std::optional<std::string> note;
};

// The one result of an account task.
struct Outcome {
  struct Created {
    ConnectResult<live::Created> result;
  };
  struct Loaded {
    ConnectResult<Snapshot> result;
  };
  struct LinkStarted {
    ConnectResult<Link> result;
  };
  struct PendingJoins {
    ConnectResult<std::vector<cx::account::PendingJoin>> result;
  };
  struct JoinConfirmed {
    ConnectResult<std::string> result;  // the added device's name
  };
  struct JoinRefused {
    ConnectResult<void> result;
  };
  struct Revoked {
    ConnectResult<bool> result;  // true when the removed device is this computer
  };
  struct Deleted {
    ConnectResult<void> result;
  };
  struct RecoveryCodeMade {
    ConnectResult<NewCode> result;
  };
  struct Published {
    ConnectResult<void> result;
  };
  struct RecoveryChangeSeen {
    ConnectResult<void> result;
  };
  struct Failed {
    ConnectError error;
  };
  struct Forgotten {
    ConnectResult<void> result;
  };
  struct Invited {
    ConnectResult<std::pair<std::string, std::uint64_t>> result;  // the invite link and its expiry
  };
  struct GroupJoined {
    ConnectResult<std::string> result;  // the organizer's name
  };
  struct MemberChanged {
    ConnectResult<std::string> result;  // the status text
  };
  struct Recovered {
    ConnectResult<live::Recovered> result;
  };
  struct RecoveryResumed {
    ConnectResult<std::optional<Resumed>> result;  // none: nothing was waiting
  };
  struct JoinStarted {
    ConnectResult<JoinShown> result;
  };
  struct JoinResumed {
    std::optional<JoinShown> shown;  // none: nothing to resume, or it could not be read
  };
  struct JoinPolled {
    ConnectResult<std::optional<cx::account::AccountState>> result;  // none: not confirmed yet
  };
  struct JoinCleared {};
  using Value = std::variant<Created, Loaded, LinkStarted, PendingJoins, JoinConfirmed, JoinRefused, Revoked, Deleted,
                             RecoveryCodeMade, Published, RecoveryChangeSeen, Failed, Forgotten, Invited,
                             GroupJoined, MemberChanged, Recovered, RecoveryResumed, JoinStarted, JoinResumed, JoinPolled,
                             JoinCleared>;
  Value value;

  // The error the outcome carries, if it is a failure.
  std::optional<ConnectError> error() const;
};

// An account step parked until the owner check returns.
struct Guarded {
  struct ConfirmJoin {
    std::uint64_t join = 0;
  };
  struct RemoveDevice {
    std::string device_id;
  };
  struct Delete {};
  struct NewRecoveryCode {};
  struct RecoverAccount {
    std::string account_id;  // trimmed and lower-cased
  };
  struct ForgetHere {};      // an account file this version cannot read
  struct ForgetThisMac {};   // the account file and key of a readable account
  struct GroupChange {
    broker::approvals::owner_auth::ConnectGroupChange change;
    std::string group_id;
  };
  using Value =
      std::variant<ConfirmJoin, RemoveDevice, Delete, NewRecoveryCode, RecoverAccount, ForgetHere, ForgetThisMac,
                   GroupChange>;
  Value value;
};

template <class T>
struct Slot {
  std::mutex mutex;
  std::optional<T> value;
};
using LinkSlot = std::shared_ptr<Slot<cx::account::DeviceLink>>;
using JoinSlot = std::shared_ptr<Slot<cx::account::JoinRequest>>;

// The thread that withdraws an ended join, and whether it has finished.
struct JoinCancel {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;

  // Waits up to `limit`, looking every 20 ms, then lets the thread go.
  void wait_for(std::chrono::milliseconds limit);
};

struct Live {
  explicit Live(std::shared_ptr<cx::session::AccountSession> session);

  std::optional<Snapshot> account;
  std::optional<std::optional<std::uint64_t>> recovery_marker;
  std::optional<owner_check::TaskReceiver<cx::session::SessionState>> opening;
  std::optional<owner_check::TaskReceiver<Outcome>> task;
  std::optional<Guarded> guarded;
  std::vector<cx::account::PendingJoin> pending_joins;
  std::optional<std::string> message_line;
  std::optional<std::pair<tovrel::sync::relay::SignerPolicy, std::optional<Instant>>> signers;
  std::uint64_t signers_seen = 0;
  std::optional<std::string> unanswered;
  std::optional<std::pair<ConnectError, Instant>> refresh_failure;
  std::optional<Instant> joins_polled_at;
  std::optional<Instant> join_polled_at;
  std::optional<Instant> refreshed_at;
  std::shared_ptr<cx::session::AccountSession> session;
  LinkSlot link_slot;
  // This computer's own request to join an account, held while "Waiting for …" shows.
  JoinSlot join_slot;
  // Not loaded yet (outer none), loaded and absent, or loaded and present.
  std::optional<std::optional<cx::account::AccountState>> account_state;
  std::optional<std::optional<VaultEpoch>> epoch_seen;
  bool join_checked = false;      // an unfinished join was looked for, or a join ended
  bool recovery_checked = false;  // an unfinished recovery was looked for since the last reset
  // Start mode: before any vault is unlocked, the start screen's page that opens a vault of
  // the account signs in with this computer's key. The page marks each frame that it drew.
  bool start_shown = false;
  bool start_active = false;
  // A relay join link given while the session was not open, with the vault it joins into
  // (none: the open screen); handed on once the session opened, else the relay page says why.
  struct WaitingJoin {
    SecretText link;
    std::optional<std::string> vault;
  };
  std::optional<WaitingJoin> relay_join;

  bool idle() const { return !task && !opening; }
  // This computer's account file, loaded through the session once after each time it is marked
  // not loaded.
  const std::optional<cx::account::AccountState>& state();
  void reset();
  // Swaps in an empty join slot and withdraws a request the old one held, on a thread of
  // its own whose handle is returned; none when the old slot was free and empty.
  std::optional<JoinCancel> end_join();
  std::shared_ptr<cx::device_key::DeviceKeyStore> store() const { return session->store(); }
  // The configured service's client, or "That value is not valid.".
  static ConnectResult<cx::client::ConnectClient> client();
  // The text shown when an account file exists but cannot be read now.
  std::optional<std::string> unreadable_file();
};

// The epoch of the unlocked vault; none while no vault is unlocked.
std::optional<VaultEpoch> vault_epoch(AppHost& app);

// ---- the frame step and its operations ----
void step(AppHost& app);
// Takes the signer policy that the account session published last, for relay sync.
void hand_over_signers(Live& l);
void open(AppHost& app, std::uint64_t ticket);
// Picks up a join of this computer that a restart interrupted, once until the join ends.
void resume_join(AppHost& app);
void refresh(AppHost& app);
// Start mode's sign-in with this computer's key: begins the session's start when none is begun,
// else opens the session again when it is settled and idle. Nothing while a vault is unlocked.
void begin_start(AppHost& app);
void start_sign_in(AppHost& app);
// Starts a task whose body runs on the opened account.
void with_account(AppHost& app, std::function<Outcome(cx::account::ConnectAccount&)> body);
// Starts a task whose body needs no opened account.
void spawn(AppHost& app, std::function<Outcome()> body);
void apply(AppHost& app, Outcome outcome);

// Display texts of an error.
std::string message(const ConnectError& error);
std::string removed_note(const ConnectError& error);
// The text of a failed recovery.
std::string recover_message(const ConnectError& error);

}  // namespace live

// What a button of the account section asks for.
struct AccountAction {
  enum class Kind : std::uint8_t {
    StartCreate,
    StartJoinCode,
    StartRecover,
    Retry,
    MakeLink,
    AskRevoke,
    AskForget,
    ForgetOldFile,
    NewRecoveryCode,
    SeenRecoveryChange,
    CopyAccountId,
    DismissRecoveryNotice,
    AskDelete,
    StartInvite,
    ConfirmMember,
    AskRemoveMember,
    AskLeave,
    StartJoinGroup,
  };
  Kind kind = Kind::StartCreate;
  // AskRevoke: the device's place in the section's device list; ConfirmMember and
  // AskRemoveMember: the member's place in the group's member list.
  std::size_t position = 0;
};

// What the app holds for the account screen.
struct Screen {
  explicit Screen(std::shared_ptr<cx::session::AccountSession> session) : live(std::move(session)) {}
  live::Live live;
  std::optional<Sheet> sheet;
  // The proof of the last finished account owner check, taken by the next frame step.
  std::optional<broker::approvals::owner_auth::OwnerProof> proof;
};

// The account screen of the app. Every road into these screens (the frame step, the Settings
// section and its status line, the open screen's Tovrel Connect page, a relay join link that
// waits for the sign-in) checks `app.account_screen()` first, so a missing one here is a
// programming error and stops the app.
namespace live {
Screen& screen(AppHost& app);
}  // namespace live

// The name this computer was given when it made or joined the account, which the account
// file keeps, or the system's name without an account: what a sheet that asks for this
// computer's name offers.
std::string given_computer_name(AppHost& app);

void act(AppHost& app, const AccountAction& action);
void choose(AppHost& app, SheetChoice choice);
// The view of this frame; also the Settings list's status line.
ConnectView view(AppHost& app);
// The whole Tovrel Connect entry of Settings: the frame step, the section and the sheet.
// `painter` draws the QR code of the device link.
void section(AppHost& app, const QrPainter& painter);
// Draws the open account sheet and carries out its choice.
void sheets(AppHost& app, const QrPainter& painter);

}  // namespace tovrel::desktop::ui::connect
