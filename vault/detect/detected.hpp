// What secret detection hands to the store for one credential it recognised. Values only;
// thread-safe. The provider entries the store consults come with it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/agent_records/declaration.hpp"
#include "vault/declarations/policy.hpp"
#include "vault/providers/catalog.hpp"
#include "vault/agent_records/short_lived_settings.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::detect {

// One credential found in pasted text, ready to become an item. Move-only: it holds the
// secret values.
struct Detected {
  // Every member takes its initializer below. Written out, so that a record made in place
  // (one per line of a pasted file) is not zeroed first, as `= default` would have it.
  Detected() {}  // NOLINT(modernize-use-equals-default)

  std::optional<std::size_t> line;  // the dotenv line (from 1) it came from, if any
  std::string title;                // 1 to 128 bytes
  std::vector<std::string> hosts;   // where a placeholder may be swapped: "host" or "host:port"
  std::vector<Field> fields;        // the first is shown first
  std::optional<std::string> provider;        // a catalogue provider id
  std::optional<std::string> variable;        // always a name that checked_env_name accepts
  std::optional<std::string> variable_field;  // absent: the vault picks the field it binds
  // Whether each suggested value below is a default or came from a catalogue signal.
  policy::DeclarationSources sources{policy::DeclarationSource::Default, policy::DeclarationSource::Default,
                                     policy::DeclarationSource::Default, policy::DeclarationSource::Default};
  // Where nothing is known, the most sensitive values.
  agents::RiskLevel risk = agents::RiskLevel::High;
  agents::Scope scope = agents::Scope::Admin;
  agents::Reversibility reversibility = agents::Reversibility::Irreversible;
  agents::Environment environment = agents::Environment::Production;
  CredentialKind kind = CredentialKind::Custom;
  std::optional<short_lived::ShortLivedKind> short_lived;

  // The first field whose name equals `name` byte for byte.
  const Field* field(std::string_view name) const;
};

}  // namespace tovrel::vault::detect
