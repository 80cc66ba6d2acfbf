/*
 * Drives the tunnel routes through a hub and a broker that the fixture opens for each test.
 * Requests go through route and dispatch as method, path and body, with the caller passed in
 * directly, so no authentication takes part. The first test needs no fixture, as routing depends
 * on the two strings alone. The last one leaves the routes aside and checks how usage counts move
 * from the broker to the table tunnel_usage and out of it again.
 */
#include "relay/tunnel_broker/routes.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "relay/hub/hub_test_support.hpp"
#include "relay/tunnel_broker/usage_store.hpp"

namespace tovrel_relay::server::tunnel {
namespace {

using tovrel::json::Json;

// A directory that knows no one: dispatch never asks it.
class NoDirectory final : public TunnelDirectory {
 public:
  DirectoryAnswer<Caller> caller(std::string_view) override { return std::unexpected(DirectoryFailure::CannotCheck); }
  DirectoryAnswer<std::optional<NodeEntry>> device_node(const Caller&) override { return std::nullopt; }
  DirectoryAnswer<std::optional<NodeEntry>> node(std::string_view) override { return std::nullopt; }
  DirectoryAnswer<bool> has_grant(std::string_view, std::string_view) override { return false; }
};

// Holds the broker's time at one second in January 2027, the same value the usage test passes to
// flush_usage, so both work in month 202701.
class FixedClock final : public Clock {
 public:
  std::uint64_t now() const override { return 1'800'000'000; }
};

// 32 equal bytes encode to 43 characters without padding, which is the form checked_pin accepts.
const std::string kPin = tovrel::codec::base64url_encode(std::vector<std::uint8_t>(32, 7));

// RelayDir supplies the directory and the configuration; hub_ and broker_ are made anew for each
// test, so no node or grant carries over.
class TunnelRoutes : public hub::testing::RelayDir {
 protected:
  void SetUp() override {
    make_directory();
    auto opened = hub::Hub::open(config(), std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(opened) << opened.error().message;
    hub_ = std::move(*opened);
    // The zone has capitals and a final dot on purpose: a later test expects ".nodes.example" in
    // the public name. The settings are left at their defaults, and the test of the node limit
    // counts on the default of 8.
    broker_.emplace(*Broker::create(std::make_shared<NoDirectory>(), {}, std::make_shared<FixedClock>(), "Nodes.Example."));
  }
  void TearDown() override {
    broker_->stop();
    hub_->close_all();
  }

  // Errors from routing and from the handler come back in the same form, so a test need not know
  // which stage refused. The time given to dispatch is a plain 100, apart from the broker's clock.
  error::RelayResult<Json> call(const Caller& caller, std::string_view method, std::string_view path,
                                const std::string& body = "") {
    auto endpoint = route(method, path);
    if (!endpoint) return std::unexpected(endpoint.error());
    return dispatch(*hub_, *broker_, caller, *endpoint, body, 100);
  }
  error::RelayResult<Json> register_node(const Caller& caller, std::string_view name, std::string_view pin = kPin) {
    return call(caller, "POST", "/v1/tunnel/nodes", Json{{"name", name}, {"pin", pin}}.dump());
  }

  hub::HubHandle hub_;
  std::optional<Broker> broker_;
  // Both ids have the form that add_grant asks for, so requests with them get past that check and
  // reach the later ones.
  const Caller ada_{"acc_adaadaadaa", "dev_laptop"};
  const Caller bob_{"acc_bobbobbobb", "dev_phone"};
};

TEST(TunnelRoute, PathsAndMethods) {
  // An empty tag marks a case that must fail, and then error holds the expected code.
  struct Case {
    std::string_view method, path;
    std::optional<TunnelEndpoint::Tag> tag;
    std::string_view error;
  };
  // Leading slashes are ignored, but a trailing one adds an empty segment and the path is not
  // found. The lower-case "get" shows that methods must match exactly.
  const std::vector<Case> cases = {
      {"POST", "/v1/tunnel/nodes", TunnelEndpoint::Register, ""},
      {"GET", "//v1/tunnel/nodes", TunnelEndpoint::NodeList, ""},
      {"GET", "/v1/tunnel/node", TunnelEndpoint::NodeLink, ""},
      {"GET", "/v1/tunnel/dial/node_abc", TunnelEndpoint::Dial, ""},
      {"DELETE", "/v1/tunnel/grants/tgr_x", TunnelEndpoint::GrantDelete, ""},
      {"PUT", "/v1/tunnel/nodes", std::nullopt, "method_not_allowed"},
      {"get", "/v1/tunnel/nodes", std::nullopt, "method_not_allowed"},
      {"GET", "/v1/tunnel/nodes/", std::nullopt, "not_found"},
      {"GET", "/v1/tunnel/dial", std::nullopt, "not_found"},
      {"GET", "/v1/tunnel", std::nullopt, "not_found"},
  };
  for (const auto& c : cases) {
    auto routed = route(c.method, c.path);
    if (c.tag) {
      ASSERT_TRUE(routed) << c.path;
      EXPECT_EQ(routed->tag, *c.tag) << c.path;
    } else {
      ASSERT_FALSE(routed) << c.path;
      EXPECT_EQ(routed.error().code, c.error) << c.path;
    }
  }
  EXPECT_TRUE(is_tunnel_path("/v1/tunnel"));
  EXPECT_FALSE(is_tunnel_path("/v1/tunnels"));
}

TEST_F(TunnelRoutes, RegisteringChecksTheNameAndThePinAndKeepsTheIdOfADevice) {
  const std::string sixty_four(64, 'n');
  struct Case {
    std::string name, pin;
    std::string_view error;  // empty: registered
  };
  // The first name has 66 bytes and fits after trimming; the bytes C2 85 are the UTF-8 form of a
  // control character outside ASCII. The good pin ends in 'c', whose 2 spare bits are zero; 'B'
  // has the value 1 and sets one of them, so strict decoding refuses it although the length is
  // right. The added "=" makes 44 characters.
  const std::vector<Case> cases = {
      {" " + sixty_four + "\t", kPin, ""},
      {sixty_four + "n", kPin, "The node name is 1 to 64 bytes with no control character."},
      {"Ada\tMac", kPin, "The node name is 1 to 64 bytes with no control character."},
      {"Ada\xC2\x85Mac", kPin, "The node name is 1 to 64 bytes with no control character."},
      {"   ", kPin, "The node name is 1 to 64 bytes with no control character."},
      {"Mac", kPin.substr(0, 42) + "B", "The pin is the base64url SHA-256 of the node's certificate (43 characters)."},
      {"Mac", kPin + "=", "The pin is the base64url SHA-256 of the node's certificate (43 characters)."},
  };
  for (const auto& c : cases) {
    auto made = register_node(ada_, c.name, c.pin);
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error().message;
      // The stored name is the trimmed one, without the space and the tab.
      EXPECT_EQ((*made)["name"], sixty_four);
    } else {
      ASSERT_FALSE(made) << c.name;
      EXPECT_EQ(made.error().message, c.error);
    }
  }
  // The device was registered by the first case above, so both calls are updates: id and creation
  // time must stay, and the later name wins.
  auto first = *register_node(ada_, "Mac");
  auto second = *register_node(ada_, "Renamed");
  EXPECT_EQ(second["node_id"], first["node_id"]);
  EXPECT_EQ(second["created_at"], first["created_at"]);
  EXPECT_EQ(second["name"], "Renamed");
  // Skips the five characters of "node_"; the rest of the id is the first label of the public
  // name.
  EXPECT_EQ(second["public_name"], first["node_id"].get<std::string>().substr(5) + ".nodes.example");
  EXPECT_EQ(second["online"], false);
}

TEST_F(TunnelRoutes, TheNinthNodeOfAnAccountIsRefusedButARenameIsNot) {
  // Each node needs a device of its own, since a second call from the same device would rename its
  // node.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(register_node({ada_.account_id, "dev_" + std::to_string(i)}, "Mac " + std::to_string(i)));
  }
  auto ninth = register_node({ada_.account_id, "dev_9"}, "Mac 9");
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().code, "account_limit");
  EXPECT_EQ(ninth.error().message, "This account has 8 nodes.");
  // The account is still full, but a device that has a node is found before the nodes are counted.
  EXPECT_TRUE(register_node({ada_.account_id, "dev_0"}, "Renamed"));
}

TEST_F(TunnelRoutes, DeletesAndGrantsAnswerOnlyTheNodesOwner) {
  const std::string id = (*register_node(ada_, "Mac"))["node_id"];
  const auto path = "/v1/tunnel/nodes/" + id;
  EXPECT_EQ(call(bob_, "DELETE", path).error().message, "No such node.");
  // An id that names no node of the account gets the same message as the node of another account
  // above.
  EXPECT_EQ(call(ada_, "DELETE", "/v1/tunnel/nodes/node_1").error().message, "No such node.");
  // The unknown field is refused before any row is touched, so the node is still there for the
  // checks below.
  EXPECT_EQ(call(ada_, "DELETE", path, R"({"x":1})").error().code, "invalid_request");
  const Json grant_self{{"node_id", id}, {"account_id", ada_.account_id}};
  EXPECT_EQ(call(ada_, "POST", "/v1/tunnel/grants", grant_self.dump()).error().message,
            "The devices of the node's own account need no grant.");
  const Json grant_bob{{"node_id", id}, {"account_id", bob_.account_id}};
  // Bob asks for access for himself and is stopped at the ownership check; the same body from Ada
  // passes that check and fails at the group, as the two share none.
  EXPECT_EQ(call(bob_, "POST", "/v1/tunnel/grants", grant_bob.dump()).error().code, "forbidden");
  EXPECT_EQ(call(ada_, "POST", "/v1/tunnel/grants", grant_bob.dump()).error().code, "not_in_group");
  EXPECT_EQ(call(ada_, "POST", "/v1/tunnel/grants", Json{{"node_id", id}, {"account_id", "bob"}}.dump()).error().message,
            "The account id is not one of Tovrel Connect.");
  // This id has the right form, so the answer comes from the table and not from the check of the
  // form.
  EXPECT_EQ(call(ada_, "DELETE", "/v1/tunnel/grants/tgr_aaaaaaaaaa").error().message, "No such grant.");
  // A blank-padded empty object counts as no body.
  auto deleted = call(ada_, "DELETE", path, " {} ");
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ((*deleted)["node_id"], id);
  EXPECT_EQ(call(ada_, "GET", "/v1/tunnel/nodes")->size(), 0u);
  // The account is its own only counterpart here and is skipped, so nothing ends.
  EXPECT_EQ(*grants_end_between(*hub_, ada_.account_id, {ada_.account_id}, 100), 0u);
}

}  // namespace
}  // namespace tovrel_relay::server::tunnel

