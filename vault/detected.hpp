// What secret detection hands to the store for one credential it recognised. Values only;
// thread-safe. The provider entries the store consults come with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/declaration.hpp"
#include "vault/providers/catalog.hpp"
#include "vault/short_lived_settings.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::detect {

struct Detected {
  std::string title;
  std::vector<std::string> hosts;  // "host" or "host:port"
  std::vector<Field> fields;
  std::optional<std::string> provider_id;
  std::optional<std::string> env_var;
  std::optional<std::string> secret_field;  // the field that holds the secret
  // True when the value is the default rather than inferred from a signal.
  bool environment_default = true;
  bool risk_default = true;
  bool scope_default = true;
  bool reversibility_default = true;
  agents::RiskLevel risk = agents::RiskLevel::Low;
  agents::Scope scope = agents::Scope::ReadOnly;
  agents::Reversibility reversibility = agents::Reversibility::Reversible;
  agents::Environment environment = agents::Environment::Local;
  CredentialKind kind = CredentialKind::Custom;
  std::optional<short_lived::ShortLivedKind> short_lived;

  // The first field whose name equals `name` byte for byte.
  const Field* field(std::string_view name) const;
};

}  // namespace tovrel::vault::detect
