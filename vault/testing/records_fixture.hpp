// Test fixture helpers for the record modules: real items and agents made through the
// store's own operations.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vault/access/access_once.hpp"
#include "vault/access/access_request_card.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/testing/access_card_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault::testing {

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

inline std::int64_t add_agent(Vault& vault, std::string_view name, bool sees_all = false) {
  auto agent = vault.register_agent(name);
  if (!agent) throw std::runtime_error("register_agent failed: " + agent.error().to_string());
  const auto id = static_cast<std::int64_t>(agent->agent.id);
  if (sees_all) {
    if (auto ok = vault.set_agent_sees_all(id, true); !ok) throw std::runtime_error("set_agent_sees_all failed");
  }
  return id;
}

// A decided run in the decision log, with one linked item use per label; returns its id.
struct DecisionRow {
  std::int64_t at = 0;
  std::int64_t agent_id = 1;
  std::string agent_name = "agent";
  bool asked = false;
  bool allowed = true;
  std::string decided_by = "model";
  std::optional<std::int64_t> wait_ms;
  std::vector<std::string> labels;
  std::string items = "[]";
  std::string declarations = "[]";
  std::string answered_on;
  std::string command = "[]";  // as the decision store writes it: a JSON array of the words
  std::string note;
};

inline std::int64_t add_decision(sql::Connection& conn, const DecisionRow& d) {
  auto s = conn.prepare(
      "INSERT INTO decision_log (at, agent_id, agent_name, project_dir, cwd_rel, items, user_request, "
      "user_request_source, command, purpose, env_names, declarations, rule_flags, known_safe, model_facts, "
      "pattern, grant_asks, asked, decision, decided_by, remembered, policy, note, instruction, request, wait_ms) "
      "VALUES (?1, ?2, ?3, '', '', ?8, '', '', ?10, '', '[]', ?9, '[]', 0, '{}', '', 0, ?4, ?5, ?6, 0, '', ?11, "
      "'', 'run', ?7)");
  if (!s) throw std::runtime_error("cannot prepare the decision insert");
  s->bind(1, d.at).bind(2, d.agent_id).bind(3, d.agent_name).bind(4, d.asked).bind(5, d.allowed ? "allow" : "deny");
  s->bind(6, d.decided_by).bind(7, d.wait_ms).bind(8, d.items).bind(9, d.declarations).bind(10, d.command).bind(11, d.note);
  if (!s->run()) throw std::runtime_error("cannot insert the decision");
  const auto id = conn.last_insert_rowid();
  for (const auto& label : d.labels) {
    auto u = conn.prepare(
        "INSERT INTO item_use (at, item_id, agent_id, agent_name, project_key, project_label, action_kind, "
        "command_summary, hosts, outcome, decided_by, answered_on, decision_log_id) VALUES (?1, 1, ?2, ?3, '', ?4, "
        "'read', '', '[]', 'allowed', 'owner', ?6, ?5)");
    if (!u) throw std::runtime_error("cannot prepare the use insert");
    u->bind(1, d.at).bind(2, d.agent_id).bind(3, d.agent_name).bind(4, label).bind(5, id).bind(6, d.answered_on);
    if (!u->run()) throw std::runtime_error("cannot insert the use");
  }
  return id;
}

// A scoped request card of `agent` for `item`, asked from `project` (also its folder),
// that the vault accepts as a new scoped request.
inline access_request::Card scoped_card(Vault& vault, std::int64_t agent, std::int64_t item,
                                        const std::string& project, std::uint64_t created_at) {
  access_request::Card c = sample_card(created_at);
  c.request_id = "1";
  c.agent = {std::to_string(agent), "claude", std::nullopt, access_request::HostSource::Unknown};
  auto uuid = vault.item_uuid(item);
  if (!uuid || !*uuid) throw std::runtime_error("the item has no uuid");
  c.item = {std::to_string(item), **uuid, "1", "Stripe", access_request::Environment::Production,
            access_request::Delivery::Placeholder, "KEY"};
  c.project = access_request::Project{project, "app"};
  c.cwd = project;
  auto digest = vault.access_policy_digest(static_cast<std::uint64_t>(agent), static_cast<std::uint64_t>(item),
                                           project, project);
  if (!digest) throw std::runtime_error("no policy digest");
  c.policy_digest = *digest;
  return c;
}

// The vault of `Base` (VaultTest or SharedVaultTest) with one agent that sees every item and
// one login, and a project lookup that names a folder's project after the folder itself:
// the broker's git-aware lookup is not what the scoped-request tests are about.
template <class Base>
class ScopedRequestFixture : public Base {
 protected:
  void SetUp() override {
    project_ = std::filesystem::canonical(this->test_vault().home()).string();
    access_once::set_project_lookup(
        [](const std::filesystem::path& folder, const std::optional<std::string>&) { return folder.string(); });
    agent_ = add_agent(this->vault(), "claude", true);
    item_ = add_login(this->vault(), "Stripe", "sk_live_abcdefghijklmnop");
  }
  void TearDown() override { access_once::set_project_lookup(nullptr); }

  std::string project_;
  std::int64_t agent_ = 0;
  std::int64_t item_ = 0;
};

}  // namespace tovrel::vault::testing
