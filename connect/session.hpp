// The process's hold on its hosted account: for now the key that another part of the
// program hands over in memory.
// Thread-safety: GivenKey guards its slot with a mutex, so exactly one reader gets the key.
#pragma once

#include <mutex>
#include <optional>

#include "common/secret.hpp"
#include "connect/device_key.hpp"

namespace tovrel::connect::session {

// A key store filled in memory: the first read takes the key out, later reads find none.
// It keeps nothing, so storing or deleting is unavailable.
class GivenKey final : public device_key::DeviceKeyStore {
 public:
  explicit GivenKey(SecretBytes pkcs8) : key_(std::move(pkcs8)) {}

  device_key::KeyStoreResult<std::optional<SecretBytes>> read() override;
  device_key::KeyStoreResult<void> store(const SecretBytes& pkcs8) override;
  device_key::KeyStoreResult<bool> remove() override;
  std::optional<std::string> keychain_account() const override { return std::nullopt; }

 private:
  std::mutex mutex_;
  std::optional<SecretBytes> key_;
};

}  // namespace tovrel::connect::session
