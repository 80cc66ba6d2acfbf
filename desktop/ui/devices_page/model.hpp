// The Devices page's model, rebuilt every frame from the app's state and thrown away at its
// end: this computer's tailnet route, the paired devices with how each one is reached, the Relay
// group, and the page's one action per frame. Also the words the rows show (last contact,
// sublines, the host of an address). Plain values; any thread may use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/ui/kit/theme.hpp"

namespace tovrel::desktop::ui::devices {

enum class Kind : std::uint8_t { Mac = 0, Iphone = 1, Watch = 2, LinuxNode = 3 };
enum class Via : std::uint8_t { YourMac = 0, Relay = 1, Tailnet = 2, WiFi = 3, Connect = 4 };

std::string_view kind_word(Kind kind);
std::string_view via_word(Via via);

struct Address {
  std::string host;  // what the page shows
  std::string url;   // what "Copy" copies
  std::optional<std::string> words;
};

namespace state {
struct NotInstalled {};
struct NotConnected {};
struct Off {};
struct StoppedLocked {};
struct Starting {};
struct On {
  Address address;
  std::uint16_t port = 0;
};
}  // namespace state
using NodeState = std::variant<state::NotInstalled, state::NotConnected, state::Off, state::StoppedLocked,
                               state::Starting, state::On>;

namespace problem {
struct PortTaken {
  std::uint16_t port = 0;
  bool before_pairing = false;
};
struct AddressChanged {};
struct Message {
  std::string text;
};
}  // namespace problem
using NodeProblem = std::variant<problem::PortTaken, problem::AddressChanged, problem::Message>;

namespace target {
struct NodeDevice {
  std::string team;
  std::optional<std::string> device_uuid;
  std::uint64_t node_id = 0;
};
struct RelayDevice {
  std::optional<std::uint64_t> number;
  std::string team;
  std::string device_uuid;
};
struct LinuxNode {
  std::string vault_id, team, url;
  std::uint64_t number = 0;
};
// An iPhone paired with this computer's own listener over Wi-Fi.
struct WifiPhone {
  std::string device_id;
};
}  // namespace target
// monostate: this computer itself, which cannot be revoked.
using Target = std::variant<std::monostate, target::NodeDevice, target::RelayDevice, target::LinuxNode,
                            target::WifiPhone>;

struct DeviceEntry {
  std::optional<std::uint64_t> last_contact;
  std::string name;
  std::vector<std::string> roles;
  Target target;
  bool revoke_failed = false;
  Kind kind = Kind::Mac;
  std::optional<Via> via;

  // The kind word and the roles, joined with " · ".
  std::string subline() const;
};

// The "Send Questions Through the Relay" states, as the Relay group shows them.
enum class Questions : std::uint8_t {
  Joined = 0,         // questions go through the relay
  OnOtherDevices = 1,  // off; the vault's sync team could carry them
  NotSetUp = 2,
  TeamExists = 3,      // off; the vault's other devices use a questions team
  Removed = 4,         // this computer was removed and may join again with a new link
  RemovedForGood = 5,  // removed together with its sync seat
  Locked = 6,          // locked, or the vault cannot say
};

struct RelayView {
  std::optional<std::string> other_macs;  // how the open vault reaches other computers
  bool relay_sync = false;                // it syncs through a relay this computer was not removed from
  bool feed_on = false;                   // this computer publishes its agents feed
  bool can_move_here = false;
  bool can_move_to_connect = false;
  Questions questions = Questions::Locked;
};

struct DevicesView {
  std::vector<DeviceEntry> entries;  // this computer first
  std::vector<std::pair<std::string, kit::Tone>> notes;
  std::optional<RelayView> relay;  // none while no vault is open
  std::optional<NodeProblem> problem;
  NodeState state = state::Off{};
  std::uint64_t now = 0;
  bool locked = true;
  bool can_move_here = false;         // the approvals can move onto this computer's node
  bool can_move_to_connect = false;   // the approvals can move to Tovrel Connect
  bool connect_move_pending = false;  // a move to Tovrel Connect waits for its first approval
  bool old_relay_entry = false;       // the relay still lists this vault's old entry
};

namespace action {
struct SwitchRoute {
  bool on = false;
};
struct GetTailscale {};
struct CheckAgain {};
struct UsePort {
  std::uint16_t port = 0;
};
struct CopyAddress {
  std::string text;
};
struct AddDevice {};
struct RevokeDevice {
  std::size_t index = 0;
};
struct ShowDetails {
  std::size_t index = 0;
};
struct PairAgain {};
struct MoveHere {};
struct MoveToConnect {};
struct UndoConnectMove {};
struct Questions {
  bool on = false;
};
struct Feed {
  bool on = false;
};
struct OpenRelayDevices {};
struct OpenAddMac {};
}  // namespace action
using Action = std::variant<action::SwitchRoute, action::GetTailscale, action::CheckAgain, action::UsePort,
                            action::CopyAddress, action::AddDevice, action::RevokeDevice, action::ShowDetails,
                            action::PairAgain, action::MoveHere, action::MoveToConnect, action::UndoConnectMove,
                            action::Questions, action::Feed, action::OpenRelayDevices, action::OpenAddMac>;

// One "Also revoke" tick box of the revoke sheet.
struct WatchChoice {
  std::string name;
  std::size_t index = 0;
  bool ticked = true;
};

namespace sheet {
struct Revoke {
  DeviceEntry entry;
  std::vector<WatchChoice> watches;
  std::optional<std::string> syncs;
};
struct Linux {
  DeviceEntry entry;
  std::string syncs;
};
struct WifiNotice {
  bool via_tailnet = false;
};
// The add-an-approval-device sheet over this computer's pairing window.
struct AddDevice {};
// The team sheet: the open vault's questions start going through a new team on a relay.
struct QuestionsTeam {};
// The add-an-approval-device sheet over the vault's questions team on the relay.
struct AddApprovalDevice {};
// Removing one device from the vault's questions team on the relay.
struct RemoveDevice {
  std::string uuid;
};
}  // namespace sheet
using DevicesSheet = std::variant<sheet::Revoke, sheet::Linux, sheet::WifiNotice, sheet::AddDevice,
                                  sheet::QuestionsTeam, sheet::AddApprovalDevice, sheet::RemoveDevice>;

// "Now", "{} min ago", "{} h ago", "Yesterday", else the UTC date as "3 Jan".
std::string last_contact(std::uint64_t seen, std::uint64_t now);
// The host of an address ("https://mac.tail.ts.net:8444/x" → "mac.tail.ts.net"); the text
// itself when it has no scheme.
std::string origin_host(std::string_view address);
// The vault name of a "Syncs {}" role, if the entry has one.
std::optional<std::string> synced_vault(const DeviceEntry& entry);
// The port "Use Port {}" offers after `taken`: one more, 65535 staying 65535.
std::uint16_t next_port(std::uint16_t taken);

}  // namespace tovrel::desktop::ui::devices
