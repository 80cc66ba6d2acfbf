/*
 * Checks two text helpers of the node host: the summary that ProxyCounts builds from audit rows,
 * and the name that unique_name gives an agent beside those that exist. The finished strings are
 * compared whole, so a change of wording fails here.
 */
#include "node/host/shared.hpp"

#include <gtest/gtest.h>

namespace tovrel::node::host {
namespace {

backend::AuditRow proxy_row(std::string detail) {
  backend::AuditRow row;
  row.action = "proxy_request";
  row.detail = std::move(detail);
  return row;
}

TEST(ProxyCounts, CountsTheProxyRowsOfARunAndNamesItsHosts) {
  std::vector<backend::AuditRow> rows = {
      proxy_row(R"({"outcome":"forwarded","host":"api.stripe.com"})"),
      proxy_row(R"({"outcome":"forwarded","host":"api.stripe.com"})"),
      proxy_row(R"({"outcome":"refused","host":"api.stripe.com"})"),
      proxy_row("not json"),
      proxy_row(R"({"outcome":"lost"})"),
  };
  // This row has another action and stays out of the total of 5. The "not json" and "lost" rows do
  // count there, but under no outcome, so 2 + 1 + 0 is less than 5.
  backend::AuditRow other;
  other.action = "run_released";
  rows.push_back(other);
  const auto counts = ProxyCounts::of(rows);
  EXPECT_EQ(counts.text(),
            "5 requests through the proxy of the node: 2 forwarded, 1 refused, 0 failed upstream. Hosts: api.stripe.com.");
  EXPECT_EQ(ProxyCounts::of({}).text(), "No request went through the proxy of the node.");

  std::vector<backend::AuditRow> many;
  // Twelve hosts, a to l: all count, but the text names just the first eight.
  for (char c = 'a'; c < 'm'; ++c) many.push_back(proxy_row(R"({"outcome":"upstream_failed","host":")" + std::string(1, c) + R"(.example"})"));
  EXPECT_EQ(ProxyCounts::of(many).text(),
            "12 requests through the proxy of the node: 0 forwarded, 0 refused, 12 failed upstream. Hosts: a.example, "
            "b.example, c.example, d.example, e.example, f.example, g.example, h.example.");
}

TEST(AgentNames, AreCleanedAndMadeUniqueAmongTheVaultsAgents) {
  struct Case {
    std::vector<std::string> existing;
    std::string wanted;
    std::string name;
  };
  // Case and outer spaces do not make names differ. The " 2" takes two of the 64 characters, so 62
  // stay.
  const Case cases[] = {
      {{}, "  ci  ", "ci"},
      {{}, "\u200b \u200b", "MCP client"},
      {{" CI "}, "ci", "ci 2"},
      {{"ci", "ci 2"}, "ci", "ci 3"},
      {{std::string(64, 'x')}, std::string(64, 'x'), std::string(62, 'x') + " 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(unique_name(c.existing, c.wanted), c.name) << c.wanted;
}

}  // namespace
}  // namespace tovrel::node::host
