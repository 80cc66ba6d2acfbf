// The sharing screen of the hosted account: the account's vault stores shared with other
// accounts of its family or team, the stores they offer, and the pairing by share code and
// six safety words. `ShareUi` is the whole state; `step` runs once per frame from the account
// screen's step (polls the one running task, runs a step whose owner check passed, starts the
// request poll and the refresh); `act` and `choose` carry out the section's buttons and the
// sheet's answers; `section` draws the "Shared Vaults" group below a signed-in account.
// Every network step is one "tovrel-owner-task" on the opened account.
//
// Thread-safety: GUI thread only. Tasks share only the account session and the two
// mutex-guarded slots (the share code shown, the join made from a pasted code).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/secret.hpp"
#include "connect/account_client/account.hpp"
#include "desktop/sync_worker/join.hpp"
#include "desktop/ui/connect_screens/live.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::connect::share {

namespace cs = ::tovrel::connect::share;
using OwnerAction = broker::approvals::owner_auth::OwnerAction;

// Requests for a shown code are asked for this often; the refresh runs this often while the
// section shows, else every half hour.
inline constexpr auto kRequestPoll = std::chrono::seconds(5);
inline constexpr auto kShownRefresh = std::chrono::seconds(60);
inline constexpr auto kHiddenRefresh = std::chrono::seconds(1800);
inline constexpr auto kShownRecently = std::chrono::seconds(2);
// The head watch looks at the vaults this often; a head is checked again after 30 s, then
// twice as long each time up to 600 s, and counts as being checked for 600 s after it was
// first seen. It keeps at most 64 heads.
inline constexpr auto kHeadWatchEvery = std::chrono::seconds(1);
inline constexpr auto kFirstHeadCheck = std::chrono::seconds(30);
inline constexpr auto kLongestHeadCheck = std::chrono::seconds(600);
inline constexpr auto kCheckingFor = std::chrono::seconds(600);
inline constexpr std::size_t kMaxHeadChecks = 64;
inline constexpr std::string_view kCheckingSharers = "Checking who shares this vault\u2026";

template <class T>
struct Slot {
  std::mutex mutex;
  std::optional<T> value;
};
using LinkSlot = std::shared_ptr<Slot<cs::ShareLink>>;
using JoinSlot = std::shared_ptr<Slot<cs::SharePeerJoin>>;

// The one open sharing sheet. The share code of `Code` and the typed text of `PasteCode`
// are wiped buffers.
struct ShareSheet {
  struct Choose {
    bool chosen = false;
    std::size_t selected = 0;
    std::string store;
    std::string store_name;
    std::vector<std::pair<std::string, std::string>> candidates;  // (account id, name)
  };
  struct Code {
    std::string person;
    SecretText code;
    std::uint64_t expires_at = 0;
  };
  struct Request {
    std::string label;
    std::string device;
    std::string words;
    std::uint64_t request = 0;
  };
  struct PasteCode {
    SecretBytes code;
  };
  struct Compare {
    std::string label;
    std::string device;
    std::string words;
  };
  struct ConfirmEnd {
    std::string store;
    std::string other;
    std::string name;
    bool leave = false;
  };
  struct Done {
    std::string title;
    std::string text;
  };
  std::variant<Choose, Code, Request, PasteCode, Compare, ConfirmEnd, Done> value;

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
};

struct ShareChoice {
  enum class Kind : std::uint8_t { Close, Confirm, Refuse, Done, Copy };
  Kind kind = Kind::Close;
  std::optional<SecretText> text;  // Copy
};

// A relay head of a shared store that this computer could not verify, and when its sharers'
// lists were read for it.
struct HeadCheck {
  std::string team;
  std::string head;
  Instant first_seen;
  Instant checked_at;
  std::chrono::seconds wait = kFirstHeadCheck;
};

struct HeadChecks {
  std::vector<HeadCheck> checks;

  // A vault of `team` waits on `head`: true when the lists are due to be read for it now.
  bool watch(std::string_view team, std::string_view head, Instant now);
  // The store's vault no longer waits.
  void forget(std::string_view team);
  // Whether the lists were being read for `head` of `team` (any head without one) in the
  // last 600 s.
  bool checking(std::string_view team, std::optional<std::string_view> head, Instant now) const;
};

// What the owner picked in the section.
struct ShareAction {
  struct PickPerson { std::string store, name; };
  struct EnterCode {};
  struct Join { std::string store, owner; };
  struct Download { std::string store, owner; };
  struct ShareWith { std::string store, peer, name; };
  struct StopSharing { std::string store, peer, name; };
  struct Leave { std::string store, owner, title; };
  struct CountAgain { std::string store; };
  // The owner takes the copy that a store's download asks about; the owner check follows.
  struct TakeQuestioned { sync::relay::JoinView::Kind question; };
  struct CancelDownload {};
  std::variant<PickPerson, EnterCode, Join, Download, ShareWith, StopSharing, Leave, CountAgain, TakeQuestioned,
               CancelDownload>
      value;
};

// A change held until the owner check passes.
struct Guard {
  struct Confirm { std::uint64_t request = 0; };
  struct ShareAgain { std::string store, peer; };
  struct Accept {};
  struct Join { std::string store, owner; };
  struct End { std::string store, other; bool leave = false; };
  struct Claim { std::string store; };
  std::variant<Confirm, ShareAgain, Accept, Join, End, Claim> value;
};

