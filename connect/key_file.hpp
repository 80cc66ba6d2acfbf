// Where this platform keeps the account device key: the Keychain's place on Linux, the
// session's Secret Service, under the Keychain service with the account name
// "connect-account-device-key". A session without a Secret Service has no place for the
// key, and the account says so; a key file in the clear is no stand-in.
// Thread-safety: the store is shared between the app's task threads; the Secret Service
// layer serialises its calls.
#pragma once

#include <filesystem>
#include <memory>

#include "connect/device_key.hpp"
#include "platform/secret_service.hpp"

namespace tovrel::connect::key_file {

inline constexpr std::string_view kKeychainAccount = "connect-account-device-key";
// The store refuses a secret outside this size, as the Keychain helper does.
inline constexpr std::size_t kMaxKeyBytes = 4096;

class SecretServiceKeyStore final : public device_key::DeviceKeyStore {
 public:
  explicit SecretServiceKeyStore(std::shared_ptr<platform::SecretService> service) : service_(std::move(service)) {}

  device_key::KeyStoreResult<std::optional<SecretBytes>> read() override;
  device_key::KeyStoreResult<void> store(const SecretBytes& pkcs8) override;
  device_key::KeyStoreResult<bool> remove() override;
  std::optional<std::string> keychain_account() const override { return std::string(kKeychainAccount); }

 private:
  std::shared_ptr<platform::SecretService> service_;
};

// The key store of this platform: the session's Secret Service when there is one, none
// otherwise. The data directory is not used here.
std::shared_ptr<device_key::DeviceKeyStore> platform_store(const std::filesystem::path& data_directory);

}  // namespace tovrel::connect::key_file
