/*
 * Pins down the two pure host helpers, local_hosts and coverage, with literal inputs, so no relay,
 * key file or descriptor is needed.
 */
#include "relay/cli_team/items.hpp"

#include <gtest/gtest.h>

namespace tovrel_relay::cli::commands {
namespace {

TEST(ItemHosts, TheKeyFileKeepsEachHostOnceInItsDisplayFormOrTheProvidersHosts) {
  struct Case {
    std::string name;
    std::vector<std::string> hosts;
    std::optional<std::string> provider;
    std::vector<std::string> kept;
  };
  // The order of `kept` matters, since whole vectors are compared. The unparsable "*.example"
  // appears twice to show that text kept as typed is deduplicated too.
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt, {}},
      {"port 443 is the name alone", {"api.github.com:443", "api.github.com"}, std::nullopt, {"api.github.com"}},
      {"another port stays", {"relay.example:8443", "relay.example"}, std::nullopt, {"relay.example:8443", "relay.example"}},
      {"a text no rule reads stays as typed", {"*.example", "*.example"}, std::nullopt, {"*.example"}},
      {"the provider's hosts without --host", {}, std::string("stripe"), {"api.stripe.com"}},
      {"--host wins over the provider", {"files.stripe.com"}, std::string("stripe"), {"files.stripe.com"}},
      {"an unknown provider", {}, std::string("nobody"), {}},
  };
  for (const auto& c : cases) {
    // Names the failing row, as every row shares one expectation.
    SCOPED_TRACE(c.name);
    args::ItemAddArgs item;
    item.hosts = c.hosts;
    item.provider = c.provider;
    EXPECT_EQ(local_hosts(item), c.kept);
  }
}

TEST(ItemHosts, CoverageNamesTheSubdomainsAndAPortOtherThan443) {
  EXPECT_EQ(coverage("api.github.com"), "api.github.com and every subdomain of it");
  EXPECT_EQ(coverage("relay.example:8443"), "relay.example and every subdomain of it, on port 8443");
  // The expected text holds a backslash followed by the letter n, so a line break in a host cannot
  // start a new line in the output.
  EXPECT_EQ(coverage("evil\n.example"), "evil\\n.example and every subdomain of it");
}

}  // namespace
}  // namespace tovrel_relay::cli::commands
