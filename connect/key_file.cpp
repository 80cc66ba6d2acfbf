/*
 * Keeps the account device key as one entry of the session's Secret Service, translating the
 * service's status codes into key store results.
 */
#include "connect/key_file.hpp"

namespace tovrel::connect::key_file {
namespace {

using device_key::KeyStoreError;
using device_key::KeyStoreErrorKind;

// An unavailable service gets its own kind and no message; other failures carry the status and
// detail. Callers handle "not found" before they come here.
KeyStoreError store_error(const platform::StoreReply& reply) {
  if (reply.status == platform::kStatusNotAvailable) return {KeyStoreErrorKind::Unavailable, {}};
  return {KeyStoreErrorKind::Other, "The Secret Service failed with status " + std::to_string(reply.status) + ": " +
                                        reply.detail};
}

}  // namespace

device_key::KeyStoreResult<std::optional<SecretBytes>> SecretServiceKeyStore::read() {
  platform::StoreReply reply = service_->read(platform::kKeychainService, kKeychainAccount);
  // A missing key is a successful, empty result, so this test must come before the general failure
  // test.
  if (reply.status == platform::kStatusNotFound) return std::optional<SecretBytes>();
  if (reply.status != platform::kStatusOk || !reply.data) return std::unexpected(store_error(reply));
  return std::optional<SecretBytes>(std::move(*reply.data));
}

device_key::KeyStoreResult<void> SecretServiceKeyStore::store(const SecretBytes& pkcs8) {
  // Checked before the service is called: 0 and 4097 bytes are refused, 4096 is accepted.
  if (pkcs8.size() == 0 || pkcs8.size() > kMaxKeyBytes)
    return std::unexpected(KeyStoreError{KeyStoreErrorKind::Other, "a keychain secret must have 1 to 4096 bytes"});
  platform::StoreReply reply = service_->write(platform::kKeychainService, kKeychainAccount, pkcs8);
  if (reply.status != platform::kStatusOk) return std::unexpected(store_error(reply));
  return {};
}

// True means an entry was removed, false that there was none, so removing twice is no error.
device_key::KeyStoreResult<bool> SecretServiceKeyStore::remove() {
  platform::StoreReply reply = service_->remove(platform::kKeychainService, kKeychainAccount);
  if (reply.status == platform::kStatusOk) return true;
  if (reply.status == platform::kStatusNotFound) return false;
  return std::unexpected(store_error(reply));
}

// Returns null when the service reports no access group; callers must test for that.
std::shared_ptr<device_key::DeviceKeyStore> platform_store(const std::filesystem::path&) {
  std::shared_ptr<platform::SecretService> service = platform::make_session_secret_service();
  if (!service->access_group()) return nullptr;
  return std::make_shared<SecretServiceKeyStore>(std::move(service));
}

}  // namespace tovrel::connect::key_file
