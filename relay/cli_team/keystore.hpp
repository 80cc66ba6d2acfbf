// The key holder's item keys: "keys.json" in the settings directory, one entry per item
// with its 32-byte key, beside the lock file "keys.lock". Writers (add, finish, remove)
// hold an exclusive lock on "keys.lock", waiting for it, around load, change and save;
// readers take no lock, since the file is only ever replaced by a rename. A damaged file is
// reported and never replaced: it holds the only keys of the items.
// Thread-safety: a KeyStore holds only its directory; processes meet at the lock file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json_fields.hpp"
#include "common/secret.hpp"
#include "relay/cli_team/cli_error.hpp"
#include "relay/ids/ids.hpp"

namespace tovrel_relay::cli::keystore {

inline constexpr std::uint64_t kKeyFileVersion = 1;
inline constexpr std::size_t kItemKeyBytes = 32;

inline std::string default_risk() { return "high"; }
inline std::string default_scope() { return "admin"; }
inline std::string default_reversibility() { return "irreversible"; }

struct KeyEntry {
  std::string relay_url;
  std::string team;
  std::optional<ids::TeamId> team_id;
  std::string uid;
  std::optional<std::uint64_t> item_id;  // none until the relay has accepted the item
  std::string name;
  std::string env_name;
  std::string environment;
  std::vector<std::string> hosts;
  std::string risk = default_risk();
  std::string scope = default_scope();
  std::string reversibility = default_reversibility();
  tovrel::SecretText key;  // base64url of the item key
  std::uint64_t created_at = 0;

  // The 32 bytes of `key`, or the usage error that names the item.
  std::expected<tovrel::SecretBytes, CliError> item_key() const;

  static constexpr std::string_view kName = "KeyEntry";
  static constexpr auto fields() {
    using tovrel::json::fields::Emit;
    using tovrel::json::fields::field;
    using tovrel::json::fields::Need;
    using M = KeyEntry;
    return std::tuple{field("relay_url", &M::relay_url),
                      field("team", &M::team),
                      field("team_id", &M::team_id, Need::optional, Emit::skip_none),
                      field("uid", &M::uid),
                      field("item_id", &M::item_id, Need::optional, Emit::null_none),
                      field("name", &M::name),
                      field("env_name", &M::env_name),
                      field("environment", &M::environment),
                      field("hosts", &M::hosts),
                      field("risk", &M::risk, Need::defaulted),
                      field("scope", &M::scope, Need::defaulted),
                      field("reversibility", &M::reversibility, Need::defaulted),
                      field("key", &M::key),
                      field("created_at", &M::created_at)};
  }
};

struct KeyFile {
  std::uint64_t version = kKeyFileVersion;
  std::vector<KeyEntry> entries;

  static constexpr std::string_view kName = "KeyFile";
  static constexpr auto fields() {
    using tovrel::json::fields::field;
    return std::tuple{field("version", &KeyFile::version), field("entries", &KeyFile::entries)};
  }
};

class KeyStore {
 public:
  explicit KeyStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Every entry; a missing file is an empty list.
  std::expected<std::vector<KeyEntry>, CliError> load() const;
  // The entries of one team, in file order; entries without a team id belong to none.
  std::expected<std::vector<KeyEntry>, CliError> load_for_team(const ids::TeamId& team) const;
  // Appends a new entry; its uid must be new.
  std::expected<void, CliError> add(KeyEntry entry) const;
  // Records the relay's item id, and the hosts when `hosts` is not empty.
  std::expected<void, CliError> finish(std::string_view uid, std::uint64_t item_id,
                                       const std::vector<std::string>& hosts) const;
  // Drops every entry with this uid.
  std::expected<void, CliError> remove(std::string_view uid) const;
  // Replaces "keys.json" with these entries, atomically.
  std::expected<void, CliError> save(const std::vector<KeyEntry>& entries) const;

  std::filesystem::path file() const { return dir_ / "keys.json"; }

 private:
  std::filesystem::path dir_;
};

}  // namespace tovrel_relay::cli::keystore
