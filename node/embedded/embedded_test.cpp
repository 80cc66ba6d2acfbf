/*
 * Starts real relays in temporary directories and checks what the node sees of them: which start
 * settings are refused, which addresses are reported, who gets an answer from the tailnet
 * listener, and what remains when a listener dies. The later tests share a fixture that seeds one
 * team by SQL and then works on it from both sides. A run is requested straight on the team's
 * core, as its agent, and then listed, released or denied through the `EmbeddedNode`. Those tests
 * rely on the fixed ids the fixture writes, so a change to its rows reaches all of them.
 */
#include "node/embedded/embedded.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "relay/hub/hub_test_support.hpp"
#include "relay/oauth/clients.hpp"
#include "relay/oauth/connections.hpp"
#include "relay/runs/requests.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/listening_socket.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::embedded {
namespace {

using tovrel::node::backend::NodeConfig;
using tovrel::node::backend::NodeTailnet;

// Settings that start as they are, so a test changes only what it is about. The default key of 64
// bytes is well over the 16-byte minimum, and no further origins are set.
NodeConfig settings(const std::filesystem::path& dir, std::string_view key = std::string(64, 'a')) {
  NodeConfig config;
  config.dir = dir;
  config.key = tovrel::SecretText(key);
  config.origin = "https://100.64.0.7:8444";
  return config;
}

TEST(EmbeddedRelay, InitialisesAnEmptyDirectoryThenOpensTheSameRelayAgain) {
  tovrel::testing::TempDir dir;
  const EmbeddedRelay backend;
  auto node = backend.start(settings(dir.path()));
  ASSERT_TRUE(node) << node.error().message;
  // The settings name no port, so the test can only require that the relay reports the one it
  // really bound.
  EXPECT_TRUE((*node)->node_addr().is_loopback());
  EXPECT_NE((*node)->node_addr().port(), 0);
  EXPECT_FALSE((*node)->tailnet_addr());
  EXPECT_FALSE((*node)->public_addr());
  // `has_team` only asks whether `core` gave a handle, so an empty id, a malformed one and an
  // unknown one must all read as false and not as an error.
  for (const char* team : {"", "not a team", "t_aaaaaaaaaa"}) EXPECT_FALSE((*node)->has_team(team)) << team;
  (*node)->stop();
  EXPECT_TRUE(std::filesystem::exists(dir / "relay.db"));
  // The first relay is stopped before this start, so the two never serve the same directory at
  // once. The same key is used again.
  auto again = backend.start(settings(dir.path()));
  ASSERT_TRUE(again) << again.error().message;
  (*again)->stop();
}

// Each case changes settings that would otherwise start, so a refusal can only come from that
// change. The exact message is compared, which shows that the intended check refused it.
TEST(EmbeddedRelay, RefusesSettingsTheRelayCannotRunWith) {
  struct Case {
    const char* name;
    std::function<void(NodeConfig&, std::optional<NodeTailnet>&)> change;
    std::string message;  // empty: it starts
  };
  // The first two cases sit on either side of the key limit: 15 bytes are refused and 16 start.
  const Case cases[] = {
      {"15-byte key", [](NodeConfig& c, auto&) { c.key = tovrel::SecretText(std::string(15, 'k')); },
       "The master key must have at least 16 bytes."},
      {"16-byte key", [](NodeConfig& c, auto&) { c.key = tovrel::SecretText(std::string(16, 'k')); }, ""},
      {"repeated origins collapse",
       [](NodeConfig& c, auto&) {
         // The two differ only in the trailing slash. Counted as two origins, they would be
         // refused like the next case, because no public listener is set.
         c.origins = {"https://100.64.0.7:8444", "https://100.64.0.7:8444/"};
       },
       ""},
      {"a second origin without the public listener",
       [](NodeConfig& c, auto&) { c.origins = {"https://node.example.com"}; },
       "Further public origins need the public listener."},
      {"a tailnet listener off loopback",
       [](NodeConfig&, std::optional<NodeTailnet>& t) {
         // Built by hand because the test needs an IPv4 address that is not loopback: an empty
         // address gets just a family and a length.
         t = NodeTailnet{"https://100.64.0.7:8444", std::nullopt, tovrel::io::SocketAddr{}, false};
         t->listen.storage.ss_family = AF_INET;
         t->listen.length = sizeof(sockaddr_in);
       },
       "The tailnet listener must be on a loopback address: only the TLS front forwards to it."},
  };
  // A new directory for each case keeps a relay initialised under one case's key from being opened
  // with the key of another.
  for (const auto& c : cases) {
    tovrel::testing::TempDir dir;
    auto config = settings(dir.path());
    std::optional<NodeTailnet> tailnet;
    c.change(config, tailnet);
    // `tailnet` stays empty in all cases but the last, so this call also covers a start with no
    // tailnet at all.
    auto node = EmbeddedRelay().start_on_tailnet(std::move(config), tailnet);
    if (c.message.empty()) {
      ASSERT_TRUE(node) << c.name << ": " << node.error().message;
      (*node)->stop();
    } else {
      ASSERT_FALSE(node) << c.name;
      EXPECT_EQ(node.error().message, c.message) << c.name;
    }
  }
}

TEST(EmbeddedRelay, StartsOnTheTailnetWithALoopbackListener) {
  tovrel::testing::TempDir dir;
  // Port 0 lets the system choose a free port, which the test reads back from `tailnet_addr`.
  auto node = EmbeddedRelay().start_on_tailnet(
      settings(dir.path()),
      NodeTailnet{"https://100.64.0.7:8444", std::nullopt, tovrel::io::SocketAddr::loopback_v4(0), true});
  ASSERT_TRUE(node) << node.error().message;
  ASSERT_TRUE((*node)->tailnet_addr());
  EXPECT_TRUE((*node)->tailnet_addr()->is_loopback());
  EXPECT_NE((*node)->tailnet_addr()->port(), 0);
  (*node)->stop();
}

// What a plain request to `port` gets back when it is sent by `user`; "" when the connection
// ends without a byte. Needs root to act as another user.
std::string answer_as_user(int user, std::uint16_t port) {
  // The script reads until the relay closes, which the request asks for, and prints the first nine
  // bytes behind a fixed prefix. A reset while sending or reading counts as no bytes. The connect
  // itself is outside the `try`, so a refused connection prints no line and is not mistaken for an
  // empty answer.
  const char* script =
      "import socket, sys\n"
      "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=30)\n"
      "data = b''\n"
      "try:\n"
      "    s.sendall(b'GET /healthz HTTP/1.1\\r\\nHost: node\\r\\nConnection: close\\r\\n\\r\\n')\n"
      "    while True:\n"
      "        chunk = s.recv(4096)\n"
      "        if not chunk: break\n"
      "        data += chunk\n"
      "except OSError:\n"
      "    pass\n"
      "print('answer:' + data[:9].decode('latin-1'))\n";
  const std::string id = std::to_string(user);
  // `setpriv` switches user and group and drops the extra groups before Python starts, so the
  // socket belongs to the other user from its creation.
  tovrel::testing::ChildProcess child("/usr/bin/setpriv",
                                      {"--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/python3", "-c",
                                       script, std::to_string(port)});
  // Longer than the script's own socket timeout of 30 seconds, so a stalled connection normally
  // ends in the script first.
  const auto line = child.read_line(std::chrono::seconds(60));
  (void)child.wait();
  // With no line, the child's error output becomes the result and shows up in the failed
  // comparison.
  return line ? *line : "no line: " + child.error_output();
}

TEST(EmbeddedRelay, TheTailnetListenerServesOnlyThisUsersPrograms) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv") || !std::filesystem::exists("/usr/bin/python3")) {
    GTEST_SKIP() << "acting as another user needs root, setpriv and python3";
  }
  tovrel::testing::TempDir dir;
  auto node = EmbeddedRelay().start_on_tailnet(
      settings(dir.path()),
      NodeTailnet{"https://100.64.0.7:8444", std::nullopt, tovrel::io::SocketAddr::loopback_v4(0), true});
  ASSERT_TRUE(node) << node.error().message;
  const auto port = (*node)->tailnet_addr()->port();
  // Another user of the machine could otherwise hold every connection the front needs.
  EXPECT_EQ(answer_as_user(65534, port), "answer:");
  // The test got this far only as user 0, so this is the relay's own user. "HTTP/1.1 " is exactly
  // the nine bytes the script keeps.
  EXPECT_EQ(answer_as_user(0, port), "answer:HTTP/1.1 ");
  (*node)->stop();
}

