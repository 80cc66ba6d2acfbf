/*
 * Lends the account's token to the relay client's dials, translating dial outcomes into the
 * failures the wrapped authentication acts on and back again.
 */
#include "connect/tunnel_access/dial_access.hpp"

#include "connect/tunnel_access/account_auth.hpp"

namespace tovrel::connect::tunnel {

using node::tunnel::Failure;
using sync::relay_http::DialOutcome;

DialOutcome AccountDials::with_token(const Step& step) {
  if (!auth_->has_account()) return DialOutcome::Failed;
  // Keeps the outcome of the latest run, since a refused token can make the step run twice. It
  // starts as Failed, so an error before the first run is not reported as a refused token.
  DialOutcome last = DialOutcome::Failed;
  auto ran = auth_->with_token([&](const SecretText& token) -> std::expected<void, Failure> {
    last = step(token);
    if (last == DialOutcome::TokenRefused) return std::unexpected(Failure{Failure::Kind::SignInRefused, {}, 0});
    if (last == DialOutcome::Failed) return std::unexpected(Failure::offline("the dial was not made"));
    return {};
  });
  if (ran) return DialOutcome::Dialled;
  return last == DialOutcome::TokenRefused ? DialOutcome::TokenRefused : DialOutcome::Failed;
}

void install_account_dials(std::shared_ptr<session::AccountSession> session) {
  sync::relay_http::install_dial_access(std::make_shared<AccountDials>(std::make_shared<SessionAuth>(std::move(session))));
}

}  // namespace tovrel::connect::tunnel
