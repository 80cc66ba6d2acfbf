// The app's side of the hosted account screen: the one account session of the process,
// over this computer's key store and data folder, and its reset when the vault locks or the app
// stops; the relay client's dials through the account service use the same session.
#include "app/desktop_app/app.hpp"
#include "connect/key_file.hpp"
#include "connect/tunnel_access/dial_access.hpp"

namespace tovrel::desktop {

void DesktopApp::start_account_screen(const std::filesystem::path& data_dir) {
  auto session = std::make_shared<connect::session::AccountSession>();
  session->configure(connect::key_file::platform_store(data_dir), data_dir);
  // Relay calls to a paired node that is away from its own addresses dial it through the
  // account service's tunnel with this account's tokens.
  connect::tunnel::install_account_dials(session);
  account = std::make_unique<ui::connect::Screen>(std::move(session));
  start_sharing_screen();
}

void DesktopApp::reset_account_screen() {
  if (!account) return;
  account->live.session->close();
  account->live.opening.reset();
  account->live.relay_join.reset();
  account->live.reset();
  account->live.epoch_seen.reset();
  account->sheet.reset();
  account->proof.reset();
  reset_sharing_screen();
}

}  // namespace tovrel::desktop
