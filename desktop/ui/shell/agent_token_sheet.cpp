#include "desktop/ui/shell/agent_token_sheet.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "desktop/ui/agents_page/fresh_token.hpp"
#include "desktop/ui/app_host.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/sidebar/sidebar.hpp"

namespace tovrel::desktop::ui::shell {
namespace {

using agent_onboarding::ConnectHost;
using namespace std::chrono_literals;

constexpr float kSheetWidth = 480;

// A name that says which host it is for picks the one-click host ("codex" first); any other
// name, and a token that replaced an older one, keep the host the owner had.
void guess_setup_host(const owner_check::FreshToken& fresh, std::uint8_t& setup_host) {
  if (fresh.replaced) return;
  std::string name(text::trim_white_space(fresh.agent_name));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');  // ASCII letters only
  }
  if (name.find("codex") != std::string::npos) setup_host = agent_setup::kCodex;
  else if (name.find("claude") != std::string::npos) setup_host = agent_setup::kClaudeCode;
}

// A new token starts over: a run for the old one stops, "Advanced setup" closes.
void prepare(AppHost& app, const owner_check::FreshToken& fresh) {
  auto& memory = app.onboarding();
  const auto digest = crypto::sha256(crypto::view(fresh.token.view()));
  if (memory.token_digest && *memory.token_digest == digest) return;
  app.setup_state().reset();
  app.setup_state().result.reset();
  memory.advanced_open = false;
  memory.token_digest = digest;
  guess_setup_host(fresh, memory.setup_host);
}

void start_setup(AppHost& app, const owner_check::FreshToken& fresh) {
  auto& memory = app.onboarding();
  auto places = app.setup_places();
  places.agent_id = fresh.agent_id != 0 ? std::optional<std::uint64_t>(fresh.agent_id) : memory.connect_target;
  app.setup_state().start(memory.setup_host == agent_setup::kCodex, fresh.token.view(), app.any_thread_waker(),
                          std::move(places));
}

void close(AppHost& app, bool connected) {
  auto& memory = app.onboarding();
  app.fresh_token().reset();  // wipes the token
  app.setup_state().reset();
  app.setup_state().result.reset();
  memory.token_digest.reset();
  memory.advanced_open = false;
  memory.chosen_host.reset();
  sidebar::navigate(app, Agents{});
  app.set_ok(connected ? kAgentConnected : kTokenHidden);
}

}  // namespace

void agent_token_sheet(AppHost& app) {
  auto& fresh = app.fresh_token();
  if (!fresh) return;
  auto& memory = app.onboarding();
  auto& setup = app.setup_state();
  prepare(app, *fresh);

  // A host that connect handed over counts only while its agent's page is still the one open;
  // it is taken either way.
  const auto pending = std::exchange(memory.pending_host, std::nullopt);
  const auto& pages = app.ui_state().agents;
  const bool pending_used = pending && pages.local_open && memory.connect_target &&
                            static_cast<std::uint64_t>(pages.local_id) == *memory.connect_target;
  if (pending_used) memory.chosen_host = *pending;
  const ConnectHost host = memory.chosen_host ? *memory.chosen_host : agent_onboarding::guess(fresh->agent_name);
  if (pending_used && *pending != ConnectHost::Other) {
    // T3 Code runs Claude Code with its settings.
    memory.setup_host = *pending == ConnectHost::Codex ? agent_setup::kCodex : agent_setup::kClaudeCode;
    start_setup(app, *fresh);
  }

  if (setup.in_progress() && !setup.poll()) app.repaint_after(100ms);

  const SecretText token = fresh->token.clone();  // the frame's copy, wiped at the end of it
  const agents::FreshTokenView view{fresh->agent_name, token,        fresh->replaced,
                                    host,              setup.in_progress(), setup.result};
  agents::FreshTokenAction action = agents::FreshTokenAction::None;
  const bool escaped = kit::sheet("fresh-token", kSheetWidth, [&] { action = agents::draw_fresh_token(app, view); });

  const bool done = setup.result && setup.result->outcome.has_value();
  const bool other = host == ConnectHost::Other;
  // A host that is not installed here leaves the sheet no button but "Connect": Escape leaves
  // it as a close does, and says the token is hidden. The token of Other shows once, so only
  // its Done closes that sheet.
  if (escaped && !other && !done && !setup.in_progress()) action = agents::FreshTokenAction::Done;
  if (action == agents::FreshTokenAction::Retry && !other && !done) start_setup(app, *fresh);
  if (action == agents::FreshTokenAction::Done) close(app, done || other);
}

void forget_agent_token(AppHost& app) {
  app.fresh_token().reset();
  app.setup_state().reset();  // a run in progress holds the token too
  app.setup_state().result.reset();
  app.onboarding().forget_sheet();
}

}  // namespace tovrel::desktop::ui::shell
