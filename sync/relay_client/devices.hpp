// The relay team's devices, managed from a Mac that syncs the vault: a one-time device
// link for a new device, the requests made with it and their safety words, confirming or
// refusing one, removing a device, and the team's device list.
//
// Every operation is one blocking piece of network work for a background task, never for
// the GUI thread; several may run at once on one session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_fields.hpp"
#include "common/secret.hpp"
#include "relay/records_api/links.hpp"
#include "relay/records_api/sync_heads.hpp"
#include "sync/relay_client/session.hpp"

namespace tovrel::sync::relay::devices {

// A device link code never lives longer than this on this computer.
inline constexpr std::uint64_t kLinkLifetime = 600;

// The link answers, by the relay's own records (relay/records_api/links.hpp).
using Created = tovrel_relay::api::LinkCreated;
using LinkView = tovrel_relay::api::LinkView;

// The answer of deleting the relay's copy, by the relay's own record.
using Deleted = tovrel_relay::api::SyncDeleted;

// A link this computer made: the code, the text the owner carries to the new device, and when
// it expires (Unix seconds).
struct LinkCode {
  SecretText code;
  std::string link;
  std::uint64_t expires_at = 0;

  // The same code with a link text for `url` (a pairing link when `url` carries a pin).
  SyncResult<LinkCode> for_origin(const RelayUrl& url, std::optional<std::string_view> name,
                                  std::string_view account_origin) const;
};

// One request to join with a link; `safety` only for a request made with this computer's code.
struct PendingLink {
  std::uint64_t id = 0;
  std::string device_name;
  std::vector<std::uint8_t> public_key;  // 65 bytes, 0x04 X Y
  std::optional<std::string> safety;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
};

// `account_origin` is the account service in use, for a link to a relay on a node.
SyncResult<LinkCode> create_link(Session& session, std::string_view account_origin);
SyncResult<std::vector<PendingLink>> pending_links(Session& session, const LinkCode* code);
// Refuses the request again when the relay finds the words differ.
SyncResult<DeviceView> confirm_link(Session& session, const PendingLink& link);
SyncStatus refuse_link(Session& session, std::uint64_t id);
SyncStatus remove_device(Session& session, std::uint64_t device_id);
// The team's device list, always asked of the relay.
SyncResult<std::vector<DeviceView>> device_list(Session& session);
// Deletes the relay's copy at `version` only: a newer push makes it fail as a lost race.
SyncResult<std::uint64_t> delete_copy(Session& session, std::uint64_t version);

}  // namespace tovrel::sync::relay::devices
