// What the agents screens need of the app beyond the owner checks.
#include "app/desktop/app.hpp"

namespace tovrel::desktop {

bool DesktopApp::copy_concealed(SecretText value, std::uint64_t seconds) {
  const auto epoch = owner.session.epoch();
  if (!epoch) return false;
  return flows.clipboard.copy_for(std::move(value), seconds, *epoch, deps_.clocks->mono()).has_value();
}

ui::agent_setup::SetupPlaces DesktopApp::setup_places() const {
  ui::agent_setup::SetupPlaces places;
  places.program = deps_.program_path;
  return places;
}

}  // namespace tovrel::desktop
