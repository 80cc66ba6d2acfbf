// What the window keeps while the owner's approvals move to a relay: the new-team form the
// team sheet hands to the owner check, the team being made, a device being removed from
// the questions team, and the pairing of a phone or watch into that team (its one-time
// link with the sealed hand-over channel, the requests made with it and the hand-over that
// waits to be sent). Every relay call runs in a background task whose result the app's
// questions poll takes in.
//
// Thread-safety: plain values owned by the GUI thread; the tasks' threads see only what
// their closures copied. The link code, the channel's secrets and the sealed hand-over wipe
// themselves when the record goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/secret.hpp"
#include "desktop/companion_relay/node_team.hpp"
#include "desktop/companion_relay/pairing_channel.hpp"
#include "owner/flows/task.hpp"
#include "questions/client.hpp"
#include "sync/relay_client/devices.hpp"
#include "sync/relay_client/join.hpp"
#include "sync/relay_client/session.hpp"
#include "sync/sync_error.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/device_records/trusted_device_membership.hpp"

namespace tovrel::desktop::ui::devices::approvals {

using vault::trusted_device::RelayMembership;
namespace links = ::tovrel::sync::relay::devices;

// The team sheet's answer, carried over the owner check.
struct NewTeam {
  std::string vault_path;
  std::string vault_name;
  std::string relay;
  std::string device_name;
  SecretText team_code;  // the relay operator's code; empty: the team is made through Connect
};

// A new questions team being made on the relay.
struct Creating {
  owner_check::TaskReceiver<std::expected<RelayMembership, std::string>> task;
  std::string vault_path;
  std::string device_name;
  bool through_connect = true;
};

// A device leaving the questions team on the relay after this vault forgot it.
struct Removing {
  owner_check::TaskReceiver<std::optional<tovrel::sync::SyncError>> task;
  std::string name;
};

// A phone or watch that the owner confirmed: its sealed hand-over until the relay has it.
struct Handoff {
  questions::envelope::Sealed sealed;
  std::uint64_t expires_at = 0;
  std::string name;
  bool watch = false;
};

// Pending requests are looked for this often while a link is shown.
inline constexpr std::chrono::seconds kPhonePollEvery{5};

// The pairing of one phone or watch into the open vault's questions team.
struct PhonePairing {
  using Clock = std::chrono::steady_clock;

  std::string vault;  // the vault's id in the list
  std::string team_id;
  // This computer's sign-in to the questions team, shared with the tasks.
  std::shared_ptr<tovrel::sync::relay::Session> session;
  std::shared_ptr<const questions::client::QuestionsClient> client;
  std::optional<links::LinkCode> link;
  std::optional<relay::pairing::PairingChannel> channel;
  std::vector<links::PendingLink> requests;  // only those the channel recognises, with its words
  std::optional<std::string> error;
  std::optional<std::string> added;  // the sentence that ends the pairing
  // The device that took its hand-over (its name and whether it is a watch), and the paired
  // devices it may replace, of which the sheet asks about the first.
  std::optional<std::pair<std::string, bool>> added_device;
  std::vector<std::pair<vault::trusted_device::TrustedDevice, std::string>> older;
  std::optional<Handoff> handoff;
  Clock::time_point next_poll{};
  // The phone reaches this computer's node through the hosted service: the link carries that
  // route and the sheet shows it as "via your computer". Cleared when a move of the vault's
  // approvals ends or is dropped.
  bool node_route = false;

  PhonePairing() = default;
  PhonePairing(PhonePairing&&) = default;
  PhonePairing& operator=(PhonePairing&&) = default;
  ~PhonePairing() { forget_link(); }

  std::optional<owner_check::TaskReceiver<tovrel::sync::SyncResult<links::LinkCode>>> link_task;
  std::optional<owner_check::TaskReceiver<tovrel::sync::SyncResult<std::vector<links::PendingLink>>>> poll_task;
  std::optional<owner_check::TaskReceiver<std::pair<std::uint64_t, tovrel::sync::SyncResult<tovrel::sync::relay::DeviceView>>>>
      confirm_task;
  std::optional<owner_check::TaskReceiver<std::pair<std::uint64_t, tovrel::sync::SyncStatus>>> refuse_task;
  std::optional<owner_check::TaskReceiver<std::optional<std::string>>> send_task;

