// The relay client's dials through the account service's tunnel, with the tokens of this
// Mac's account: a node relay that none of its own addresses answers is reached through
// the service that carries the node (sync/relay_http/tunnel.hpp). The app installs one over
// its account session when it starts.
//
// Thread-safety: as the authentication it wraps; its calls may come from any thread.
#pragma once

#include <memory>
#include <string>

#include "connect/session.hpp"
#include "node/tunnel_link/registration.hpp"
#include "sync/relay_http/tunnel.hpp"

namespace tovrel::connect::tunnel {

class AccountDials final : public sync::relay_http::DialAccess {
 public:
  explicit AccountDials(std::shared_ptr<node::tunnel::TunnelAuth> auth) : auth_(std::move(auth)) {}

  std::string origin() const override { return auth_->origin(); }
  // A refused token makes the account sign in again and dial once more.
  sync::relay_http::DialOutcome with_token(const Step& step) override;

 private:
  std::shared_ptr<node::tunnel::TunnelAuth> auth_;
};

// Installs the dials over the app's account session.
void install_account_dials(std::shared_ptr<session::AccountSession> session);

}  // namespace tovrel::connect::tunnel
