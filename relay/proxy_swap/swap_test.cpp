#include "relay/proxy_swap/swap.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"

namespace tovrel_relay::proxy::swap {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kPlaceholder = "sk_live_PLAC/EHOLDxxxxxxxxxxxxxxxxxx";
constexpr std::string_view kValue = "sk_live_real/value123456789012345678";  // same length

class Swap : public ::testing::Test {
 protected:
  Swap() : value(kValue), rules{*HostRule::parse("api.example.com")} {
    secrets.push_back(SwapSecret{kPlaceholder, &value, rules});
  }
  std::expected<Swapped, SwapRefusal> run(std::string_view target, Headers headers = {},
                                          std::string_view host = "api.example.com") {
    return swap_request(target, headers, host, 443, secrets);
  }
  std::string ph() const { return std::string(kPlaceholder); }

  tovrel::SecretBytes value;
  std::vector<HostRule> rules;
  std::vector<SwapSecret> secrets;
};

TEST_F(Swap, PutsValuesIntoKeyParametersOnly) {
  auto keyed = run("/v1/charges?api_key=sk_live_PLAC%2FEHOLDxxxxxxxxxxxxxxxxxx&a=1");
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->target.view(), "/v1/charges?api_key=sk_live_real%2Fvalue123456789012345678&a=1");
  EXPECT_EQ(keyed->used, std::vector<std::size_t>{0});
  EXPECT_FALSE(keyed->echoes.empty());

  auto decoded_name = run("/x?API%5FKEY=sk_live_PLAC%2FEHOLDxxxxxxxxxxxxxxxxxx");
  ASSERT_TRUE(decoded_name);
  EXPECT_TRUE(decoded_name->target.view().starts_with("/x?API%5FKEY=sk_live_real"));

  auto kept = run("/x?a=1&&b=2&");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->target.view(), "/x?a=1&&b=2&");
  EXPECT_TRUE(kept->used.empty());
}

TEST_F(Swap, RefusesPlaceholdersOutOfPlace) {
  const std::string encoded = tovrel::codec::base64_encode(tovrel::codec::as_bytes("me:x" + ph() + "y"));
  struct Case {
    std::string target;
    Headers headers;
    std::string place;
  };
  const std::vector<Case> cases = {
      {"/x?q=" + ph(), {}, "a query parameter that is not a key parameter"},
      {"/users/" + ph(), {}, "the URL path"},
      {"/users/sk%5Flive_PLAC%2FEHOLDxxxxxxxxxxxxxxxxxx", {}, "the URL path"},
      {"/x", {{"X-Note", "see " + ph()}}, "a header that is not an auth header"},
      {"/x", {{"X-Api-Key", "pre" + ph()}}, "a header that is not an auth header"},
      {"/x", {{"Authorization", "Basic " + encoded}}, "a part of the Basic credentials"},
  };
  for (const auto& c : cases) {
    auto swapped = run(c.target, c.headers);
    ASSERT_FALSE(swapped) << c.target;
    EXPECT_EQ(swapped.error().kind, SwapRefusal::Kind::Misplaced);
    EXPECT_EQ(swapped.error().place, c.place) << c.target;
  }
}

TEST_F(Swap, SwapsAuthHeadersAndDropsTheFrontsOwn) {
  const std::string basic = tovrel::codec::base64_encode(tovrel::codec::as_bytes(ph() + ":plain"));
  auto swapped = run("/x", {{"authorization", "bearer " + ph() + "  "},
                            {"X-Api-Key", ph()},
                            {"X-Forwarded-For", ph()},
                            {"CF-Ray", "1"},
                            {"Proxy-Authorization", "Basic " + basic},
                            {"Accept", "application/json"}});
  ASSERT_TRUE(swapped);
  ASSERT_EQ(swapped->headers.size(), 3u);
  EXPECT_EQ(swapped->headers[0].name, "authorization");
  EXPECT_EQ(swapped->headers[0].value.view(), "bearer " + std::string(kValue));
  EXPECT_EQ(swapped->headers[1].name, "X-Api-Key");
  EXPECT_EQ(swapped->headers[1].value.view(), kValue);
  EXPECT_EQ(swapped->headers[2].value.view(), "application/json");

  auto user = run("/x", {{"Authorization", "Basic " + basic}});
  ASSERT_TRUE(user);
  const auto decoded = tovrel::codec::base64_decode(user->headers[0].value.view().substr(6));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), std::string(kValue) + ":plain");
  ASSERT_EQ(user->echoes.size(), 1u);
}

TEST_F(Swap, KeepsSecretsToTheirHosts) {
  for (const auto* host : {"evil.example.com", "example.com", "api.example.com.evil"}) {
    auto swapped = run("/x", {{"Authorization", "Bearer " + ph()}}, host);
    ASSERT_FALSE(swapped) << host;
    EXPECT_EQ(swapped.error().kind, SwapRefusal::Kind::WrongHost);
  }
  EXPECT_TRUE(run("/x", {{"Authorization", "Bearer " + ph()}}, "eu.api.example.com"));
}

}  // namespace
}  // namespace tovrel_relay::proxy::swap
