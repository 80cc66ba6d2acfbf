// Where a machine keeps its device key of each team between commands: a private key file
// "device-<team>.key" in the settings directory, holding the key's PKCS#8 bytes as unpadded
// base64url and a line feed. Saving never replaces a key and is serialised per team by the
// lock file "device-<team>.lock", taken without waiting.
// This system has no login Keychain, so the key file is the store whether or not
// TOVREL_TEAM_KEY_STORE says "file".
// Thread-safety: stores hold no mutable state; concurrent saves meet at the lock file.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "common/unique_fd.hpp"
#include "relay/cli/cli_error.hpp"
#include "relay/device/keys.hpp"
#include "relay/ids/ids.hpp"

namespace tovrel_relay::cli::devicekey {

// Limits of a stored key text.
inline constexpr std::size_t kMaxKeyText = 5465;
inline constexpr std::size_t kMaxKeyBytes = 4096;

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The key, none when there is no key, or the error.
  virtual std::expected<std::optional<device::DeviceKey>, CliError> load(std::string_view relay_url,
                                                                        const ids::TeamId& team) const = 0;
  // Stores a new key; an existing one is never replaced.
  virtual std::expected<void, CliError> save(std::string_view relay_url, const ids::TeamId& team,
                                             const device::DeviceKey& key) const = 0;
  // Deletes the key; a missing key is no error.
  virtual std::expected<void, CliError> remove(std::string_view relay_url, const ids::TeamId& team) const = 0;
};

class FileKeyStore final : public KeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::expected<std::optional<device::DeviceKey>, CliError> load(std::string_view relay_url,
                                                                const ids::TeamId& team) const override;
  std::expected<void, CliError> save(std::string_view relay_url, const ids::TeamId& team,
                                     const device::DeviceKey& key) const override;
  std::expected<void, CliError> remove(std::string_view relay_url, const ids::TeamId& team) const override;

  std::filesystem::path key_path(const ids::TeamId& team) const;

 private:
  std::filesystem::path dir_;
};

// The exclusive lock of one team's key saves; released when dropped.
class KeyLock {
 public:
  static std::expected<KeyLock, CliError> acquire(const std::filesystem::path& dir, const ids::TeamId& team);

 private:
  explicit KeyLock(tovrel::files::UniqueFd fd) : fd_(std::move(fd)) {}
  tovrel::files::UniqueFd fd_;
};

// The store that TOVREL_TEAM_KEY_STORE chooses.
std::expected<std::unique_ptr<KeyStore>, CliError> store();

// A stored key text as a key, or the usage error "The device key is not valid.".
std::expected<device::DeviceKey, CliError> decode_key(std::string_view text);

}  // namespace tovrel_relay::cli::devicekey
