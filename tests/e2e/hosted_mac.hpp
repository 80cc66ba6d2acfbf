// A Mac of a hosted service's user in an end-to-end test: its HOME with the app's data
// folder and a key store of its own, as the account client finds them.
#pragma once

#include <filesystem>
#include <memory>

#include "connect/device_key.hpp"
#include "connect/key_file.hpp"
#include "tests/support/fake_secret_service.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::connect {

struct HostedMac {
  testing::TempDir home;
  testing::FakeSecretService keychain;
  std::shared_ptr<device_key::DeviceKeyStore> store = std::make_shared<key_file::SecretServiceKeyStore>(
      std::shared_ptr<platform::SecretService>(&keychain, [](auto*) {}));
  std::filesystem::path account_file() const {
    return home.path() / ".local/share/tovrel/connect/account.json";
  }
};

}  // namespace tovrel::connect
