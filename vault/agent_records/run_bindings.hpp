// What a command run asks of an item after resolving its main binding: whether it needs
// a temporary-credential lease, and which extra variables a run needs (or why the item
// cannot run as it is bound). Read-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vault/types.hpp"

namespace tovrel::vault::run_bindings {

inline constexpr std::string_view kAwsKeyIdTakesSecret =
    "AWS_ACCESS_KEY_ID takes the access key id, not the secret access key. The owner can bind the secret to "
    "AWS_SECRET_ACCESS_KEY in Tovrel.";
inline constexpr std::string_view kAwsNoKeyId = "the AWS item has no access key id.";
inline constexpr std::string_view kGoogleTokenTakesKey =
    "CLOUDSDK_AUTH_ACCESS_TOKEN takes an access token, not a service-account key. The owner can bind the key to "
    "GOOGLE_API_KEY in Tovrel.";

struct RunBindingError {
  // Temporary credentials are on; the long-lived key is never given instead.
  struct ShortLivedEnabled {};
  // The item is bound wrongly or lacks a field; one of the reason texts above.
  struct Unusable {
    std::string_view reason;
  };
  struct VaultFailure {
    VaultError error;
  };
  std::variant<ShortLivedEnabled, Unusable, VaultFailure> kind;

  // The sentence the agent receives for the item.
  std::string message(std::uint64_t item_id) const;
};

}  // namespace tovrel::vault::run_bindings
