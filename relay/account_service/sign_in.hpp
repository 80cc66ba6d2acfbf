// An account device's sign-in: a challenge whose nonce carries its own expiry and MAC (the
// relay keeps no challenge), the signed statement over it traded for an account token of
// 900 seconds, and the check of that token on every account-device request.
// Thread-safety: many request threads at once; the sign-in mutex is never held while the
// directory is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "common/secret.hpp"
#include "relay/account_service/accounts.hpp"
#include "relay/records_api/accounts.hpp"

namespace tovrel_relay::server::account {

// POST "/v1/account/challenge": {nonce, expires_at, origin} for a device key of the account.
RelayResult<tovrel::json::Json> challenge(Accounts& accounts, const api::AccountChallengeRequest& request,
                                          std::uint64_t now);
// POST "/v1/account/token": the `AccountToken` answer as wiped text, since it holds the
// token.
RelayResult<tovrel::SecretText> token(Accounts& accounts, const api::AccountTokenRequest& request, std::uint64_t now);
// The live device an account token was issued to; unauthenticated for anything else, and
// account_required for a team's token.
RelayResult<AccountCaller> authenticate(Accounts& accounts, std::optional<std::string_view> bearer, std::uint64_t now);

}  // namespace tovrel_relay::server::account
