// The node master key: 32 random bytes made on the first start of the node, which seal
// everything the node stores. It lives in the session's Secret Service (the Keychain's
// place on Linux) under the account "node-master-key"; where the session has none, in the
// file "master.key" (0600) of the node directory (0700). A new key cannot open what an
// older key sealed, so a new key moves an existing node directory aside first.
//
// Thread-safety: the stores may be called from any thread; `open_key` runs on the thread
// that starts the node, under the node's key lock, so two starts never make two keys.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/secret.hpp"
#include "node/error.hpp"
#include "platform/secret_service.hpp"

namespace tovrel::node::master_key {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::string_view kKeyAccount = "node-master-key";
inline constexpr std::string_view kKeyFile = "master.key";

struct Unavailable {};
struct Cancelled {};
struct OtherFailure {
  std::string text;
};
using KeyStoreError = std::variant<Unavailable, Cancelled, OtherFailure>;

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored secret, or none when nothing is stored.
  virtual std::expected<std::optional<SecretBytes>, KeyStoreError> read() const = 0;
  virtual std::expected<void, KeyStoreError> store(const SecretBytes& secret) const = 0;
};

// The key in the session's Secret Service.
class SecretServiceStore final : public KeyStore {
 public:
  explicit SecretServiceStore(std::shared_ptr<platform::SecretService> service) : service_(std::move(service)) {}
  std::expected<std::optional<SecretBytes>, KeyStoreError> read() const override;
  std::expected<void, KeyStoreError> store(const SecretBytes& secret) const override;

 private:
  std::shared_ptr<platform::SecretService> service_;
};

// No key store: every call is unavailable, so the key goes to the key file.
class NoKeychain final : public KeyStore {
 public:
  std::expected<std::optional<SecretBytes>, KeyStoreError> read() const override {
    return std::unexpected(Unavailable{});
  }
  std::expected<void, KeyStoreError> store(const SecretBytes&) const override { return std::unexpected(Unavailable{}); }
};

enum class KeySource : std::uint8_t { Keychain, File };

struct OpenedKey {
  SecretText key;  // 64 lower-case hex characters
  std::optional<std::filesystem::path> retired;
  KeySource source = KeySource::File;
};

template <class T>
using KeyResult = std::expected<T, NodeError>;

// The node's key from the store or the key file, or a new one stored where it can be.
KeyResult<OpenedKey> open_key(const KeyStore& store, const std::filesystem::path& dir);

KeyResult<void> ensure_private_dir(const std::filesystem::path& dir);
KeyResult<std::optional<SecretBytes>> read_key_file(const std::filesystem::path& path);
// Creates the file (never overwrites one), 0600, and syncs it.
KeyResult<void> write_key_file(const std::filesystem::path& path, const SecretBytes& key);
KeyResult<SecretBytes> fresh_key();
// Moves a directory that holds a node database aside; the path it went to.
KeyResult<std::optional<std::filesystem::path>> retire(const std::filesystem::path& dir);
SecretText hex(std::span<const std::uint8_t> bytes);

}  // namespace tovrel::node::master_key