// A listener that fails stops the relay; the node keeps the relay's error for its owner,
// and the process goes on.
TEST(EmbeddedRelay, AFailedListenerStopsTheNodeWhichKeepsTheRelaysError) {
  tovrel::testing::TempDir dir;
  auto node = EmbeddedRelay().start(settings(dir.path()));
  ASSERT_TRUE(node) << node.error().message;
  EXPECT_FALSE((*node)->failure());
  // Finds the relay's listening socket by its port, since the node offers no access to it.
  const int fd = tovrel::testing::listening_fd((*node)->node_addr().port());
  ASSERT_GE(fd, 0);
  // Shutting the socket down, instead of closing it, leaves the descriptor number in use, so no
  // other file can take that number while the accept thread still holds it.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);  // accept fails from now on

  // The accept thread records the failure on its own time, so the test polls for up to ten
  // seconds. The assertion after the loop tells a recorded failure from a timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(*node)->failure() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto failure = (*node)->failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, "relay_error");
  EXPECT_EQ(failure->message, "The listener failed.");
  (*node)->stop();  // completes and closes every team
}

namespace backend = tovrel::node::backend;

// Stands for each item's value. It has to pass the checks on host values, because a release with
// values that fail them ends in a denied run.
constexpr std::string_view kValue = "sk_test_51HxAbCdEfGhIjKlMnOpQrStUvWxYz0123456789";

