// The sheets of the vault list: rename a vault, remove it from the list (its file present
// or missing). The sync sheets join this set with the sync screens. Plain values.
#pragma once

#include <string>
#include <variant>

namespace tovrel::desktop::ui::vaults {

struct Rename {
  std::string id;
  friend bool operator==(const Rename&, const Rename&) = default;
};
struct Remove {
  std::string id;
  friend bool operator==(const Remove&, const Remove&) = default;
};
struct RemoveMissing {
  std::string id;
  friend bool operator==(const RemoveMissing&, const RemoveMissing&) = default;
};

using VaultSheet = std::variant<Rename, Remove, RemoveMissing>;

inline const std::string& vault_id(const VaultSheet& sheet) {
  return std::visit([](const auto& s) -> const std::string& { return s.id; }, sheet);
}

}  // namespace tovrel::desktop::ui::vaults
