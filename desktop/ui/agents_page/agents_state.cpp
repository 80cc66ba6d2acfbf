/*
 * Opens, closes and clears the agents pages by writing the one `Pages` object in the app's UI
 * state, which the pages read back between frames.
 */
#include "desktop/ui/agents_page/agents_state.hpp"

#include "desktop/ui/app_host.hpp"

namespace tovrel::desktop::ui::agents {

void open_page(AppHost& app, const std::optional<bouncer::AgentRef>& agent) {
  Pages& p = app.ui_state().agents;
  p.page.selected = agent;
  p.local_open = agent && agent->kind == bouncer::AgentRef::Kind::Local;
  p.local_id = p.local_open ? agent->local_id : 0;
}

void reset(AppHost& app) {
  app.ui_state().agents = Pages{};
  app.onboarding().forget_sheet();
}

// `local_id` keeps its old value, so it counts only while `local_open` is true.
void close_page(AppHost& app) {
  Pages& p = app.ui_state().agents;
  p.page.selected.reset();
  p.page.editing_note = false;
  p.local_open = false;
}

}  // namespace tovrel::desktop::ui::agents
