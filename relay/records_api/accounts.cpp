/*
 * Turns a platform word into its enum value and has the codec macros provide the reading and
 * writing of the account records.
 */
#include "relay/records_api/accounts.hpp"

#include <algorithm>

#include "relay/records_api/codec.hpp"

namespace tovrel_relay::api {

std::optional<Platform> parse_platform(std::string_view text) {
  const auto it = std::find(kPlatformWords.begin(), kPlatformWords.end(), text);
  if (it == kPlatformWords.end()) return std::nullopt;
  // The position is the enum value, so `kPlatformWords` must keep the order of `Platform`: "linux"
  // is at 2, which is `linux_machine`.
  return static_cast<Platform>(it - kPlatformWords.begin());
}

TOVREL_RELAY_BODY(AccountCreate)
TOVREL_RELAY_COMPACT(AccountCreate)
TOVREL_RELAY_ANSWER_WRITER(AccountCreated)
TOVREL_RELAY_BODY(AccountChallengeRequest)
TOVREL_RELAY_BODY(AccountTokenRequest)
TOVREL_RELAY_SECRET_ANSWER_WRITER(AccountToken)
TOVREL_RELAY_ANSWER_WRITER(AccountView)
TOVREL_RELAY_ANSWER_WRITER(AccountDevice)
TOVREL_RELAY_ANSWER_WRITER(AccountDeleted)

}  // namespace tovrel_relay::api
