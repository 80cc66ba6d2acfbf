// The key store behind tovrel-helper's Keychain commands and owner policy records: one
// abstract store of small secret items found by service and account, the Secret Service
// (libsecret) on Linux, and a fake for tests. Statuses follow the Keychain's numbers so that
// the answers name the same faults. Not thread-safe: one store, one thread (the helper's
// main thread).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"

namespace tovrel::helpers {

// The Keychain statuses the helper tells apart.
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusNotFound = -25300;
inline constexpr int kStatusNotAvailable = -25291;

struct StoreReply {
  int status = kStatusOk;
  std::string detail;          // the store's own sentence for an unexpected status
  std::optional<SecretBytes> data;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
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
std::unique_ptr<SecretStore> make_secret_service_store();

}  // namespace tovrel::helpers
