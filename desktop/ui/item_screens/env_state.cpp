/*
 * Sorts a credential's environment into one of four states by reading its declaration, then the
 * record of where that environment came from.
 */
#include "desktop/ui/item_screens/env_state.hpp"

#include "vault/declarations/policy.hpp"

namespace tovrel::desktop::ui::items {

EnvState EnvState::of(owner::owner_store::OwnerSession& session, std::uint64_t item) {
  const auto id = static_cast<std::int64_t>(item);
  auto declaration = session.declaration(id);
  // A failed read and an absent declaration both end here, as the default Undeclared value.
  if (!declaration || !*declaration) return {};
  EnvState out;
  out.environment = (*declaration)->environment;
  using vault::policy::DeclarationSource;
  auto sources = session.with_vault([&](vault::Vault& v) { return v.declaration_sources(id); });
  if (sources && *sources) {
    const auto source = (*sources)->environment;
    // The guessed environment is still returned, so a guessed Production gives Guessed and
    // production() stays false.
    if (source == DeclarationSource::Usage || source == DeclarationSource::Default) {
      out.state = State::Guessed;
      return out;
    }
  }
  // Set by the owner or a signal, or sources that cannot be read: taken as declared.
  out.state = out.environment == vault::agents::Environment::Production ? State::DeclaredProduction : State::Declared;
  return out;
}

}  // namespace tovrel::desktop::ui::items
