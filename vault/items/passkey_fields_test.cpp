#include "vault/items/passkey_fields.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "vault/testing/items_fixture.hpp"

namespace tovrel::vault::passkey {
namespace {

using testing::field;

std::vector<Field> complete(const std::string& key) {
  std::vector<Field> f;
  f.push_back(field("passkey_format", "es256-pkcs8-v1", false));
  f.push_back(field("passkey_rp_id", "login.example.com", false));
  f.push_back(field("passkey_credential_id", "AQID", false));
  f.push_back(field("passkey_user_handle", "BAUG", false));
  f.push_back(field("passkey_user_name", "ada", false));
  f.push_back(field("passkey_user_display_name", "", false));
  f.push_back(field("passkey_key", key, true));
  return f;
}

TEST(PasskeyFields, OnlyACompleteCanonicalPasskeyCounts) {
  const std::string key = testing::canonical_p256_key();
  struct Case {
    const char* name;
    std::function<void(std::vector<Field>&)> change;
    bool valid;
  };
  auto set = [](const char* name, std::string value) {
    return [name, value](std::vector<Field>& f) {
      for (Field& x : f) {
        if (x.name == name) x.value = SecretValue(value);
      }
    };
  };
  std::string other_point = key;
  other_point.back() = other_point.back() == 'A' ? 'B' : 'A';
  const std::vector<Case> cases = {
      {"complete", [](std::vector<Field>&) {}, true},
      {"key of another point", set("passkey_key", other_point), false},
      {"key not base64url", set("passkey_key", "not*base64"), false},
      {"key not secret", [](std::vector<Field>& f) { f.back().secret = false; }, false},
      {"unknown format", set("passkey_format", "es256"), false},
      {"format secret", [](std::vector<Field>& f) { f.front().secret = true; }, false},
      {"upper-case relying party", set("passkey_rp_id", "Login.example.com"), false},
      {"empty credential id", set("passkey_credential_id", ""), false},
      {"user handle over 64 bytes", set("passkey_user_handle", std::string(88, 'A')), false},
      {"missing user name", [](std::vector<Field>& f) { f.erase(f.begin() + 4); }, false},
  };
  for (const Case& c : cases) {
    auto fields = complete(key);
    c.change(fields);
    EXPECT_EQ(is_valid_passkey(fields), c.valid) << c.name;
  }
}

TEST(PasskeyFields, RelyingPartyIds) {
  EXPECT_TRUE(valid_rp_id("example.com"));
  EXPECT_TRUE(valid_rp_id("a-b.c0"));
  for (std::string_view bad : {"", "-a.com", "a-.com", "a..com", ".a.com", "a_b.com", "ex\xc3\xa4mple.com"}) {
    EXPECT_FALSE(valid_rp_id(bad)) << bad;
  }
  EXPECT_FALSE(valid_rp_id(std::string(64, 'a') + ".com"));
}

}  // namespace
}  // namespace tovrel::vault::passkey
