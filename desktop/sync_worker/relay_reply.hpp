// The results of the desktop app's relay tasks and the record of a running one. A relay task
// runs on a "tovrel-owner-task" thread, owns what was moved into it and hands back exactly
// one `Reply`; the window's sync poll takes it and `DesktopApp::relay_apply` applies it.
// Plain values; a reply moves from its task's thread to the window's once.
#pragma once

#include "sync/relay_client/join.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/sync_worker/relay_devices.hpp"
#include "owner/flows/task.hpp"
#include "sync/relay_client/head_view.hpp"
#include "sync/relay_sync.hpp"
#include "sync/vault_sync.hpp"

namespace tovrel::desktop::ui::sync::relay {

namespace tsync = ::tovrel::sync;

// The kinds of relay work, in their declaration order.
enum class Job : std::uint8_t {
  Enable,
  AddDevice,
  PollLinks,
  ConfirmLink,
  RefuseLink,
  LoadDevices,
  RemoveDevice,
  CheckTurnOff,
  SyncNow,
  ReadReceipts,
  TurnOff,
  Replace,
  TakePassphrase,
  UseCopy,
  UseDeparted,
  EndJoin,
  Move,
  UndoMove,
  ShareConnect,
};

// The relay part of a vault's sync link, as the task that made it gives it back.
struct LinkFields {
  std::string url;
  std::string team_id;
  std::uint64_t device_id = 0;
  std::optional<std::string> pin;
  std::vector<std::string> alt;
  friend bool operator==(const LinkFields&, const LinkFields&) = default;
};

// A vault's sync link as it was when a task started: enough to tell whether the owner
// changed it in the meantime.
struct LinkMark {
  std::string state;
  std::filesystem::path folder;
  std::string file;
  std::optional<LinkFields> relay;
  std::string extra;  // the link's other settings, as text
};

struct RelayEnableReport {
  std::optional<::tovrel::vault::merge::MergeReport> merge;
  bool other_mac_merged = false;
  LinkFields link;
};

struct TurnedOn {
  explicit TurnedOn(tsync::RelaySync staged) : relay(std::move(staged)) {}

  tsync::SyncResult<RelayEnableReport> result = tsync::fail(tsync::SyncErrorKind::NotEnabled);
  tsync::RelaySync relay;  // the staged relay object the task enabled
  std::string name;
  std::optional<LinkMark> link;
  std::optional<std::string> explanation;
  bool merged = false;
  bool typed_passphrase = false;
  bool took_passphrase = false;
  bool node = false;  // the relay is the owner's own node
  // A joined device whose turn-on failed, kept for a retry of the join.
  std::shared_ptr<const tsync::relay::JoinedDevice> joined;
};

// What became of the relay copy when relay sync was turned off.
struct TurnOffOutcome {
  struct Deleted {};
  struct Stays {};
  struct LastMac {};
  struct NoLongerInTeam {};
  struct DeleteFailed {
    tsync::SyncError error;
  };
  struct Kept {
    std::string reason;
  };
  std::variant<Deleted, Stays, LastMac, NoLongerInTeam, DeleteFailed, Kept> value;
};

struct Reply {
  struct TurnOffCheck {
    std::optional<bool> last;  // yes: the relay lists fewer than 2 devices
  };
  struct Synced {
    tsync::SyncResult<tsync::SyncOutcome> result;
    tsync::VaultSync sync;
    std::optional<std::vector<tsync::relay::Receipt>> receipts;
  };
  struct Receipts {
    std::vector<tsync::relay::Receipt> list;
  };
  struct TurnedOff {
    TurnOffOutcome outcome;
    std::optional<std::string> folder;
  };
  // A cancelled join or a joined device that was given up; the note when the relay did not hear it.
  struct JoinEnded {
    std::optional<std::string> note;
  };
  struct Nothing {};
  // The add-a-device and relay-devices sheets' work.
  struct LinkCode {
    tsync::SyncResult<devices::LinkCode> code;
  };
  struct PendingLinks {
    tsync::SyncResult<std::vector<devices::PendingLink>> links;
  };
  struct Confirmed {
    std::uint64_t link = 0;
    tsync::SyncResult<DeviceView> device;
    std::vector<std::uint8_t> public_key;  // the key the owner confirmed
  };
  // The sealed hand-over sent through the link's channel `qid`, or why it was not.
  struct HandoffSent {
    std::string qid;
    std::optional<std::string> error;
  };
  struct Refused {
    std::string name;
    std::uint64_t link = 0;
    std::optional<tsync::SyncError> error;
  };
  struct Devices {
    tsync::SyncResult<std::vector<DeviceView>> list;
  };
  struct Removed {
    std::string name;
    std::optional<tsync::SyncError> error;
    bool untrusted = false;  // the device's questions trust went, so the questions worker reads again
  };
  // The relay copy was replaced by this computer's vault.
  struct Replaced {
    tsync::SyncResult<tsync::SyncOutcome> result;
  };
  // The relay copy that this computer had refused was merged into the vault.
  struct UsedCopy {
    tsync::SyncResult<tsync::SyncOutcome> result;
  };
  // The copy that a device which left the account saved last was merged; its name if known.
  struct UsedDeparted {
    tsync::SyncResult<tsync::SyncOutcome> result;
    std::optional<std::string> name;
  };
  // The relay copy's passphrase: not taken (an error), or taken and the rounds after it.
  struct NewPassphrase {
    tsync::SyncResult<tsync::TakenPassphrase> result;
  };

  // The relay copy moved into a store of the hosted account, or the move stopped at a step;
  // the staged relay object of the store and the vault's sync link as the move started.
  struct Moved {
    std::expected<tsync::relay::connect::ConnectEnableReport, tsync::relay::connect::MoveFailure> result;
    tsync::RelaySync staged;
    std::optional<LinkMark> link;
  };
  // A move was undone (none) or the undo failed (its text).
  struct Undone {
    std::optional<std::string> error;
  };
  // The account's devices that were opened to the vault's store of the hosted account.
  struct SharedConnect {
    std::vector<std::string> registered;
  };

  std::variant<std::unique_ptr<TurnedOn>, TurnOffCheck, Synced, Receipts, TurnedOff, JoinEnded, Nothing, LinkCode,
               PendingLinks, Confirmed, Refused, Devices, Removed, Replaced, UsedCopy, std::unique_ptr<Moved>, Undone,
               UsedDeparted, NewPassphrase, SharedConnect, HandoffSent>
      value;
};

// One running relay task.
struct Running {
  owner_check::TaskReceiver<Reply> task;
  std::string vault;
  std::optional<tsync::RelaySync> relay;
  Job job = Job::Enable;
};

}  // namespace tovrel::desktop::ui::sync::relay
