// Test fixture helpers for the record modules: real items and agents made through the
// store's own operations.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vault/test_vault.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault::testing {

// Adds an item with the fixed username "me" and the given password, and returns its id from the
// vault. Failure throws, since GoogleTest's ASSERT macros work only in functions that return void.
inline std::int64_t add_login(Vault& vault, std::string title, std::string_view secret) {
  ItemDraft draft;
  draft.title = std::move(title);
  draft.kind = CredentialKind::Login;
  draft.fields.push_back(Field{"username", SecretValue("me"), false});
  draft.fields.push_back(Field{"password", SecretValue(secret), true});
  auto added = vault.add(std::move(draft));
  if (!added) throw std::runtime_error("add failed: " + added.error().to_string());
  return added->id;
}

// Registers an agent and returns its id. The sees-all setting is touched only when sees_all is
// true; otherwise the agent keeps what register_agent gave it. Either step throws on failure.
inline std::int64_t add_agent(Vault& vault, std::string_view name, bool sees_all = false) {
  auto agent = vault.register_agent(name);
  if (!agent) throw std::runtime_error("register_agent failed: " + agent.error().to_string());
  const auto id = static_cast<std::int64_t>(agent->agent.id);
  if (sees_all) {
    if (auto ok = vault.set_agent_sees_all(id, true); !ok) throw std::runtime_error("set_agent_sees_all failed");
  }
  return id;
}

}  // namespace tovrel::vault::testing
