// The recovery code: making a new one for the account (a rotation of its recovery key,
// written down in the account state before it is sent), and recovering the account on a
// Mac that has none, with the typed account id and code. A recovery request is written to
// "pending-recovery.json" before it is sent, so that a lost answer or a restart settles it
// later; its new code is held in memory only until it can be shown.
// Plain blocking calls for the account tasks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "connect/account_client/account.hpp"
#include "connect/words.hpp"

namespace tovrel::connect::account {

inline constexpr std::string_view kPendingRecoveryFile = "pending-recovery.json";
// A request this young is sent again as it was; an older one is settled by signing in.
inline constexpr std::uint64_t kResendWindow = 540;

struct PendingRecovery {
  std::uint32_t v = 4;
  std::string origin;
  std::string account_id;
  std::string device_name;
  std::string platform = "linux";
  std::string public_key;
  std::string recovery_key;
  std::string signature;           // the device key's, over the recover statement
  std::string recovery_signature;  // the old code's, over the same statement
  std::string statement;           // the device key's, over the new list's root entry
  std::uint64_t sent_at = 0;

  // The request kept for this key (and this origin when given); a file that fails its
  // checks is deleted and reads as none.
  static std::optional<PendingRecovery> load(const std::filesystem::path& account_path,
                                             std::optional<std::string_view> origin, std::string_view key_text);
  ConnectResult<void> save(const std::filesystem::path& account_path) const;
  // Deletes the file and wipes the code held for it.
  static void remove(const std::filesystem::path& account_path, std::string_view account_id);

  static constexpr std::string_view kName = "PendingRecovery";
  static constexpr bool kStrict = true;
  static constexpr bool kStrictEverywhere = true;
  static constexpr auto fields() {
    using M = PendingRecovery;
    using json::fields::field;
    return std::tuple{field("v", &M::v),
                      field("origin", &M::origin),
                      field("account_id", &M::account_id),
                      field("device_name", &M::device_name),
                      field("platform", &M::platform),
                      field("public_key", &M::public_key),
                      field("recovery_key", &M::recovery_key),
                      field("signature", &M::signature),
                      field("recovery_signature", &M::recovery_signature),
                      field("statement", &M::statement),
                      field("sent_at", &M::sent_at)};
  }
};

// A recovered account, the new code when it is still held, and how many vault stores the
// service deleted when its answer said so.
struct Recovered {
  ConnectAccount account;
  std::optional<words::RecoveryCode> code;
  std::optional<std::uint64_t> deleted_stores;
};

// Recovers the account `account_id` with the typed recovery code on this computer, which must
// have no account; its key becomes the root of a new device list.
ConnectResult<Recovered> recover(client::ConnectClient client, device_key::DeviceKeyStore& store,
                                 const std::filesystem::path& account_path, std::string_view account_id,
                                 std::string_view words, std::string_view device_name,
                                 const broker::approvals::owner_auth::OwnerProof& proof,
                                 const broker::approvals::owner_auth::Epoch& session, Sleep sleep = nullptr);
// Finishes or drops a recovery that a restart interrupted; none when nothing was recovered.
ConnectResult<std::optional<Recovered>> resume_recovery(device_key::DeviceKeyStore& store,
                                                        const std::filesystem::path& account_path);

// True when the text is base64url of exactly 32 bytes.
bool valid_recovery_key(std::string_view text);

}  // namespace tovrel::connect::account
