// The system's store of small secret items, found by service and account: the Keychain's
// place on Linux, the session's Secret Service (libsecret). tovrel-helper keeps its Keychain
// items and owner policy records in it, the app its account device key. Statuses follow the
// Keychain's numbers so that every user names the same faults.
// Thread-safety: the session's store may be called from any thread; each call holds its
// mutex for the one request to the service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"

namespace tovrel::platform {

// The Keychain statuses the helper tells apart.
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusNotFound = -25300;
inline constexpr int kStatusNotAvailable = -25291;

// The service under which the Keychain items live: the vault unlock key and the account
// device key, each under its own account name.
inline constexpr std::string_view kKeychainService = "com.ostrun.tovrel.vault-unlock";

struct StoreReply {
  int status = kStatusOk;
  std::string detail;          // the store's own sentence for an unexpected status
  std::optional<SecretBytes> data;
};

class SecretService {
 public:
  virtual ~SecretService() = default;
  // The access group the items live under, or nothing when there is no store.
  virtual std::optional<std::string> access_group() = 0;
  // Whether an item exists, without reading its data.
  virtual StoreReply find(std::string_view service, std::string_view account) = 0;
  virtual StoreReply read(std::string_view service, std::string_view account) = 0;
  // Replaces or adds the item.
  virtual StoreReply write(std::string_view service, std::string_view account, const SecretBytes& data) = 0;
  // kStatusOk when an item was removed, kStatusNotFound when there was none.
  virtual StoreReply remove(std::string_view service, std::string_view account) = 0;
};

// The session's Secret Service; without one, no access group and every call unavailable.
std::unique_ptr<SecretService> make_session_secret_service();

}  // namespace tovrel::platform
