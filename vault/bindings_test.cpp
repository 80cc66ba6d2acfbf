#include "vault/bindings.hpp"

#include <gtest/gtest.h>

namespace tovrel::vault::agents {
namespace {

TEST(EnvName, AcceptedAndRefusedNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"MY_TOKEN_2", true}, {"_X", true},          {std::string(64, 'A'), true},
      {"2X", false},        {"My_TOKEN", false},   {"PATH", false},
      {"https_proxy", false}, {"LD_PRELOAD", false}, {"DYLD_X", false},
      {"__CFX", false},     {"TOVREL_ITEM_7", false}, {std::string(65, 'A'), false},
      {"", false},          {" A", false},         {"A-B", false},
  };
  for (const Case& c : cases) EXPECT_EQ(checked_env_name(c.name).has_value(), c.ok) << c.name;
  EXPECT_EQ(process_env_name(42, ""), "TOVREL_ITEM_42");
  EXPECT_EQ(process_env_name(42, "MINE"), "MINE");
}

TEST(PlaceholderHost, ParsesHostAndPort) {
  struct Case {
    const char* text;
    std::optional<PlaceholderHost> want;
  };
  const Case cases[] = {
      {"api.example.com", PlaceholderHost{"api.example.com", 443}},
      {" api.example.com:8443 ", PlaceholderHost{"api.example.com", 8443}},
      {"api.example.com:+8443", PlaceholderHost{"api.example.com", 8443}},
      {"api.example.com:0443", PlaceholderHost{"api.example.com", 443}},
      {"api.example.com:65535", PlaceholderHost{"api.example.com", 65535}},
      {"API.example.com", std::nullopt},
      {"api.example.com:0", std::nullopt},
      {"api.example.com:", std::nullopt},
      {"api.example.com:+", std::nullopt},
      {"api.example.com:65536", std::nullopt},
      {".example.com", std::nullopt},
      {"example.com.", std::nullopt},
      {"-a.com", std::nullopt},
      {"a..b", std::nullopt},
      {"*.example.com", std::nullopt},
      {"[::1]:443", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_placeholder_host(c.text), c.want) << c.text;
}

TEST(PlaceholderHost, ListIsCanonicalDistinctAndBounded) {
  auto stored = checked_placeholder_hosts({"api.example.com", "api.example.com:443", "b.example.com:0443",
                                           "b.example.com:8443", "api.example.com:+8443"});
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "api.example.com\nb.example.com\nb.example.com:8443\napi.example.com:8443");
  EXPECT_TRUE(checked_placeholder_hosts(std::vector<std::string>(16, "a.com")));
  EXPECT_EQ(checked_placeholder_hosts(std::vector<std::string>(17, "a.com")).error(), VaultErrorKind::InvalidInput);
  EXPECT_FALSE(checked_placeholder_hosts({}));
  EXPECT_FALSE(checked_placeholder_hosts({"a.com", "A.com"}));
}

TEST(EnvDelivery, HistoryText) {
  EXPECT_FALSE(EnvDelivery::value().history_text());
  EXPECT_EQ(EnvDelivery::placeholder({"a.com", "b.com:8443"}).history_text(), "placeholder for a.com, b.com:8443");
}

}  // namespace
}  // namespace tovrel::vault::agents
