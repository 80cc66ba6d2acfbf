// What this computer remembers of its membership in one hosted account, kept in "account.json" of
// the folder "connect": which service and account, which device it is, the account's root
// key and the device list as this computer last verified it, the recovery-code state, and the
// pinned peers and shared stores. The file is written only by `save` (which refuses a state
// that fails `is_valid`) and read only by `load` (which accepts only one that passes it).
// `write_private` is the one writer of the folder's files. Plain values; a `load` that writes
// back a repair runs only under the account session's files lock, so that it never replaces a
// state written meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_fields.hpp"
#include "connect/error.hpp"
#include "connect/share/pins.hpp"

namespace tovrel::connect::account {

inline constexpr std::uint32_t kStateVersion = 4;
inline constexpr std::size_t kMaxKnownDevices = 64;
inline constexpr std::size_t kMaxLeftDevices = 128;
// A file of the folder is read only up to this size.
inline constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

// A recovery-code rotation that was sent, or is about to be, whose result is still open.
struct PendingRotation {
  std::string previous;      // the recovery key the service held before
  std::string recovery_key;  // the new code's recovery key
  std::string signature;     // base64url, over the rotation statement
  bool unseen_before = false;

  friend bool operator==(const PendingRotation&, const PendingRotation&) = default;

  static constexpr std::string_view kName = "PendingRotation";
  static constexpr bool kStrict = true;
  static constexpr bool kStrictEverywhere = true;
  static constexpr auto fields() {
    using M = PendingRotation;
    using json::fields::field;
    return std::tuple{field("previous", &M::previous), field("recovery_key", &M::recovery_key),
                      field("signature", &M::signature), field("unseen_before", &M::unseen_before)};
  }
};

struct AccountState {
  std::uint32_t v = kStateVersion;
  std::string origin;
  std::string account_id;
  std::string device_id;
  std::optional<std::string> name;
  std::string device_name;
  std::string public_key;
  std::uint64_t created_at = 0;
  std::string root;
  std::uint64_t list_version = 0;
  std::string list_head;
  std::vector<std::string> known;
  std::vector<std::string> left;
  bool recovery_unseen = false;
  std::optional<std::string> recovery_key;
  std::optional<PendingRotation> recovery_pending;
  std::optional<std::uint64_t> recovered_at;
  std::vector<share::PeerPin> peers;
  std::vector<share::StoreShare> stores;

  friend bool operator==(const AccountState&, const AccountState&) = default;

  // What `load` does with a file it could repair: `write_back` only for a caller that holds
  // the account session's files lock; every other caller keeps the repair in memory.
  enum class Repair : std::uint8_t { in_memory, write_back };

  // None when there is no file.
  static ConnectResult<std::optional<AccountState>> load(const std::filesystem::path& path, Repair repair);
  ConnectResult<void> save(const std::filesystem::path& path) const;
  bool is_valid() const;

  // The state of a Mac that has just made a new device list with itself as its root.
  static AccountState for_root(std::string origin, std::string account_id, std::string device_id,
                               std::string device_name, std::string public_key, std::uint64_t created_at);

  static constexpr std::string_view kName = "AccountState";
  static constexpr bool kStrict = true;
  static constexpr bool kStrictEverywhere = true;
  static constexpr auto fields() {
    using M = AccountState;
    using json::fields::Emit;
    using json::fields::field;
    using json::fields::Need;
    return std::tuple{field("v", &M::v),
                      field("origin", &M::origin),
                      field("account_id", &M::account_id),
                      field("device_id", &M::device_id),
                      field("name", &M::name, Need::optional, Emit::null_none),
                      field("device_name", &M::device_name),
                      field("public_key", &M::public_key),
                      field("created_at", &M::created_at),
                      field("root", &M::root),
                      field("list_version", &M::list_version),
                      field("list_head", &M::list_head),
                      field("known", &M::known),
                      field("left", &M::left),
                      field("recovery_unseen", &M::recovery_unseen, Need::defaulted),
                      field("recovery_key", &M::recovery_key, Need::optional, Emit::skip_none),
                      field("recovery_pending", &M::recovery_pending, Need::optional, Emit::skip_none),
                      field("recovered_at", &M::recovered_at, Need::optional, Emit::skip_none),
                      field("peers", &M::peers, Need::defaulted),
                      field("stores", &M::stores, Need::defaulted)};
  }
};

// Whether the bytes are a JSON object whose "v" is a whole number below 3: a file of an
// earlier layout, which this version does not read.
bool earlier_version(std::string_view bytes);

// Replaces `path` with `bytes` as a private file (0600) in a private folder (0700), made if
// missing and tightened if it grants others anything; a reader sees the old file or the new
// one whole.
ConnectResult<void> write_private(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tovrel::connect::account
