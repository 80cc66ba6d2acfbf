/*
 * Sends raw HTTP requests over loopback sockets to real servers whose handler is the front door,
 * and checks status, heads, bodies and audit rows. A test first opens a hub with its settings,
 * then starts listeners, then asks. Each listener has its own scope and its own failure counters
 * but shares the one hub. Many expectations rest on the order of the front door's checks: scope
 * before health, health before the failure limit, and that limit before the token.
 */
#include "relay/front/front_door.hpp"

#include <gtest/gtest.h>

#include "relay/hub/hub_test_support.hpp"
#include "relay/plainhttp/server_fixture.hpp"

namespace tovrel_relay::server::http {
namespace {

using plainhttp::testing::Answer;
using plainhttp::testing::RawClient;
using plainhttp::testing::ServedServer;

const std::string kNoSuchPath = R"({"ok":false,"error":{"code":"not_found","message":"No such path."}})";

// Builds the head of a request. Each line in `extra` must end with its own CRLF, because the CRLF
// added last closes the head; a body is appended by the caller.
std::string request(std::string_view method, std::string_view target, std::string_view extra = {}) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

// A hub with one team, and listeners of any scope whose requests go through the front door.
class FrontDoor : public hub::testing::RelayDir {
 protected:
  void SetUp() override {
    make_directory();
    team_ = add_team("Platform");
  }
  // The servers go first, because their handlers use the hub through this fixture. The hub is null
  // when a test ended before opening one.
  void TearDown() override {
    servers_.clear();
    if (hub_) hub_->close_all();
  }

