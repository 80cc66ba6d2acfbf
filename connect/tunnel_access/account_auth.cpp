/*
 * Gives the tunnel its token from one of two sources. AccountAuth holds an account of its own
 * behind a mutex; SessionAuth holds none and asks a shared session on each call. Both pass the
 * tunnel's step to run_step, which turns the account's error kinds into the tunnel's Failure.
 * register_node stays outside that path and expects the token as an argument, so a step can call
 * it with the one it was given. for_session wraps a session as a ConnectSetup.
 */
#include "connect/tunnel_access/account_auth.hpp"

#include <variant>

namespace tovrel::connect::tunnel {

using node::tunnel::Failure;

AccountAuth::AccountAuth(std::optional<account::ConnectAccount> account) : account_(std::move(account)) {
  // Kept apart from account_ so that register_node can use it without the lock.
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
  if (!account_ || account_->state().device_id.empty()) return std::nullopt;
  return account_->state().device_id;
}

namespace {

// Runs the tunnel's step under the account's token rule: a refused token goes back to the
// account, which signs in and runs the step once more; any other failure of the step is
// kept as it is.
std::expected<void, Failure> run_step(account::ConnectAccount& account, const node::tunnel::TunnelAuth::Step& step) {
  std::optional<Failure> kept;
  // The callback can only fail with a ConnectErrorKind; kept brings the step's full Failure out,
  // and std::monostate stands for a success without a value.
  auto ran = account.with_token<std::monostate>([&](const SecretText& token) -> ConnectResult<std::monostate> {
    auto result = step(token);
    if (result) return std::monostate{};
    if (result.error().kind == Failure::Kind::SignInRefused) return std::unexpected(ConnectErrorKind::SignInRefused);
    kept = std::move(result.error());
    return std::unexpected(ConnectErrorKind::LocalFailure);
  });
  if (ran) return {};
  if (kept) return std::unexpected(std::move(*kept));
  return std::unexpected(from_connect(ran.error()));
}

}  // namespace

std::expected<void, Failure> AccountAuth::with_token(const Step& step) {
  // Held for the whole step and its repeat, so origin, has_account and device_id wait meanwhile.
  std::lock_guard lock(mutex_);
  if (!account_) return std::unexpected(from_connect(ConnectErrorKind::SignedOut));
  return run_step(*account_, step);
}

std::expected<tovrel_relay::api::TunnelNodeView, Failure> AccountAuth::register_node(const SecretText& token,
                                                                                     std::string_view name,
                                                                                     std::string_view pin) {
  if (!client_) return std::unexpected(from_connect(ConnectErrorKind::SignedOut));
  return tunnel::register_node(*client_, token, name, pin);
}

std::string SessionAuth::origin() const {
  // One read of the state serves both the test and the value, so they cannot disagree.
  auto state = session_->account_state();
  return state ? state->origin : client::configured_origin();
}

bool SessionAuth::has_account() const { return session_->account_state().has_value(); }

std::optional<std::string> SessionAuth::device_id() const {
  auto state = session_->account_state();
  if (!state) return std::nullopt;
  return state->device_id;
}

std::expected<void, Failure> SessionAuth::with_token(const Step& step) {
  std::optional<Failure> failed;
  // run_step has already dealt with a refused token, so the callback reports only LocalFailure and
  // the real Failure leaves through failed.
  auto ran = session_->with_account<std::monostate>([&](account::ConnectAccount& account) -> ConnectResult<std::monostate> {
    if (auto done = run_step(account, step); !done) {
      failed = std::move(done.error());
      return std::unexpected(ConnectErrorKind::LocalFailure);
    }
    return std::monostate{};
  });
  if (ran) return {};
  if (failed) return std::unexpected(std::move(*failed));
  // failed is empty, so the error came from the session and not from the step.
  return std::unexpected(from_connect(ran.error()));
}

std::expected<tovrel_relay::api::TunnelNodeView, Failure> SessionAuth::register_node(const SecretText& token,
                                                                                    std::string_view name,
                                                                                    std::string_view pin) {
  auto state = session_->account_state();
  if (!state) return std::unexpected(from_connect(ConnectErrorKind::SignedOut));
  auto url = sync::relay_http::RelayUrl::parse(state->origin);
  // An origin that does not parse as a URL is reported like a missing account.
  if (!url) return std::unexpected(from_connect(ConnectErrorKind::SignedOut));
  // The client is built for this call from the state just read, so it follows a change of origin.
  return tunnel::register_node(client::ConnectClient(std::move(*url)), token, name, pin);
}

node::tunnel::ConnectSetup for_session(std::shared_ptr<session::AccountSession> session) {
  return node::tunnel::ConnectSetup::make(std::make_shared<SessionAuth>(std::move(session)));
}

}  // namespace tovrel::connect::tunnel