// A running node whose team has an agent and two items kept in the owner's vault (their
// relay values are the marker), and the agent's runs over them.
class EmbeddedRuns : public server::hub::testing::RelayDir {
 protected:
  // The team is added to the directory before the node starts on it, and the rows are then written
  // through the core the node hands out.
  void SetUp() override {
    make_directory();
    team_ = add_team("Platform").id.str();
    auto settings = config();
    // Empty unless a derived fixture filled `origins_` before it called this.
    settings.public_origins_list = origins_;
    auto node = EmbeddedNode::start(std::move(settings));
    ASSERT_TRUE(node) << node.error().message;
    // `EmbeddedNode` can be moved into a new object but not assigned, so the optional builds it in
    // place.
    node_.emplace(std::move(*node));
    auto core = node_->core(team_);
    ASSERT_TRUE(core);
    core_ = *core;
    // The rows hang together by fixed ids: agent 1 belongs to member 1, the grant gives that
    // member collection 1, and both items lie in it. The expiry is far ahead, so the agent stays
    // valid.
    ASSERT_TRUE(server::hub::testing::exec(
        *core_->store(),
        "INSERT INTO agent (id, member_id, name, token_hash, created_at, expires_at) VALUES (1, 1, 'ci', x'01', 1, "
        "99999999999);"
        "INSERT INTO collection (id, name, policy, created_at) VALUES (1, 'deploy', '{}', 1);"
        "INSERT INTO access_grant (collection_id, member_id, created_by, created_at) VALUES (1, 1, 1, 1);"
        "INSERT INTO item (id, collection_id, name, env_name, uid, sealed, hosts, environment, risk, scope,"
        " reversibility, created_by, created_at) VALUES"
        " (1, 1, 'Stripe', 'STRIPE_KEY', 'u1', x'00', '[\"api.stripe.com\"]', 'development', 'low', 'read-only',"
        " 'reversible', 1, 1),"
        " (2, 1, 'Stripe 2', 'STRIPE_KEY_2', 'u2', x'00', '[\"api.stripe.com\"]', 'development', 'low', 'read-only',"
        " 'reversible', 1, 1);"));
  }
  // GoogleTest calls this even when `SetUp` stopped at a failed assertion, and then there may be
  // no node yet.
  void TearDown() override {
    if (node_) node_->stop();
  }

