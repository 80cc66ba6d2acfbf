// Joining this computer to an existing hosted account with a link code made on one of its
// devices: the join is asked with a statement of this computer's key, the answer is believed
// only when the code's fingerprint names the confirming device and the account's device
// list verifies with that device in it, six safety words are shown, and the join finishes
// once the list shows this key added by that device under this link. A waiting join is
// kept in "pending-join.json" so that it survives a restart.
// Thread-safety: a JoinRequest is used by one task at a time; its calls block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connect/account_client/account.hpp"
#include "connect/account_client/pending_join.hpp"
#include "connect/trust/list.hpp"

namespace tovrel::connect::account {

// The confirming device's name when the service gives none that can be shown.
inline constexpr std::string_view kOtherDevice = "your other device";

struct JoinPoll {
  enum class Kind : std::uint8_t { Waiting, Ended, Joined };
  Kind kind = Kind::Waiting;
  std::optional<ConnectAccount> account;  // Joined
};

struct JoinRequest {
  client::ConnectClient client;
  std::filesystem::path account_path;
  std::string account_id;
  std::string link_hash;
  std::string device_name;
  std::string confirmer_name;
  trust::Key root;
  std::string words;  // empty for a Mac the account already lists
  std::uint64_t list_version = 0;
  std::string list_head;
  std::optional<trust::Key> confirmer;  // none for a Mac the account already lists
  std::optional<EarlierJoin> earlier;
  std::shared_ptr<const device_key::AccountSigner> key;
  Clock clock;
  std::uint64_t join_id = 0;
  std::uint64_t expires_at = 0;
  bool new_key = false;  // an earlier key of this computer was spent and replaced

  // Asks to join with `code` ("mac", "linux" or "iphone" as `platform`).
  static ConnectResult<JoinRequest> start_on(client::ConnectClient client, device_key::DeviceKeyStore& store,
                                             const std::filesystem::path& account_path, std::string_view code,
                                             std::string_view device_name, std::string_view platform);
  // The waiting join of the pending file, when it is still this key's.
  static ConnectResult<std::optional<JoinRequest>> resume(device_key::DeviceKeyStore& store,
                                                          const std::filesystem::path& account_path);
  // One check whether the join was confirmed; a confirmed join writes "account.json".
  ConnectResult<JoinPoll> poll();
  // Withdraws the join at the service and deletes the pending file.
  ConnectResult<void> cancel() &&;
  PendingJoinFile pending_file() const;
};

}  // namespace tovrel::connect::account
