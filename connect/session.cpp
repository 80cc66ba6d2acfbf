#include "connect/session.hpp"

namespace tovrel::connect::session {

using device_key::KeyStoreError;
using device_key::KeyStoreErrorKind;

device_key::KeyStoreResult<std::optional<SecretBytes>> GivenKey::read() {
  std::lock_guard lock(mutex_);
  std::optional<SecretBytes> out = std::move(key_);
  key_.reset();
  return out;
}

device_key::KeyStoreResult<void> GivenKey::store(const SecretBytes&) {
  return std::unexpected(KeyStoreError{KeyStoreErrorKind::Unavailable, {}});
}

device_key::KeyStoreResult<bool> GivenKey::remove() {
  return std::unexpected(KeyStoreError{KeyStoreErrorKind::Unavailable, {}});
}

}  // namespace tovrel::connect::session