namespace tovrel_relay::server::tunnel {
namespace {

// Keys each row by account and month with a space between, such as "acc_old 202512". An error
// gives an empty or shorter map, so the tests look for rows that must be present as well as for
// rows that must be gone.
std::map<std::string, std::uint64_t> stored_bytes(hub::Hub& hub) {
  std::map<std::string, std::uint64_t> out;
  (void)hub.directory().store()->with([&](tovrel::sql::Connection& conn) -> error::RelayStatus {
    auto stmt = conn.prepare("SELECT account_id || ' ' || month, bytes FROM tunnel_usage");
    if (!stmt) return {};
    while (stmt->step().value_or(false)) out[stmt->column_text(0)] = static_cast<std::uint64_t>(stmt->column_int(1));
    return {};
  });
  return out;
}

TEST_F(TunnelRoutes, UsageRowsGrowOnlyArePrunedAndGoWithTheirAccount) {
  constexpr std::uint64_t kNow = 1'800'000'000;  // in 2027-01
  auto& store = *hub_->directory().store();
  const std::string a = "acc_aaaaaaaaaa";
  // Four kinds of key: the account itself, a part of its usage, a part of another account's usage
  // that names it, and a lookalike. The lookalike differs where the account id has "_", which LIKE
  // in SQL reads as any character, so a careless pattern would delete it too.
  for (const auto& [key, bytes] : std::vector<std::pair<std::string, std::uint64_t>>{
           {a, 10}, {a + "/ingress", 4}, {"acc_bbbbbbbbbb/dial/" + a, 3}, {"accXaaaaaaaaaa", 5}}) {
    broker_->restore_usage(key, Usage{bytes, 1, 1, 0, 202701});
  }
  ASSERT_TRUE(store.tx([&](tovrel::sql::Connection& conn) -> error::RelayStatus {
    // Rows on both sides of the pruning limit: seen from 202701, the month 202601 is twelve back
    // and must stay, while 202512 is thirteen back and must go.
    if (!conn.exec("INSERT INTO tunnel_usage VALUES ('acc_old', '202512', 1, 1, 1), ('acc_kept', '202601', 1, 1, 1)")) {
      return tovrel::fail("relay_error", "insert");
    }
    return {};
  }));
  // Carries over what earlier flushes wrote; with no change in the counts the second flush writes
  // 0 rows.
  WrittenUsage written;
  auto first = flush_usage(store, *broker_, written, kNow);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*flush_usage(store, *broker_, written, kNow), 0u);
  auto rows = stored_bytes(*hub_);
  EXPECT_EQ(rows.count("acc_old 202512"), 0u);
  EXPECT_EQ(rows.count("acc_kept 202601"), 1u);
  EXPECT_EQ(rows[a + " 202701"], 10u);