// What a join or a copy lookup found: the store's copy lists this account (so this computer
// can download it), a local vault already syncs with the store, or the shared copy does not
// list this account yet (the label of the account that shares it).
struct JoinedCopy {
  struct Copy { cx::client::VaultStoreView store; };
  struct Local { std::string store; };
  struct Label { std::string label; };
  std::variant<Copy, Local, Label> value;
};

// The one result of a sharing task.
struct Outcome {
  // On success also the account's store list as the status carries it.
  struct Refreshed {
    cx::ConnectResult<cs::ShareStatus> result;
    std::optional<std::vector<cx::client::VaultStoreView>> stores;
  };
  // Nothing: the code is in the link slot; an action: the peer is paired, share on its word.
  struct Started { cx::ConnectResult<std::optional<OwnerAction>> result; };
  struct Requests { cx::ConnectResult<std::vector<std::pair<cs::ShareRequest, OwnerAction>>> result; };
  struct Confirmed { cx::ConnectResult<void> result; };
  struct CodeRead { cx::ConnectResult<std::pair<ShareSheet::Compare, OwnerAction>> result; };
  struct Accepted { cx::ConnectResult<void> result; };
  struct Prepared { cx::ConnectResult<std::pair<Guard, OwnerAction>> result; };
  struct Joined { cx::ConnectResult<JoinedCopy> result; };
  struct Ended {
    std::string store;
    cx::ConnectResult<void> result;
    bool leave = false;
  };
  struct Dismissed {};
  struct Claimed { cx::ConnectResult<void> result; };
  // The lists read again for a head that this computer could not verify.
  struct Checked { cx::ConnectResult<cs::ShareStatus> result; };
  std::variant<Refreshed, Started, Requests, Confirmed, CodeRead, Accepted, Prepared, Joined, Ended, Dismissed,
               Claimed, Checked>
      value;
};

struct OwnStore {
  std::string id;
  std::string name;
  std::vector<std::tuple<std::string, std::string, std::string>> shared;  // (peer name, peer id, line)
  std::vector<std::tuple<std::string, std::string, std::string>> ended;
};

struct OtherStore {
  std::string id;
  std::string owner;
  std::string title;
  std::optional<std::string> line;
  std::optional<std::string> note;
  bool local = false;
  bool ended = false;
};

struct ShareView {
  std::vector<OwnStore> own;
  std::vector<OtherStore> other;
  std::vector<std::string> notes;
  std::vector<std::pair<std::string, std::string>> unclaimed;  // (store id, name)
  std::optional<std::pair<std::string, sync::relay::JoinView>> question;  // (store id, the download's question)
  std::optional<std::string> error;
  bool can_share = false;
  bool busy = false;
};

struct ShareUi {
  std::optional<cs::ShareStatus> status;
  std::optional<owner_check::TaskReceiver<Outcome>> task;
  std::optional<ShareSheet> sheet;
  std::vector<cx::client::VaultStoreView> stores;
  std::vector<cx::client::GroupMember> members;
  std::vector<std::pair<cs::ShareRequest, OwnerAction>> requests;
  std::optional<std::string> error;
  std::optional<std::tuple<std::string, std::string, std::string>> target;  // (store, peer, peer name)
  std::optional<Guard> guard;
  std::optional<OwnerAction> owner_action;
  std::optional<Instant> refreshed_at;
  std::optional<Instant> polled_at;
  std::optional<Instant> shown_at;
  HeadChecks head_checks;
  std::optional<Instant> heads_at;
  bool check_due = false;
  LinkSlot link_slot = std::make_shared<Slot<cs::ShareLink>>();
  JoinSlot join_slot = std::make_shared<Slot<cs::SharePeerJoin>>();

  void reset();
  // The names the owner checks show: local vault names, the service's store names, and the
  // status's names of other accounts.
  cs::ShareNames names(const std::map<std::string, std::string>& local) const;
};

// The sharing screen of the app. `step` and `section` return while the app holds no sharing
// or account screen, and every other road runs below them, so a missing one here is a
// programming error and stops the app.
ShareUi& screen(AppHost& app);
void step(AppHost& app);
void act(AppHost& app, ShareAction action);
void choose(AppHost& app, ShareSheet sheet, ShareChoice choice);
void apply(AppHost& app, Outcome outcome);
// Draws the "Shared Vaults" group and the open sharing sheet, and carries out what was pressed.
void section(AppHost& app, const QrPainter& painter);
ShareView view_of(AppHost& app);
// Installs a new share status: stores this account left stop syncing here, the other
// accounts' device keys and the group's members are taken, and relay sync follows.
void take_status(AppHost& app, cs::ShareStatus status);
// Store id -> the name of the local vault that syncs with it.
std::map<std::string, std::string> local_stores(AppHost& app);
// The stores that this computer's vaults sync with under this account's own key.
std::vector<std::string> account_stores(AppHost& app);
// Turns sync off for every local vault that syncs with `store`; the vaults stay.
void stop_syncing(AppHost& app, std::string_view store);
// What a lookup of the joined store finds; on the thread that holds the account.
cx::ConnectResult<JoinedCopy> joined_copy(cx::account::ConnectAccount& account, std::string_view store,
                                          std::string_view owner, const cs::ShareNames& names);
// The map of other accounts' device keys: key bytes -> (device name, person), from the
// status's key texts (unpadded base64url; others are skipped).
std::map<std::vector<std::uint8_t>, std::pair<std::string, std::string>> peer_devices(const cs::ShareStatus& status);
// The name of a person's device: the label alone when the name is blank or already in it.
std::string person_device(std::string_view label, std::string_view device);

}  // namespace tovrel::desktop::ui::connect::share
