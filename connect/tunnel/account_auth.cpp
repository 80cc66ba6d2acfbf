/*
 * Lends the tunnel an optional account's token and client. The mutex guards the account, and
 * with_token holds it while the step runs, a repeat included, so other calls that lock wait until
 * then. register_node takes no lock and works on client_, so a step can call it with the token it
 * was just given.
 */
#include "connect/tunnel/account_auth.hpp"

#include <variant>

namespace tovrel::connect::tunnel {

using node::tunnel::Failure;

AccountAuth::AccountAuth(std::optional<account::ConnectAccount> account) : account_(std::move(account)) {
  // Taken once here, so register_node need not touch account_.
  if (account_) client_ = account_->client();
}

std::string AccountAuth::origin() const {
  std::lock_guard lock(mutex_);
  return account_ ? account_->state().origin : client::configured_origin();
}

bool AccountAuth::has_account() const {
  std::lock_guard lock(mutex_);
  return account_.has_value();
}

std::optional<std::string> AccountAuth::device_id() const {
  std::lock_guard lock(mutex_);
  // An empty id in the account's state is reported as none.
  if (!account_ || account_->state().device_id.empty()) return std::nullopt;
  return account_->state().device_id;
}

std::expected<void, Failure> AccountAuth::with_token(const Step& step) {
  std::lock_guard lock(mutex_);
  if (!account_) return std::unexpected(from_connect(ConnectErrorKind::SignedOut));
  // A refused token goes back to the account, which signs in and runs the step once more;
  // any other failure of the step is kept as it is.
  std::optional<Failure> kept;
  // The account's result carries only a ConnectErrorKind, so the full Failure travels past it in
  // kept.
  auto ran = account_->with_token<std::monostate>([&](const SecretText& token) -> ConnectResult<std::monostate> {
    auto result = step(token);
    if (result) return std::monostate{};
    if (result.error().kind == Failure::Kind::SignInRefused) return std::unexpected(ConnectErrorKind::SignInRefused);
    kept = std::move(result.error());
    return std::unexpected(ConnectErrorKind::LocalFailure);
  });
  if (ran) return {};
  // The step's own failure goes first; ran.error() would only say LocalFailure here.
  if (kept) return std::unexpected(std::move(*kept));
  return std::unexpected(from_connect(ran.error()));
}

std::expected<tovrel_relay::api::TunnelNodeView, Failure> AccountAuth::register_node(const SecretText& token,
                                                                                     std::string_view name,
                                                                                     std::string_view pin) {
  if (!client_) return std::unexpected(from_connect(ConnectErrorKind::SignedOut));
  return tunnel::register_node(*client_, token, name, pin);
}

}  // namespace tovrel::connect::tunnel