  // A stored row larger than the count keeps its values.
  ASSERT_TRUE(store.tx([&](tovrel::sql::Connection& conn) -> error::RelayStatus {
    if (!conn.exec("UPDATE tunnel_usage SET bytes = 99 WHERE account_id = 'acc_aaaaaaaaaa'")) return tovrel::fail("relay_error", "update");
    return {};
  }));
  // Raises the count from 10 to 11 so that the flush has something new to write. The stored 99 is
  // larger and must not shrink.
  broker_->restore_usage(a, Usage{11, 1, 1, 0, 202701});
  ASSERT_TRUE(flush_usage(store, *broker_, written, kNow));
  EXPECT_EQ(stored_bytes(*hub_)[a + " 202701"], 99u);

  // Must remove the account's own rows and the row of the other account that names it, and leave
  // the lookalike.
  ASSERT_TRUE(forget_usage(store, a));
  rows = stored_bytes(*hub_);
  EXPECT_EQ(rows.count(a + " 202701"), 0u);
  EXPECT_EQ(rows.count(a + "/ingress 202701"), 0u);
  EXPECT_EQ(rows.count("acc_bbbbbbbbbb/dial/" + a + " 202701"), 0u);
  EXPECT_EQ(rows.count("accXaaaaaaaaaa 202701"), 1u);
}

}  // namespace
}  // namespace tovrel_relay::server::tunnel