  bool busy() const { return confirm_task.has_value() || refuse_task.has_value() || send_task.has_value(); }
  const links::PendingLink* request(std::uint64_t id) const;
  // The link, its QR code's text and the channel go; the sealed hand-over with them.
  void forget_link();
};

// The join sheet's answer, carried over the owner check: another computer's link to the team.
struct JoinRequest {
  std::string vault_path;
  std::string team_id;
  std::string relay;  // the relay address of the link
  SecretText link;    // the pasted link, trimmed
  std::string device_name;
};

// This computer asking to join another computer's questions team; the other computer confirms it.
struct Joining {
  using Clock = std::chrono::steady_clock;
  using Pending = tovrel::sync::relay::PendingJoin;
  using Joined = tovrel::sync::relay::JoinedDevice;
  std::string vault_path;
  std::string team_id;
  std::string device_name;
  // The key this computer joins with: its public half and PKCS#8, kept for the membership.
  std::vector<std::uint8_t> public_key;
  SecretBytes key_pkcs8;
  std::optional<owner_check::TaskReceiver<tovrel::sync::SyncResult<Pending>>> starting;
  std::shared_ptr<const Pending> pending;  // shared with the one poll in flight
  std::optional<owner_check::TaskReceiver<tovrel::sync::SyncResult<std::optional<Joined>>>> polling;
  Clock::time_point next_poll{};
};

// Joins are asked about this often while the other computer has not confirmed.
inline constexpr std::chrono::seconds kJoinPollEvery{2};

// Ends a pending join in the background: the relay forgets the request. Returns at once.
void cancel_join(Joining joining);

// What a task on this computer's node gave: the team is ready, a move started, or it finished.
struct TeamReady {};
struct MoveStarted {
  relay::questions_team::MoveStart start;
};
struct MovedHere {
  bool emptied = false;  // the old devices left the previous team
  // The previous team when it served only the questions and the relay did not answer its emptying.
  std::optional<RelayMembership> left_over;
};
// Moved to Tovrel Connect: the old path stays until the first approval arrives there.
struct MovedToConnect {};
using NodeDone = std::variant<TeamReady, MoveStarted, MovedHere, MovedToConnect>;

struct NodeTask {
  owner_check::TaskReceiver<std::expected<NodeDone, std::string>> task;
  std::string vault_path;
};

// A move of the vault's approvals onto this computer's node that waits for the phone.
struct NodeMove {
  std::string vault_path;
  std::string team_id;
  std::string device_name;  // this computer's name on the node's route
  RelayMembership membership;  // this computer's seat in the new team
  std::shared_ptr<const questions::client::QuestionsClient> client;
  std::vector<std::string> watches;  // watches that must pair again
  bool questions_only = false;  // the previous team served only the questions
  bool connect_move = false;    // the move ends towards Tovrel Connect, keeping the old path
  bool joined = false;          // a phone took the hand-over: the move finishes
  std::vector<std::string> joined_names;  // the devices that joined the new team
};

// A finished move, shown by the pairing sheet until the owner has seen it.
struct Moved {
  std::string vault_path;
  std::vector<std::string> names;  // the devices whose approvals go through this computer now
  std::vector<std::string> watches;
};

// The two flags of the move report, stored with each new `Moved`.
struct MoveReportFlags {
  bool removed_from_relay = false;  // the old devices left the relay
  bool old_entry_left = false;  // the old team served only questions, and the relay did not answer its removal
};

// The old team of a vault whose approvals moved onto this computer while the relay did not answer
// its removal: kept to ask the relay again later. Its key wipes itself when it goes.
struct OldEntry {
  RelayMembership membership;
  double next_try = 0;  // seconds of the app's clock
};

// An old entry is asked about again this often while it stays.
inline constexpr double kOldEntryRetryEvery = 60;

struct QuestionsUi {
  std::optional<NewTeam> new_team;
  std::optional<NodeTask> node_task;
  std::optional<NodeMove> node_move;
  std::optional<Moved> moved;
  MoveReportFlags move_report_flags;
  // Vaults whose old entry stays on the relay after a move; the Devices page marks them.
  std::set<std::string> moved_vaults;
  std::map<std::string, OldEntry> old_entries;  // by vault, for the vaults above
  // The relay asked again about one old entry: the vault, and whether the old devices left.
  std::optional<std::pair<std::string, owner_check::TaskReceiver<bool>>> old_entry_task;
  // The owner asked to move the approvals to Tovrel Connect; the next started move does so.
  bool connect_move_asked = false;
  // Whether the approvals could move to this computer as last read: the answer while the vault
  // slot is busy, since the window never waits for it.
  bool could_move = false;
  // Leaving the old path once the first approval went through Tovrel Connect: the flag
  // says whether the old devices left it, the text is why the vault did not settle the move.
  std::optional<owner_check::TaskReceiver<std::expected<bool, std::string>>> retire_task;
  // The last answer of a remote device the retire step acted on (team id, time).
  std::optional<std::pair<std::string, std::uint64_t>> answer_mark;
  // The pending move on the node, shared with the node tasks.
  std::shared_ptr<relay::questions_team::Mover> mover = std::make_shared<relay::questions_team::Mover>();
  std::optional<Creating> creating;
  std::optional<Removing> removing;
  std::optional<PhonePairing> phone;
  std::optional<JoinRequest> join_request;
  std::optional<Joining> joining;
  std::string safety_words;  // of the pending join, once the relay has them
  // The team the questions sheet joins, as last read; none: the sheet makes a new team.
  std::optional<std::string> join_team;
  std::string last_error;
  // The team sheet's fields and its error line.
  std::string relay_text;
  std::string device_text;
  SecretBytes link_text;  // the join sheet's pasted link
  std::optional<std::string> sheet_error;
};

}  // namespace tovrel::desktop::ui::devices::approvals
