// Hosted accounts: creating one with its first device, signing a device in, reading and
// deleting the account, and the platform word that device records share. Request bodies
// are strict with every key required; answers are written whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/records_api/list_entries.hpp"
#include "relay/records_api/record.hpp"

namespace tovrel_relay::api {

// The kind of machine that holds an account device key.
enum class Platform { mac, iphone, linux_machine };
inline constexpr std::array<std::string_view, 3> kPlatformWords = {"mac", "iphone", "linux"};
constexpr std::span<const std::string_view> enum_words(Platform) { return kPlatformWords; }
constexpr std::string_view platform_word(Platform platform) { return kPlatformWords[static_cast<std::size_t>(platform)]; }

// The platform whose word the text is byte for byte (no trimming, no case folding), or none.
std::optional<Platform> parse_platform(std::string_view text);

// POST "/v1/account". The relay also writes it compact, to hash it.
struct AccountCreate {
  std::string account_id;
  std::string name;
  std::string device_name;
  Platform platform = Platform::mac;
  std::string public_key;    // the first device's P-256 key
  std::string recovery_key;  // the account's Ed25519 recovery key
  std::string signature;     // over the account-creation message
  std::string statement;     // over the root entry of the device list

  static constexpr std::string_view kName = "AccountCreate";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = AccountCreate;
    return std::tuple{
        field("account_id", &M::account_id),     field("name", &M::name),
        field("device_name", &M::device_name),   field("platform", &M::platform),
        field("public_key", &M::public_key),     field("recovery_key", &M::recovery_key),
        field("signature", &M::signature),       field("statement", &M::statement),
    };
  }
};

struct AccountCreated {
  std::string account_id;
  std::string device_id;
  std::uint64_t created_at = 0;

  static constexpr std::string_view kName = "AccountCreated";
  static constexpr auto fields() {
    using M = AccountCreated;
    return std::tuple{field("account_id", &M::account_id), field("device_id", &M::device_id),
                      field("created_at", &M::created_at)};
  }
};

// POST "/v1/account/challenge".
struct AccountChallengeRequest {
  std::string account_id;
  std::string public_key;

  static constexpr std::string_view kName = "AccountChallengeRequest";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = AccountChallengeRequest;
    return std::tuple{field("account_id", &M::account_id), field("public_key", &M::public_key)};
  }
};

// POST "/v1/account/token".
struct AccountTokenRequest {
  std::string account_id;
  std::string public_key;
  std::string nonce;
  std::string signature;  // over the sign-in message that binds the nonce

  static constexpr std::string_view kName = "AccountTokenRequest";
  static constexpr bool kStrict = true;
  static constexpr auto fields() {
    using M = AccountTokenRequest;
    return std::tuple{field("account_id", &M::account_id), field("public_key", &M::public_key),
                      field("nonce", &M::nonce), field("signature", &M::signature)};
  }
};

// The answer of POST "/v1/account/token"; the token stays in wiped buffers on both sides.
struct AccountToken {
  SecretText token;
  std::uint64_t expires_at = 0;
  std::string account_id;
  std::string device_id;

  static constexpr std::string_view kName = "AccountToken";
  static constexpr auto fields() {
    using M = AccountToken;
    return std::tuple{field("token", &M::token), field("expires_at", &M::expires_at),
                      field("account_id", &M::account_id), field("device_id", &M::device_id)};
  }
};

// The account's family or team membership.
struct AccountGroup {
  std::string group_id;
  std::string kind;   // "family" or "team"
  std::string role;   // "owner", "admin" or "member"
  std::string state;  // "pending" or "active"

  static constexpr std::string_view kName = "AccountGroup";
  static constexpr auto fields() {
    using M = AccountGroup;
    return std::tuple{field("group_id", &M::group_id), field("kind", &M::kind), field("role", &M::role),
                      field("state", &M::state)};
  }
};

// Written whole; the client reads any platform word and a missing last sighting as never.
struct AccountDevice {
  std::string device_id;
  std::string name;
  std::string platform;  // a `Platform` word as the service writes it
  std::string public_key;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> last_seen_at;  // a multiple of 3600, or null when never seen

  static constexpr std::string_view kName = "AccountDevice";
  static constexpr auto fields() {
    using M = AccountDevice;
    return std::tuple{
        field("device_id", &M::device_id),   field("name", &M::name),
        field("platform", &M::platform),     field("public_key", &M::public_key),
        field("created_at", &M::created_at), field("last_seen_at", &M::last_seen_at, Need::defaulted, Emit::null_none),
    };
  }
};

// GET "/v1/account", over the record of its devices: the service writes `AccountDevice`s
// (`AccountView`); the account client reads them into its own record, which adds what it
// learns from the signed device list. Written whole; the client reads every key after
// `devices` defaulted, and null as none.
template <class Device>
struct AccountViewOf {
  std::string account_id;
  std::string name;
  // Accounts are made without an email ("No password and no email"), so it is always null;
  // the clients read the key and show it when present.
  std::optional<std::string> email;
  std::uint64_t created_at = 0;
  std::vector<Device> devices;
  std::optional<AccountGroup> group;
  std::vector<ListEntry> device_list;
  std::optional<std::string> recovery_key;  // the service always has one
  std::optional<std::uint64_t> recovery_rotated_at;
  std::optional<std::string> recovery_rotated_by;

  static constexpr std::string_view kName = "AccountView";
  static constexpr auto fields() {
    using M = AccountViewOf;
    return std::tuple{
        field("account_id", &M::account_id),
        field("name", &M::name),
        field("email", &M::email, Need::defaulted, Emit::null_none),
        field("created_at", &M::created_at),
        field("devices", &M::devices),
        field("group", &M::group, Need::defaulted, Emit::null_none),
        field("device_list", &M::device_list, Need::defaulted),
        field("recovery_key", &M::recovery_key, Need::defaulted),
        field("recovery_rotated_at", &M::recovery_rotated_at, Need::defaulted, Emit::null_none),
        field("recovery_rotated_by", &M::recovery_rotated_by, Need::defaulted, Emit::null_none),
    };
  }
};
using AccountView = AccountViewOf<AccountDevice>;

// DELETE "/v1/account".
struct AccountDeleted {
  std::string account_id;
  std::uint64_t deleted_stores = 0;

  static constexpr std::string_view kName = "AccountDeleted";
  static constexpr auto fields() {
    return std::tuple{field("account_id", &AccountDeleted::account_id),
                      field("deleted_stores", &AccountDeleted::deleted_stores)};
  }
};

}  // namespace tovrel_relay::api
