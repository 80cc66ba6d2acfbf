/*
 * Checks three parts of the proxy engine that need no network: which authority texts are accepted,
 * the exact bytes of the proxy's own answer, and what remains of events once more are recorded
 * than the list holds. The last test builds a core without secrets or admission and records events
 * into it directly.
 */
#include "broker/proxy_per_run/engine.hpp"

#include <gtest/gtest.h>

namespace tovrel::broker::proxy::engine {
namespace {

TEST(Engine, ParsesAuthorities) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::uint16_t>> want;
  };
  // An IPv6 address loses its brackets. A port may carry a plus sign, but 0 and 65536 are out of
  // range, and a missing port is refused instead of becoming 443.
  const std::vector<Case> cases = {
      {"API.Example.com:443", std::pair{std::string("api.example.com"), std::uint16_t{443}}},
      {"[::1]:443", std::pair{std::string("::1"), std::uint16_t{443}}},
      {"host:+8443", std::pair{std::string("host"), std::uint16_t{8443}}},
      {"host:0", std::nullopt},
      {"host:+", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:-1", std::nullopt},
      {"host", std::nullopt},
      {"host:", std::nullopt},
      {"[::1]", std::nullopt},
      {"bad_host:443", std::nullopt},
      {":443", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_authority(c.text), c.want) << c.text;
}

TEST(Engine, ProxyAnswersHaveTheirFixedForm) {
  auto bytes = answer_bytes(403, "Forbidden", "No.");
  EXPECT_EQ(bytes.view(),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nX-Tovrel-Proxy: refused\r\nConnection: "
            "close\r\nContent-Length: 39\r\n\r\n{\"error\":\"tovrel_proxy\",\"reason\":\"No.\"}");
}

TEST(Engine, EventsAreCappedButTheObserverAndTheCountsSeeAllAndDetailsCanBeErased) {
  int observed = 0;
  auto observer = std::make_shared<Observer>([&](const ProxyEvent& e) {
    ++observed;
    EXPECT_EQ(e.host, "");  // erased before anyone sees it
  });
  UpstreamPolicy policy{std::nullopt, http::TlsClient::build().value(), observer, false};
  auto core = ProxyCore::with_access({}, std::move(policy), std::nullopt, true).value();
  // Multiples of 3 are refused, so 3000 events give 1000 refused and 2000 passed.
  for (int i = 0; i < 3000; ++i) {
    auto e = ProxyEvent::make("api.example.com", 443, i % 3 == 0 ? ProxyOutcome::Refused : ProxyOutcome::Passed);
    e.method = "GET";
    e.secrets = {"API_KEY"};
    core->record(std::move(e));
  }
  EXPECT_EQ(observed, 3000);
  auto events = core->events();
  ASSERT_EQ(events.size(), kMaxEvents);
  // Erased method and secrets lose their keys, while the host keeps its key with an empty value.
  EXPECT_EQ(events[1].to_json().dump(), R"({"host":"","port":443,"outcome":"passed"})");
  const auto counts = core->counts();
  EXPECT_EQ(counts.total(), 3000u);
  EXPECT_EQ(counts.of(ProxyOutcome::Refused), 1000u);
  EXPECT_EQ(counts.of(ProxyOutcome::Passed), 2000u);
}

}  // namespace
}  // namespace tovrel::broker::proxy::engine
