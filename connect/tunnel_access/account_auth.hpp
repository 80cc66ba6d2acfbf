// `AccountAuth`, the tunnel's authentication over this computer's hosted account: the origin and
// device id of the account state, and every token-bearing step of the tunnel through the
// account's token rule (signed in when the token is near its end, once more after a refused
// token). The handle is used by one thread at a time, so every use takes the auth's lock;
// the registration call uses a copy of the account's client and takes no lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "connect/account_client/account.hpp"
#include "connect/session.hpp"
#include "connect/tunnel_access/registration.hpp"
#include "node/tunnel_link/registration.hpp"
#include "node/tunnel_link/service.hpp"

namespace tovrel::connect::tunnel {

class AccountAuth final : public node::tunnel::TunnelAuth {
 public:
  // No account: the configured origin, and every step refused as signed out.
  explicit AccountAuth(std::optional<account::ConnectAccount> account);

  std::string origin() const override;
  std::expected<void, node::tunnel::Failure> with_token(const Step& step) override;
  bool has_account() const override;
  std::optional<std::string> device_id() const override;
  // The account stays open: the tunnel's stop ends nothing of it.
  void sign_out() override {}
  std::expected<tovrel_relay::api::TunnelNodeView, node::tunnel::Failure> register_node(const SecretText& token,
                                                                                      std::string_view name,
                                                                                      std::string_view pin) override;

 private:
  mutable std::mutex mutex_;
  std::optional<account::ConnectAccount> account_;
  std::optional<client::ConnectClient> client_;
};

// The tunnel's authentication over the app's account session: every step takes the open
// account through `with_account`, and the origin and device id come from the saved state.
class SessionAuth final : public node::tunnel::TunnelAuth {
 public:
  explicit SessionAuth(std::shared_ptr<session::AccountSession> session) : session_(std::move(session)) {}

  std::string origin() const override;
  std::expected<void, node::tunnel::Failure> with_token(const Step& step) override;
  bool has_account() const override;
  std::optional<std::string> device_id() const override;
  // The session owns the account: the tunnel's stop ends nothing of it.
  void sign_out() override {}
  std::expected<tovrel_relay::api::TunnelNodeView, node::tunnel::Failure> register_node(const SecretText& token,
                                                                                      std::string_view name,
                                                                                      std::string_view pin) override;

 private:
  std::shared_ptr<session::AccountSession> session_;
};

// The tunnel's setup with the account session as its authentication.
node::tunnel::ConnectSetup for_session(std::shared_ptr<session::AccountSession> session);

}  // namespace tovrel::connect::tunnel