  // Asks for a run as agent 1 directly on the core, because the node offers only the owner's side.
  // A refusal is recorded as a test failure and returns 0; `ASSERT_TRUE` cannot be used in a
  // function that returns a value.
  std::uint64_t request(std::vector<ids::ItemId> items = {ids::ItemId(1), ids::ItemId(2)}) {
    api::RunRequest asked;
    asked.items = std::move(items);
    asked.command = {"curl", "https://api.stripe.com/v1/charges"};
    asked.purpose = "list charges";
    auto view = server::decide::request_run(*core_, server::decide::Caller{ids::AgentId(1), ids::MemberId(1), nullptr},
                                            asked, now_unix());
    EXPECT_TRUE(view) << view.error().message;
    return view ? view->run_id.value : 0;
  }
  // The values carry no item id, so a test makes a wrong set simply by asking for a count that
  // differs from the run's items.
  static std::vector<backend::NodeSecret> values(std::size_t count) {
    std::vector<backend::NodeSecret> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back({tovrel::SecretText(kValue)});
    return out;
  }

  std::vector<std::string> origins_;
  std::string team_;
  std::optional<EmbeddedNode> node_;
  // Declared after `node_`, so this handle is let go before the node is destroyed.
  server::CoreHandle core_;
};

class TwoOrigins : public EmbeddedRuns {
 protected:
  void SetUp() override {
    // Must be set before the base `SetUp`, which copies the list into the relay's settings.
    origins_ = {"http://127.0.0.1:8444", "https://node.example.com"};
    EmbeddedRuns::SetUp();
  }
};

TEST_F(TwoOrigins, ARunOfAnAgentConnectedThroughTheSecondOriginIsProxiedThere) {
  // The client id is made for the second origin. The row below ties it to the team and agent 1 in
  // the hub's directory store, and `agent_origin` must get that origin back from it.
  auto client = server::oauth::make_client_id(origins_[1], origins_);
  ASSERT_TRUE(client);
  ASSERT_TRUE(server::hub::testing::exec(
      *node_->hub()->directory().store(),
      "INSERT INTO oauth_refresh (token_hash, family, client_id, team_id, agent_id, created_at, expires_at) VALUES "
      "(x'01', 'f', '" + *client + "', '" + team_ + "', 1, 1, 99999999999)"));
  auto connected = server::oauth::agent_origin(*node_->hub(), *core_, 1);
  ASSERT_TRUE(connected);
  EXPECT_EQ(*connected, origins_[1]);
  const auto run = request();
  ASSERT_TRUE(node_->release(team_, run, values(2), "fine"));
  auto view = server::approvals::get_run(*core_, ids::AgentId(1), ids::RunId(run), 0, now_unix());
  ASSERT_TRUE(view) << view.error().message;
  ASSERT_TRUE(view->session);
  // Without this the loop below would pass on an empty list of URLs.
  ASSERT_FALSE(view->session->base_urls.empty());
  for (const auto& [name, url] : view->session->base_urls) {
    EXPECT_TRUE(url.starts_with("https://node.example.com/p/")) << name << " " << url;
  }
}

