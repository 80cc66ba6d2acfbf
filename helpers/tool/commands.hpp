// The command table of tovrel-helper: ping, the owner check, the Keychain items, the
// clipboard, the file sync status, the owner session and the three owner policy records.
// Touch ID does not exist on Linux, so the owner check and the unlock key answer
// "not_available" and owner checks take the passphrase. Not thread-safe: one table, the
// helper's main thread.
#pragma once

#include <memory>

#include "helpers/helper_shared/protocol.hpp"
#include "helpers/tool/clipboard.hpp"
#include "helpers/tool/owner_session.hpp"
#include "platform/secret_service.hpp"

namespace tovrel::helpers {

using platform::SecretService;
using platform::StoreReply;
using platform::kStatusNotAvailable;
using platform::kStatusNotFound;
using platform::kStatusOk;

inline constexpr std::size_t kMaxSecretBytes = 4096;
inline constexpr std::size_t kMaxPathBytes = 1024;
inline constexpr std::size_t kMaxClipboardBytes = 65'536;
inline constexpr std::size_t kMaxTrustListBytes = 32'768;
inline constexpr std::size_t kMaxTrustProfiles = 32;

class HelperCommands {
 public:
  HelperCommands(SecretService& store, OwnerSessionWatch& session, Clipboard& clipboard)
      : store_(store), session_(session), clipboard_(clipboard) {}

  // The command's result members, or its refusal. "owner_lifecycle" is not handled here.
  HelperResult<Json> handle(const Request& request);

 private:
  HelperResult<Json> ping();
  HelperResult<Json> authenticate(const Request& request);
  HelperResult<Json> keychain_store(const Request& request);
  HelperResult<Json> keychain_read(const Request& request);
  HelperResult<Json> keychain_delete(const Request& request);
  HelperResult<Json> keychain_exists(const Request& request);
  HelperResult<Json> clipboard_write(const Request& request);
  HelperResult<Json> clipboard_clear(const Request& request);
  HelperResult<Json> ubiquity_status(const Request& request);
  HelperResult<Json> policy_read(int which);
  HelperResult<Json> policy_write(int which, const Request& request);
  HelperResult<Json> trust_read();
  HelperResult<Json> trust_write(const Request& request);
  HelperResult<std::string> require_access_group();

  SecretService& store_;
  OwnerSessionWatch& session_;
  Clipboard& clipboard_;
};

// The error of a Keychain status for an operation, worded as the Keychain would.
HelperError keychain_error(const StoreReply& reply, std::string_view operation);

}  // namespace tovrel::helpers
