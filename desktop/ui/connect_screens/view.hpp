// The per-frame view of this computer's hosted account: which state the account section shows,
// and for a signed-in account its devices (this computer first), its family or team and its
// recovery-code facts. Rebuilt every frame from the account screen's model and dropped at
// the frame's end; never stored. Also the date text of the account screens.
//
// Thread-safety: plain values; built on the GUI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "connect/account_client/state.hpp"
#include "connect/client/records.hpp"

namespace tovrel::desktop::ui::connect {

// The signed device list holds at most this many entries; the account section warns once
// fewer than `kListWarnLeft` are left.
inline constexpr std::size_t kListCapacity = 822;
inline constexpr std::size_t kListWarnLeft = 21;

struct Member {
  std::optional<std::uint64_t> joined_at;
  std::string account_id;
  std::string name;
  std::string role;
  std::string state;  // "pending" for a member who asked to join and waits
};

struct Group {
  std::string group_id;
  std::string kind;  // "team", any other word a family
  std::string role;  // this account's role
  std::string state;
  std::string organizer;
  std::vector<Member> members;
};

struct Device {
  std::optional<std::uint64_t> last_seen_at;
  std::string device_id;
  std::string name;
  std::string platform;
  std::string fingerprint;
  std::uint64_t created_at = 0;
  bool this_mac = false;
  bool verified = false;
};

struct Account {
  std::optional<std::optional<std::uint64_t>> recovery_notice;
  std::string account_id;
  std::string name;
  std::vector<Device> devices;
  std::optional<std::string> email;
  std::optional<Group> group;
  std::optional<std::pair<std::string, std::string>> recovery_change;  // sentence, change id
  bool list_verified = false;
  bool list_nearly_full = false;
  bool recovery_unseen = false;
};

struct Shown {
  struct NotOnConnect {};
  struct SignedOut {
    std::string device_name;
    std::optional<std::string> account_name;
  };
  struct Asking {};
  struct Unreachable {
    std::string device_name;
    std::optional<std::string> account_name;
    std::string note;
  };
  struct Removed {
    std::string device_name;
    std::optional<std::string> account_name;
    std::string note;
  };
  struct Rejoin {};
  using Value = std::variant<NotOnConnect, SignedOut, Asking, Unreachable, Removed, Rejoin, Account>;
  Value value;
};

struct ConnectView {
  Shown shown;
  std::optional<std::string> message;
  std::uint64_t now = 0;
  bool locked = true;
  bool busy = false;

  // The one-line status of the Settings list.
  std::string status_line() const;
};

// The `Account` record of an account view, its group detail and this computer's account file.
Account account_of(const tovrel::connect::client::AccountView& view,
                   const std::optional<tovrel::connect::client::GroupDetail>& detail,
                   const std::optional<tovrel::connect::account::AccountState>& state,
                   std::optional<std::optional<std::uint64_t>> recovery_notice);

// "5 Mar 2026": the UTC date of unix seconds.
std::string day(std::uint64_t unix_seconds);

}  // namespace tovrel::desktop::ui::connect
