// Test support: small item drafts and the one-line add that most item tests need.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vault/vault.hpp"

namespace tovrel::vault::testing {

inline Field field(std::string name, std::string_view value, bool secret) {
  return Field{std::move(name), SecretValue(value), secret};
}

// A "custom" draft with one plain field.
inline ItemDraft custom_draft(std::string title) {
  ItemDraft d;
  d.title = std::move(title);
  d.kind = CredentialKind::Custom;
  d.fields.push_back(field("host", "h", false));
  return d;
}

// Adds a custom item and returns its id (0 after a failed expectation).
inline std::int64_t add_custom(Vault& vault, std::string title) {
  auto added = vault.add(custom_draft(std::move(title)));
  EXPECT_TRUE(added);
  return added ? added->id : 0;
}

}  // namespace tovrel::vault::testing
