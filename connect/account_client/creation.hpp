// Making a new hosted account with this computer as its first device, so that it survives lost
// answers and restarts: the request is written to "pending-account.json" before it is sent,
// the same request is sent again after a failure that may have reached the service, and the
// new recovery code is held in memory only (`PENDING_CODES`) until it can be shown.
// Thread-safety: creation runs on one task thread; the held codes sit behind one mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "connect/account_client/account.hpp"
#include "connect/words.hpp"

namespace tovrel::connect::account {

inline constexpr std::string_view kPendingAccountFile = "pending-account.json";

// An account creation request as it was built and sent.
struct PendingCreation {
  std::uint32_t v = kStateVersion;
  std::string origin;
  std::string account_id;
  std::string name;
  std::string device_name;
  std::string platform = "linux";
  std::string public_key;
  std::string recovery_key;
  std::string signature;  // over the account statement
  std::string statement;  // over the root entry of the new device list

  static constexpr std::string_view kName = "PendingCreation";
  static constexpr bool kStrict = true;
  static constexpr bool kStrictEverywhere = true;
  static constexpr auto fields() {
    using M = PendingCreation;
    using json::fields::field;
    return std::tuple{field("v", &M::v),
                      field("origin", &M::origin),
                      field("account_id", &M::account_id),
                      field("name", &M::name),
                      field("device_name", &M::device_name),
                      field("platform", &M::platform),
                      field("public_key", &M::public_key),
                      field("recovery_key", &M::recovery_key),
                      field("signature", &M::signature),
                      field("statement", &M::statement)};
  }

  // The request kept for this origin and this device key; a file that fails its checks is
  // deleted and reads as none.
  static std::optional<PendingCreation> load(const std::filesystem::path& account_path, std::string_view origin,
                                             std::string_view key_text);
  static void remove(const std::filesystem::path& account_path);
};

// Takes the account off this computer without telling the service: the account file and the key.
ConnectResult<void> forget_this_device(device_key::DeviceKeyStore& store, const std::filesystem::path& account_path);
// Forgets an account file that this version does not read, after an owner check; whether a
// key was deleted.
ConnectResult<bool> forget_old_account_file(device_key::DeviceKeyStore& store,
                                            const std::filesystem::path& account_path,
                                            const broker::approvals::owner_auth::OwnerProof& proof,
                                            const broker::approvals::owner_auth::Epoch& session);

// The recovery codes of requests not yet finished, by account file and account id; never
// written to disk.
void hold_pending_code(const std::filesystem::path& account_path, std::string account_id, words::RecoveryCode code);
std::optional<words::RecoveryCode> take_pending_code(const std::filesystem::path& account_path,
                                                     std::string_view account_id);

}  // namespace tovrel::connect::account
