// The app's side of the hosted account screen: the one account session of the process,
// over this Mac's key store and data folder, and its reset when the vault locks or the app
// stops.
#include "app/desktop/app.hpp"
#include "connect/key_file.hpp"

namespace tovrel::desktop {

void DesktopApp::start_account_screen(const std::filesystem::path& data_dir) {
  auto session = std::make_shared<connect::session::AccountSession>();
  session->configure(connect::key_file::platform_store(data_dir), data_dir);
  account = std::make_unique<ui::connect::Screen>(std::move(session));
}

void DesktopApp::reset_account_screen() {
  if (!account) return;
  account->live.session->close();
  account->live.opening.reset();
  account->live.reset();
  account->live.epoch_seen.reset();
  account->sheet.reset();
  account->proof.reset();
}

}  // namespace tovrel::desktop