TEST_F(EmbeddedRuns, APendingRunIsListedThenReleasedWithTheOwnersValues) {
  const auto run = request();
  // A timeout of zero makes this a plain look at what is pending now.
  auto waiting = node_->wait_pending(team_, std::chrono::seconds(0));
  ASSERT_TRUE(waiting) << waiting.error().message;
  ASSERT_EQ(waiting->size(), 1U);
  const auto& pending = waiting->front();
  EXPECT_EQ(pending.run_id, run);
  EXPECT_EQ(pending.agent, "ci");
  ASSERT_EQ(pending.items.size(), 2U);
  // The second entry shows that the items keep the order in which the run asked for them.
  EXPECT_EQ(pending.items[1].env_name, "STRIPE_KEY_2");
  EXPECT_EQ(pending.command.front(), "curl");

  auto released = node_->release(team_, run, values(2), "");
  ASSERT_TRUE(released) << released.error().message;
  EXPECT_EQ(released->status, backend::RunStatus::ready);
  EXPECT_TRUE(released->session_expires_at);
  // The first release moved the run out of pending, so a repeat must be refused by code and not
  // released twice.
  auto again = node_->release(team_, run, values(2), "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "run_not_pending");
  auto empty = node_->wait_pending(team_, std::chrono::seconds(0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(EmbeddedRuns, ValuesThatDoNotCheckDenyTheRun) {
  const auto run = request();
  // One value for a run of two items. The call itself succeeds, and the refusal is in the state it
  // returns, so a caller has to look at `status` as well as at the error.
  auto released = node_->release(team_, run, values(1), "");
  ASSERT_TRUE(released) << released.error().message;
  EXPECT_EQ(released->status, backend::RunStatus::denied);
  EXPECT_EQ(released->note, "The values from the owner's host did not check.");
}

TEST_F(EmbeddedRuns, TheOwnersDenyKeepsItsReasonWithinItsLimit) {
  const auto run = request();
  // 501 bytes is one over the limit. The state read below shows that the refusal left the run
  // pending, so the owner can still answer it.
  auto too_long = node_->deny(team_, run, std::string(501, 'r'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "The reason is at most 500 bytes and has no NUL.");
  auto state = node_->run_state(team_, run);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, backend::RunStatus::pending);
  // An empty reason is allowed and is replaced by a standard note.
  auto denied = node_->deny(team_, run, "");
  ASSERT_TRUE(denied) << denied.error().message;
  EXPECT_EQ(denied->status, backend::RunStatus::denied);
  EXPECT_EQ(denied->note, "Denied by the owner's host.");
  auto unknown = node_->run_state("t_aaaaaaaaaa", run);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "No such team.");
}

TEST_F(EmbeddedRuns, TheOwnerAnswersAConnectRequestOnce) {
  auto& hub = *node_->hub();
  const auto now = now_unix();
  // These rows go into the hub's directory store, because a connect request belongs to no team
  // until it is granted. It lasts 300 seconds from `now`, so it is still open throughout the test.
  ASSERT_TRUE(server::hub::testing::exec(
      *hub.directory().store(),
      "INSERT INTO oauth_client (client_id, client_name, redirect_uris, created_at) VALUES ('c_1', 'Claude', "
      "'[\"http://127.0.0.1:9/cb\"]', " + std::to_string(now) + ");"
      "INSERT INTO connect_request (id, client_id, redirect_uri, code_challenge, match_code, status, created_at, "
      "expires_at) VALUES ('r1', 'c_1', 'http://127.0.0.1:9/cb', 'x', 'ACD-EFG', 'pending', " + std::to_string(now) +
      ", " + std::to_string(now + 300) + ");"));
  auto listed = node_->pending_connects();
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(listed->front().client_name, "Claude");
  EXPECT_EQ(listed->front().redirect_uri, "http://127.0.0.1:9/cb");
  // The team has no agent 9. The refusal must not use up the request, which the next answer shows
  // by succeeding.
  auto nobody = node_->decide_connect("r1", backend::ConnectGrant{team_, 9});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message, "No such agent.");
  ASSERT_TRUE(node_->decide_connect("r1", std::nullopt));
  listed = node_->pending_connects();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // The request was settled by the answer above, so even the same answer again is refused.
  auto late = node_->decide_connect("r1", std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "connect_not_pending");
}

}  // namespace
}  // namespace tovrel_relay::embedded
