// Test support: small item drafts and the one-line add that most item tests need.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "vault/vault.hpp"

namespace tovrel::vault::testing {

inline Field field(std::string name, std::string_view value, bool secret = true) {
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

// A P-256 passkey key in its canonical PKCS#8 form, base64url without padding.
inline std::string canonical_p256_key() {
  std::vector<std::uint8_t> scalar(32);
  for (std::size_t i = 0; i < scalar.size(); ++i) scalar[i] = static_cast<std::uint8_t>(i + 1);
  auto key = crypto::P256Key::from_private_scalar(scalar);
  EXPECT_TRUE(key);
  auto der = *codec::hex_decode("308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420");
  der.insert(der.end(), scalar.begin(), scalar.end());
  for (std::uint8_t b : {0xa1, 0x44, 0x03, 0x42, 0x00}) der.push_back(b);
  auto point = key->public_key();
  der.insert(der.end(), point.begin(), point.end());
  return codec::base64url_encode(der);
}

}  // namespace tovrel::vault::testing
