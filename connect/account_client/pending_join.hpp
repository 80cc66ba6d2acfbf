// What keeps a join of this computer across restarts and undoes it when it must go:
// "pending-join.json" beside the account file records the one waiting join, a join is
// withdrawn at the service with a statement of the key that asked, an earlier join that an
// owner may have confirmed after this computer gave up is taken back by removing the key from
// that account's device list, and a device key spent on such a join is renewed.
// Plain blocking calls for the account tasks; the file is the only state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json_fields.hpp"
#include "connect/client/client.hpp"
#include "connect/device_key.hpp"
#include "connect/error.hpp"

namespace tovrel::connect::account {

inline constexpr std::string_view kPendingJoinFile = "pending-join.json";

// A join to another account that could not be undone: the owner is told where to remove
// this computer's old key.
struct EarlierJoin {
  std::string confirmer_name;
  std::string device_name;
  friend bool operator==(const EarlierJoin&, const EarlierJoin&) = default;
};

struct PendingJoinFile {
  std::uint32_t v = 4;
  std::string origin;
  std::string account_id;
  std::string link_hash;
  std::string device_name;
  std::string public_key;
  std::uint64_t join_id = 0;
  std::string confirmer_name;
  std::string confirmer;  // empty when absent
  std::string root;
  std::uint64_t list_version = 0;
  std::string list_head;
  std::string words;
  std::uint64_t expires_at = 0;

  friend bool operator==(const PendingJoinFile&, const PendingJoinFile&) = default;

  // The file's record; an unusable file is deleted and reads as none.
  static std::optional<PendingJoinFile> load(const std::filesystem::path& account_path);
  ConnectResult<void> save(const std::filesystem::path& account_path) const;
  // Deletes the file; a missing file is no failure.
  static void remove(const std::filesystem::path& account_path);
  bool valid() const;

  static constexpr std::string_view kName = "PendingJoinFile";
  static constexpr bool kStrict = true;
  static constexpr bool kStrictEverywhere = true;
  static constexpr auto fields() {
    using M = PendingJoinFile;
    using json::fields::field;
    return std::tuple{field("v", &M::v),
                      field("origin", &M::origin),
                      field("account_id", &M::account_id),
                      field("link_hash", &M::link_hash),
                      field("device_name", &M::device_name),
                      field("public_key", &M::public_key),
                      field("join_id", &M::join_id),
                      field("confirmer_name", &M::confirmer_name),
                      field("confirmer", &M::confirmer),
                      field("root", &M::root),
                      field("list_version", &M::list_version),
                      field("list_head", &M::list_head),
                      field("words", &M::words),
                      field("expires_at", &M::expires_at)};
  }
};

std::filesystem::path pending_join_path(const std::filesystem::path& account_path);

// Withdraws this key's join of `account_id` under `link_hash`; the join id the service ended.
ConnectResult<std::uint64_t> cancel_join(const client::ConnectClient& client, const device_key::AccountSigner& key,
                                         std::string_view account_id, std::string_view link_hash);
// Withdraws the recorded join when this key made it, and deletes the file in any case.
void end_pending_join(const std::filesystem::path& account_path, const device_key::AccountSigner& key);
// Removes this key from the account an earlier join names, as far as it can; none when
// nothing is left behind, else the note for the owner.
std::optional<EarlierJoin> leave_earlier_join(const PendingJoinFile& file, const device_key::AccountSigner& key);
// Deletes a spent device key and makes a new one, after trying to undo the join a pending
// record names (its note replaces `earlier`).
ConnectResult<std::shared_ptr<const device_key::AccountSigner>> renew_key(device_key::DeviceKeyStore& store,
                                                                          std::shared_ptr<const device_key::AccountSigner> old_key,
                                                                          const std::optional<PendingJoinFile>& pending,
                                                                          std::optional<EarlierJoin>& earlier);

}  // namespace tovrel::connect::account
