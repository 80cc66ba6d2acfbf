// The connector sheet: the HTTP destination to which the broker adds the selected token
// credential's value for permitted agents. Saving goes through the owner check; removing
// needs none. GUI thread only.
#pragma once

#include "desktop/ui/app_host.hpp"

namespace tovrel::desktop::ui::items {

void connector_sheet(AppHost& app);

}  // namespace tovrel::desktop::ui::items
