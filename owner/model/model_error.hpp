// The error of every owner-session operation: a stable snake_case code that programs read
// (the owner wire's "code") and one English sentence for the owner. Vault failures become
// these through one table, chosen by the failure's kind alone, so no store detail leaks.
// A plain value; thread-safe as any value.
#pragma once

#include <string>
#include <string_view>

#include "vault/types.hpp"

namespace tovrel::owner::model {

struct ModelError {
  std::string_view code;  // always a string literal
  std::string message;

  friend bool operator==(const ModelError&, const ModelError&) = default;
};

}  // namespace tovrel::owner::model

namespace tovrel::owner::owner_store {

using model::ModelError;

// An error with its own code and sentence; `code` must be a string literal.
ModelError fail(std::string_view code, std::string_view message);
// The standard code and sentence for a vault failure.
ModelError map_err(vault::VaultError error);
// The standard code and sentence for input that the vault refuses.
inline ModelError invalid_input() { return map_err(vault::VaultError(vault::VaultErrorKind::InvalidInput)); }

}  // namespace tovrel::owner::owner_store
