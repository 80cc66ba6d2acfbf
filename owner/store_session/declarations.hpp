// Three per-item settings that tell the broker how agents may use a credential: the
// declaration (what it touches and how carefully), the connector (an API profile and base
// address that agents call through the broker) and the environment binding (the variable
// a run receives, optionally as a placeholder that the run proxy swaps only toward listed
// hosts). Setting them needs an owner proof; reading and clearing need none. Input is
// checked before the proof is looked at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault/agent_items/agent_items.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/providers/suggestion.hpp"

namespace tovrel::owner::owner_store {

// The one connector profile and its fixed catalogue entry.
inline constexpr std::string_view kReportingProfile = "reporting-api-v0";
inline constexpr std::string_view kReportingLabel = "Synthetic reporting API (candidate A)";
// Hosts a placeholder binding names at most.
inline constexpr std::size_t kMaxPlaceholderHosts = 16;

// What the window edits of one item's declaration.
struct DeclarationForm {
  std::string project;
  std::optional<std::string> provider;
  vault::agents::RiskLevel risk = vault::agents::RiskLevel::High;
  vault::agents::Scope scope = vault::agents::Scope::Admin;
  vault::agents::Reversibility reversibility = vault::agents::Reversibility::Irreversible;
  vault::agents::Environment environment = vault::agents::Environment::Production;
  bool declared = false;  // the vault holds a declaration for the item
  // The catalogue's suggestion, kept so that a save can tell what the owner changed.
  std::optional<vault::providers::Suggestion> suggestion;

  // From the stored declaration (with its provider), else from a suggestion that names
  // something, else the blank form at the most cautious values.
  static DeclarationForm for_item(
      const std::optional<std::pair<vault::agents::Declaration, std::optional<std::string>>>& declared,
      const vault::providers::Suggestion& suggestion, std::string_view project);

  friend bool operator==(const DeclarationForm&, const DeclarationForm&) = default;
};

struct ConnectorRow {
  std::int64_t item_id = 0;
  std::string title;
  std::string base_url;
  std::string label;
  std::vector<std::pair<std::string, std::string>> operations;  // (name, description)
  friend bool operator==(const ConnectorRow&, const ConnectorRow&) = default;
};

struct BoundItem {
  std::string title;
  std::int64_t item_id = 0;
  std::string variable;  // the resolved name, the default one included
  friend bool operator==(const BoundItem&, const BoundItem&) = default;
};

// The operations of the reporting profile, in catalogue order.
std::vector<std::pair<std::string, std::string>> reporting_operations();

// The environment a correction's answer leads to: with `raised`, the one it was raised
// from ("raised_from" in its facts); else what an environment correction proposes.
std::optional<vault::agents::Environment> suggestion_environment(const vault::agent_items::Correction& correction,
                                                                 bool raised);

}  // namespace tovrel::owner::owner_store
