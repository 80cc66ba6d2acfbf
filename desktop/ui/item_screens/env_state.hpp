// How firmly a credential's environment is known: no declaration, a declaration whose
// environment was only guessed (from usage or a default), or one the owner or a signal set
// (production apart). Worked out afresh on every call from the owner session.
//
// Thread-safety: GUI thread only (reads through the session's vault lock).
#pragma once

#include <cstdint>

#include "owner/store_session/owner_session.hpp"
#include "vault/agent_records/declaration.hpp"

namespace tovrel::desktop::ui::items {

struct EnvState {
  enum class State : std::uint8_t { Undeclared, Guessed, Declared, DeclaredProduction };
  State state = State::Undeclared;
  vault::agents::Environment environment = vault::agents::Environment::Production;  // meaningless when Undeclared

  // The state of the item's environment; never fails (a failed read counts as below).
  static EnvState of(owner::owner_store::OwnerSession& session, std::uint64_t item);

  bool production() const { return state == State::DeclaredProduction; }
  bool guessed() const { return state == State::Guessed; }
  friend bool operator==(const EnvState&, const EnvState&) = default;
};

}  // namespace tovrel::desktop::ui::items
