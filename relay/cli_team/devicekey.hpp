// Where a machine keeps its device key of each team between commands: by default an item of
// the session's Secret Service (this system's login Keychain), or with TOVREL_TEAM_KEY_STORE
// "file" a private key file "device-<team>.key" in the settings directory. Both hold the
// key's PKCS#8 bytes as unpadded base64url (the file adds a line feed). Saving never replaces
// a key and is serialised per team by the lock file "device-<team>.lock", taken without
// waiting.
// Thread-safety: stores hold no mutable state of their own (the Secret Service serialises its
// calls); concurrent saves meet at the lock file.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "common/unique_fd.hpp"
#include "platform/secret_service.hpp"
#include "relay/cli_team/cli_error.hpp"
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

// The Secret Service item of service "tovrel-team" whose account names the relay's host,
// the team and the settings directory, so two settings directories keep two keys. A key
// file that an earlier version saved there by default is still read, and it stays the
// team's key until it is removed.
class KeychainStore final : public KeyStore {
 public:
  explicit KeychainStore(std::unique_ptr<tovrel::platform::SecretService> service) : service_(std::move(service)) {}
  std::expected<std::optional<device::DeviceKey>, CliError> load(std::string_view relay_url,
                                                                const ids::TeamId& team) const override;
  std::expected<void, CliError> save(std::string_view relay_url, const ids::TeamId& team,
                                     const device::DeviceKey& key) const override;
  std::expected<void, CliError> remove(std::string_view relay_url, const ids::TeamId& team) const override;

  // "<host[:port]> <team> <absolute settings directory>".
  static std::expected<std::string, CliError> account(std::string_view relay_url, const ids::TeamId& team);

 private:
  // The earlier default's key file, when one is there (or cannot be looked at).
  static std::expected<std::optional<FileKeyStore>, CliError> earlier_file(const ids::TeamId& team);

  std::unique_ptr<tovrel::platform::SecretService> service_;
};

inline constexpr std::string_view kKeychainService = "tovrel-team";

// The exclusive lock of one team's key saves; released when dropped. Its file
// "device-<team>.lock" lives only while the lock is held, so no command leaves one behind.
class KeyLock {
 public:
  static std::expected<KeyLock, CliError> acquire(const std::filesystem::path& dir, const ids::TeamId& team);
  KeyLock(KeyLock&&) = default;
  KeyLock& operator=(KeyLock&&) = delete;
  ~KeyLock();

 private:
  KeyLock(tovrel::files::UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  tovrel::files::UniqueFd fd_;
  std::filesystem::path path_;
};

// The store that TOVREL_TEAM_KEY_STORE chooses: unset or blank, the session's Secret Service;
// "file", the key files of the settings directory.
std::expected<std::unique_ptr<KeyStore>, CliError> store();

// A stored key text as a key, or the usage error "The device key is not valid.".
std::expected<device::DeviceKey, CliError> decode_key(std::string_view text);

}  // namespace tovrel_relay::cli::devicekey
