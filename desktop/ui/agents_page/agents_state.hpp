// What the agents pages remember between frames: which agent's page is open, the note
// editor, the open "Disconnected" lists and the last facts read of the shown local agent.
// The window holds one; GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "desktop/ui/agents_page/agents_page.hpp"
#include "desktop/ui/bouncer_pages/bouncer.hpp"

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::agents_page {

struct State {
  bool editing_note = false;
  std::int64_t note_agent = 0;
  std::optional<bouncer::AgentRef> selected;  // the agent whose page is open
  std::set<bouncer::DeviceScope> open_disconnected;
};

}  // namespace tovrel::desktop::ui::agents_page

namespace tovrel::desktop::ui::agents {

// A credential choice in progress.
struct Choosing {
  std::string query;
  std::int64_t agent = 0;
  std::set<std::uint64_t> before;  // what the agent could see when the choice began
  std::set<std::uint64_t> chosen;
};

// The last facts read of the shown local agent, with what they were read for.
struct FactsCache {
  std::int64_t agent = 0;
  std::uint64_t stamp = 0;
  std::optional<agents_page::LocalFacts> facts;
  std::uint64_t reads = 0;
  bool valid = false;
};

// The agents place's memory.
struct Pages {
  agents_page::State page;
  bool local_open = false;  // a local agent's page was asked for by id
  std::int64_t local_id = 0;
  std::optional<std::pair<std::int64_t, std::optional<std::string>>> note_buffer;  // agent id, typed text
  FactsCache facts_cache;
  std::optional<Choosing> choosing;
};

// Opens an agent's page (none shows the list); a local agent's page is also kept by its id.
void open_page(AppHost& app, const std::optional<bouncer::AgentRef>& agent);
// Back to the list.
void close_page(AppHost& app);
// Everything back to empty, as when the vault locks.
void reset(AppHost& app);

}  // namespace tovrel::desktop::ui::agents