  // Must run before the first request, as the handlers pass on `hub_` as it stands when a request
  // arrives.
  void open(config::RelayConfig settings) {
    auto opened = hub::Hub::open(std::move(settings), std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(opened) << opened.error().message;
    hub_ = std::move(*opened);
  }

  // A listener of `scope` with failure counters; on a tailnet scope it is the front listener.
  std::uint16_t listen(Scope scope) {
    auto listener = std::make_shared<Listener>();
    listener->counters = std::make_unique<FailureCounters>();
    listener->scope = scope;
    listeners_.push_back(listener);
    // The handler holds the listener by shared pointer, so later changes to it are seen by
    // requests. The final `false` means that no request may wait as a long poll.
    auto server = std::make_unique<ServedServer>([this, listener](plainhttp::Request r) {
      handle(hub_, *listener, std::move(r), false);
    });
    const auto port = server->port();
    // The port is known only once the server runs, so the address is filled in afterwards. That is
    // early enough as long as no client connects before `listen` returns the port.
    listener->listen_addr = tovrel::io::SocketAddr::loopback_v4(port);
    // With a front address set, failures are counted by peer. The node and public listeners go
    // without one and count by source.
    if (scope == Scope::Tailnet || scope == Scope::TailnetFull) listener->front_addr = listener->listen_addr;
    servers_.push_back(std::move(server));
    return port;
  }

  struct Ports {
    std::uint16_t node, open_scope, tailnet, full;
  };
  // One listener of each scope, in this order.
  Ports listen_all() {
    // A braced list is evaluated from left to right, so the ports match the order of the fields in
    // `Ports`.
    return {listen(Scope::Node), listen(Scope::Public), listen(Scope::Tailnet), listen(Scope::TailnetFull)};
  }

  // Opens a new connection for each request, so nothing carries over from one to the next except
  // what the listener and the hub remember.
  static std::optional<Answer> ask(std::uint16_t port, const std::string& bytes) {
    RawClient client(port);
    if (!client.send(bytes)) return std::nullopt;
    return client.answer();
  }

  hub::testing::MadeTeam team_;
  hub::HubHandle hub_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::vector<std::unique_ptr<ServedServer>> servers_;
};

TEST_F(FrontDoor, EachListenerScopeServesItsOwnPathsFirst) {
  open(config());
  const auto [node, open_scope, tailnet, full] = listen_all();
  struct Case {
    std::uint16_t port;
    std::string bytes;
    std::string status;
  };
  // A 404 means that the scope does not serve the path; a 401 means that it does and a token is
  // missing. The public listener answers even the health probe with 404, because the scope is
  // checked before it. The same GET of "/v1/collections" gives 404 on the tailnet scope and 401 on
  // the full one.
  const Case cases[] = {
      {node, request("GET", "/healthz"), "200"},
      {open_scope, request("GET", "/healthz"), "404"},
      {open_scope, request("GET", "/v1/me"), "404"},
      {open_scope, request("POST", "/mcp", "Content-Length: 0\r\n"), "401"},
      {tailnet, request("GET", "/v1/collections"), "404"},
      {tailnet, request("GET", "/v1/me"), "401"},
      {full, request("GET", "/v1/collections"), "401"},
      // The feed's length rule comes before the token is looked at.
      {node, request("PUT", "/v1/feed", "Transfer-Encoding: chunked\r\n") + "1\r\na\r\n0\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    auto answer = ask(c.port, c.bytes);
    ASSERT_TRUE(answer) << c.bytes;
    // "HTTP/1.1 " is nine characters long, so the three from index 9 are the status code.
    EXPECT_EQ(answer->status_line.substr(9, 3), c.status) << c.bytes << answer->body;
  }
  auto challenged = ask(open_scope, request("POST", "/mcp", "Content-Length: 0\r\n"));
  ASSERT_TRUE(challenged);
  EXPECT_EQ(challenged->header("WWW-Authenticate"),
            R"(Bearer resource_metadata="http://127.0.0.1:8444/.well-known/oauth-protected-resource/mcp", scope="tovrel")");
  // A path outside the scope gets the plain "no such path" body, which does not tell that another
  // listener serves it.
  EXPECT_EQ(ask(tailnet, request("GET", "/v1/collections"))->body, kNoSuchPath);
}

TEST_F(FrontDoor, ATailnetPeerIsCountedByItsOwnAddressAndTheRefusalAudited) {
  open(config());
  const auto tailnet = listen(Scope::Tailnet);
  const auto node = listen(Scope::Node);
  // The token names the real team and ends in 64 times "f", so these requests bring a token that
  // is refused, unlike those that bring none.
  const std::string bad = "Authorization: Bearer tovrel_mbr_" + team_.id.str() + "_" + std::string(64, 'f') + "\r\n";
  // A loopback peer is refused at 200 failures in its window.
  for (int i = 0; i < 200; ++i) {
    // Each request comes from a new connection and so from a new port. The failures still add up,
    // because the key is the address alone.
    ASSERT_EQ(ask(tailnet, request("GET", "/v1/members", bad))->status_line.substr(9, 3), "401") << i;
  }
  // This request has no token and would get a 401 on its own. The 429 shows that the limit is
  // checked before any token.
  auto limited = ask(tailnet, request("GET", "/v1/me"));
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status_line.substr(9, 3), "429");
  EXPECT_EQ(limited->body,
            R"({"ok":false,"error":{"code":"rate_limited","message":"Too many requests with a bad token or session key. Try again later."}})");
  // The health probe is answered before the counters are looked at, so a refused peer can still
  // use it.
  EXPECT_EQ(ask(tailnet, request("GET", "/healthz"))->status_line.substr(9, 3), "200");
  EXPECT_EQ(ask(node, request("GET", "/v1/me"))->status_line.substr(9, 3), "401") << "another listener, other counters";

  // Joins actor, action and detail into one string per audit row. The JSON keys appear in
  // alphabetical order, not in the order in which the front door sets them.
  const auto rows = hub::testing::column(*hub_->directory().store(), "SELECT actor || ' ' || action || ' ' || detail FROM audit");
  EXPECT_NE(std::find(rows.begin(), rows.end(),
                      R"(edge rate_limited {"bucket":"peer","code":"rate_limited","peer":"127.0.0.1","scope":"tailnet"})"),
            rows.end());
  // The failed requests leave their own kind of row, apart from the row for the refusal at the
  // limit.
  EXPECT_NE(std::find(rows.begin(), rows.end(), R"(edge auth_failed {"code":"unauthenticated","path_kind":"v1"})"),
            rows.end());
}

TEST_F(FrontDoor, ARelayWithoutSharedTeamVaultsRetiresTheirRoutes) {
  auto settings = config();
  settings.shared_team_vaults = false;
  open(std::move(settings));
  const auto node = listen(Scope::Node);
  // Neither request can sign in, yet both get 410 and not 401: the front door refuses them before
  // it looks at a session key or token. The first is caught by its "/p/" prefix, the second by the
  // endpoint it routes to.
  for (const auto& bytes : {request("GET", "/p/tovrel_ses_x/host/path"), request("POST", "/v1/items", "Content-Length: 0\r\n")}) {
    auto answer = ask(node, bytes);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status_line.substr(9, 3), "410") << bytes;
    EXPECT_NE(answer->body.find("team_vaults_retired"), std::string::npos);
  }
}

TEST_F(FrontDoor, AnswersCarryTheHeadsTheHttpRfcsAsk) {
  open(config());
  const auto [node, open_scope, tailnet, full] = listen_all();
  struct Case {
    std::uint16_t port;
    std::string bytes;
    std::string status;
    std::string header;                // must be there with `value`
    std::optional<std::string> value;  // nothing: must be absent
    std::string body_start;            // the body must begin with it
  };
  // Only the start of the body, up to where the description begins, so the cases do not depend on
  // its wording.
  const std::string oauth_missing = R"({"error":"not_found","error_description":)";
  // The length of 3 is that of the health body "ok\n", which HEAD announces but does not send. The
  // OAuth misses on the tailnet listener keep OAuth's error shape because those paths are
  // recognised before the scope check could give the plain 404.
  const Case cases[] = {
      // HEAD is served wherever GET is, with GET's head.
      {node, request("HEAD", "/healthz"), "200", "Content-Length", "3", ""},
      {tailnet, request("HEAD", "/v1/me"), "401", "WWW-Authenticate", "Bearer", ""},
      // A 405 names what the path takes.
      {node, request("POST", "/healthz", "Content-Length: 0\r\n"), "405", "Allow", "GET, HEAD", R"({"ok":false)"},
      {node, request("DELETE", "/v1/me"), "405", "Allow", "GET, HEAD", R"({"ok":false)"},
      {node, request("PUT", "/v1/devices/links", "Content-Length: 0\r\n"), "405", "Allow", "POST, GET, HEAD", ""},
      // GET "/mcp" is a 405 on every listener that serves POST "/mcp".
      {node, request("GET", "/mcp"), "405", "Allow", "POST", ""},
      {open_scope, request("GET", "/mcp"), "405", "Allow", "POST", ""},
      {full, request("GET", "/mcp"), "405", "Allow", "POST", ""},
      // Every 401 names its scheme.
      {node, request("GET", "/v1/me"), "401", "WWW-Authenticate", "Bearer", R"({"ok":false)"},
      {tailnet, request("GET", "/v1/members"), "401", "WWW-Authenticate", "Bearer", ""},
      // OAuth's paths answer in OAuth's error shape, also where no OAuth is served.
      {node, request("GET", "/oauth/token"), "405", "Allow", "POST", R"({"error":"invalid_request")"},
      {node, request("GET", "/oauth/nothing"), "404", "Content-Type", "application/json", oauth_missing},
      {tailnet, request("GET", "/.well-known/oauth-protected-resource"), "404", "Allow", std::nullopt, oauth_missing},
      {tailnet, request("GET", "/.well-known/oauth-authorization-server"), "404", "Allow", std::nullopt, oauth_missing},
  };
  for (const auto& c : cases) {
    const bool head = c.bytes.starts_with("HEAD");
    RawClient client(c.port);
    ASSERT_TRUE(client.send(c.bytes));
    // The client must be told that this answers a HEAD, or it would wait for the body that
    // Content-Length announces.
    auto answer = client.answer(head);
    ASSERT_TRUE(answer) << c.bytes;
    EXPECT_EQ(answer->status_line.substr(9, 3), c.status) << c.bytes << answer->body;
    EXPECT_EQ(answer->header(c.header), c.value) << c.bytes;
    EXPECT_TRUE(answer->body.starts_with(c.body_start)) << c.bytes << answer->body;
    if (head) {
      // Reads on after the head: a body sent by mistake would show up here as further bytes.
      EXPECT_TRUE(client.closed_without_answer()) << "no body follows the head of " << c.bytes;
    }
  }
}

}  // namespace
}  // namespace tovrel_relay::server::http
