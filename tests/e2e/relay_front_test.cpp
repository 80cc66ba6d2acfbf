// The relay in-process on loopback, as the node commands and the app's embedded node start
// it: its front door answered over real sockets, a team made from an operator's team code,
// its audit rows read back from the stores, a flood of connections beyond its limit, and
// stops with requests in flight and after a listener failed.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/build_commit.hpp"
#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "relay/directory/directory.hpp"
#include "relay/operator/operator_socket.hpp"
#include "relay/plainhttp/server_fixture.hpp"
#include "relay/secret/tokens.hpp"
#include "relay/store_teams/store.hpp"
#include "relay/serving/relay.hpp"
#include "tests/support/listening_socket.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/relay_team.hpp"
#include "tests/support/stock_sqlcipher.hpp"
#include "tests/support/team_store_v3.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server {
namespace {

using namespace std::chrono_literals;
using plainhttp::testing::Answer;
using plainhttp::testing::RawClient;

const std::string kUnauthenticated =
    R"({"ok":false,"error":{"code":"unauthenticated","message":"The token is missing, unknown, or revoked."}})";

config::RelayConfig front_relay_config(const std::filesystem::path& dir, bool operator_socket = false) {
  config::RelayConfig config;
  config.operator_socket = operator_socket;
  config.data_dir = dir;
  config.backups_dir = dir / "backups";
  config.public_url = "http://127.0.0.1:8444";
  config.master_key = tovrel::SecretText(std::string_view("the relay's master key, long enough"));
  config.listen = tovrel::io::SocketAddr::loopback_v4(0);
  return config;
}

std::vector<std::string> audit_rows(store::Store& store) {
  return store
      .with([](tovrel::sql::Connection& conn) -> error::RelayResult<std::vector<std::string>> {
        auto st = conn.prepare("SELECT actor || ' ' || action || ' ' || detail FROM audit ORDER BY id");
        if (!st) return tovrel::fail(store::db(st.error()));
        std::vector<std::string> rows;
        while (true) {
          auto row = st->step();
          if (!row || !*row) break;
          rows.push_back(st->column_text(0));
        }
        return rows;
      })
      .value_or(std::vector<std::string>{});
}

std::string request(std::string_view method, std::string_view target, std::string_view token = {},
                    std::string_view extra = {}) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) out += "Authorization: Bearer " + std::string(token) + "\r\n";
  out += std::string(extra);
  return out + "\r\n";
}

std::optional<Answer> ask(std::uint16_t port, const std::string& bytes) {
  RawClient client(port);
  if (!client.send(bytes)) return std::nullopt;
  return client.answer();
}

// The open-file limit raised toward `wanted` as far as the hard limit lets; the limit now.
rlim_t raise_open_files(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  }
  return limit.rlim_cur;
}

// A figure of this process from /proc/self/status ("VmRSS" in KiB, "Threads"); 0 when absent.
std::uint64_t own_status(std::string_view name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

class RelayFront : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = front_relay_config(dir_.path());
    ASSERT_TRUE(Relay::init_empty(config_));
    auto team = testing::make_team(config_);
    ASSERT_TRUE(team) << team.error().message;
    team_ = std::move(*team);
  }

  RunningRelay start(ServeOptions options = {}) {
    auto running = Relay::start(front_relay_config(dir_.path()), std::move(options));
    EXPECT_TRUE(running) << running.error().message;
    return std::move(*running);
  }

  tovrel::testing::TempDir dir_;
  config::RelayConfig config_;
  testing::MadeTeam team_;
};

TEST_F(RelayFront, AnswersHealthAndRefusesWhatItDoesNotServe) {
  auto relay = start();
  const auto port = relay.main_addr().port();
  ASSERT_NE(port, 0);

  auto health = ask(port, request("GET", "/healthz"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(health->body, "ok\n");
  EXPECT_EQ(health->header("x-tovrel-relay-version"), TOVREL_VERSION);
  // The commit the binary was built from, the one Settings › Updates names.
  const std::string commit(tovrel::build::commit());
  EXPECT_EQ(health->header("x-tovrel-relay-commit"), commit.empty() ? "unknown" : commit);
  EXPECT_EQ(health->header("x-tovrel-relay-mode"), "relay");

  auto me = ask(port, request("GET", "/v1/me"));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status_line, "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(me->body, kUnauthenticated);

  const std::tuple<std::string, std::string, std::string> refusals[] = {
      {request("GET", "/v1/me/"), "404", R"({"ok":false,"error":{"code":"not_found","message":"No such path."}})"},
      {request("PATCH", "/v1/feed"), "405",
       R"({"ok":false,"error":{"code":"method_not_allowed","message":"This path does not allow this method."}})"},
      {request("GET", "/v1/me", {}, "Upgrade: websocket\r\nConnection: upgrade\r\n"), "400",
       R"({"ok":false,"error":{"code":"invalid_request","message":"This route does not upgrade the connection."}})"},
      {request("POST", "/v1/join", "tovrel_mbr_" + std::string(64, 'c'), "Content-Length: 2\r\n") + "{}", "401",
       kUnauthenticated},
  };
  for (const auto& [bytes, status, body] : refusals) {
    auto answer = ask(port, bytes);
    ASSERT_TRUE(answer) << bytes;
    EXPECT_EQ(answer->status_line.substr(9, 3), status) << bytes;
    EXPECT_EQ(answer->body, body) << bytes;
  }
}

TEST_F(RelayFront, ServesAnAuthenticatedCallAndAuditsRefusedTokensWithoutThem) {
  const std::string other_team_token = "tovrel_mbr_t_zzzzzzzzzz_" + std::string(64, 'd');
  const std::string wrong_token = "tovrel_mbr_" + team_.id.str() + "_" + std::string(64, 'e');
  {
    auto relay = start();
    const auto port = relay.main_addr().port();
    auto approve = ask(port, request("POST", "/v1/approvals/7/approve", team_.manager_token, "Content-Length: 0\r\n"));
    ASSERT_TRUE(approve);
    EXPECT_EQ(approve->status_line, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(approve->body,
              R"({"ok":false,"error":{"code":"approve_on_host","message":"The keys are on the owner's host. Approve there with tovrel-team host."}})");

    // Sync is a device's: a member token is refused before its query or header is read.
    for (const auto& [method, target] : {std::pair{"GET", "/v1/sync/snapshot"}, {"GET", "/v1/sync/head?wait=26"},
                                         {"DELETE", "/v1/sync"}}) {
      auto answer = ask(port, request(method, target, team_.manager_token));
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body, kUnauthenticated) << target;
    }

    // A manager is no agent: refused, counted and audited in the team.
    auto access = ask(port, request("GET", "/v1/access", team_.manager_token));
    ASSERT_TRUE(access);
    EXPECT_EQ(access->body, kUnauthenticated);
    auto mcp = ask(port, request("POST", "/mcp", other_team_token, "Content-Length: 2\r\n") + "{}");
    ASSERT_TRUE(mcp);
    EXPECT_EQ(mcp->status_line, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(mcp->header("WWW-Authenticate"),
              R"(Bearer resource_metadata="http://127.0.0.1:8444/.well-known/oauth-protected-resource/mcp", scope="tovrel", error="invalid_token")");
    auto wrong = ask(port, request("GET", "/v1/members", wrong_token));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->body, kUnauthenticated);
    relay.stop();
  }
  auto dir = directory::Directory::open(config_);
  ASSERT_TRUE(dir) << dir.error().message;
  const auto directory_rows = audit_rows(*dir->store());
  auto team_store = store::Store::open_team(config_.team_path(team_.id), team_.file_key);
  ASSERT_TRUE(team_store) << team_store.error().message;
  const auto team_rows = audit_rows(**team_store);

  EXPECT_NE(std::find(directory_rows.begin(), directory_rows.end(),
                      R"(edge auth_failed {"code":"unauthenticated","path_kind":"mcp"})"),
            directory_rows.end());
  // One refusal row per key every 10 seconds: the second bad token of the team is not written.
  EXPECT_NE(std::find(team_rows.begin(), team_rows.end(),
                      R"(edge auth_failed {"code":"unauthenticated","path_kind":"agent"})"),
            team_rows.end());
  for (const auto& rows : {directory_rows, team_rows}) {
    for (const auto& row : rows) {
      for (const auto& token : {team_.manager_token, other_team_token, wrong_token}) {
        EXPECT_EQ(row.find(token), std::string::npos) << row;
      }
    }
  }
}

// The operator's road to a new team: a team code from "admin.sock", then POST /v1/teams
// by the owner's device with that code, once.
TEST_F(RelayFront, MakesATeamFromTheOperatorsTeamCodeOnce) {
  const auto config = front_relay_config(dir_.path(), true);
  auto running = Relay::start(front_relay_config(dir_.path(), true), {});
  ASSERT_TRUE(running) << running.error().message;
  const auto socket = operator_commands::socket_path(config);
  struct stat mode{};
  ASSERT_EQ(::lstat(socket.c_str(), &mode), 0);
  EXPECT_EQ(mode.st_mode & 0777, 0600u);

  auto code = operator_commands::send(socket, operator_commands::TeamCode{2});
  ASSERT_TRUE(code) << code.error().message;
  ASSERT_TRUE((*code)["code"].is_string()) << code->dump();

  const auto key = *tovrel::crypto::P256Key::generate();
  const std::string body = tovrel::json::Json{{"code", (*code)["code"]},
                                              {"team", "Research"},
                                              {"owner", "ada"},
                                              {"device_name", "laptop"},
                                              {"public_key", tovrel::codec::base64url_encode(key.public_key())}}
                               .dump();
  const auto post = request("POST", "/v1/teams", {}, fmt::format("Content-Length: {}\r\n", body.size())) + body;
  const auto port = running->main_addr().port();
  auto made = ask(port, post);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status_line, "HTTP/1.1 200 OK") << made->body;
  auto answer = tovrel::json::parse_strict(made->body);
  ASSERT_TRUE(answer) << made->body;
  const auto& result = (*answer)["result"];
  ASSERT_TRUE(result["team_id"].is_string()) << made->body;
  EXPECT_TRUE(result["member_id"].is_string() || result["member_id"].is_number()) << made->body;
  EXPECT_FALSE(result.contains("secret"));
  const std::string team_id = result.value("team_id", "");
  auto team = ids::TeamId::parse(team_id);
  ASSERT_TRUE(team);
  EXPECT_NE(running->hub()->team(*team), nullptr);
  ASSERT_EQ(::lstat(config.team_path(*team).c_str(), &mode), 0);
  EXPECT_EQ(mode.st_mode & 0777, 0600u);
  // The live file opens in stock SQLCipher with the team's key from the directory, and with
  // no other.
  const std::string file_key =
      tovrel::testing::stock_query(config.data_dir / "relay.db", "the relay's master key, long enough",
                                   "SELECT file_key FROM team WHERE id = '" + team->str() + "'");
  EXPECT_EQ(tovrel::testing::stock_query(config.team_path(*team), file_key, "SELECT name FROM member"), "ada");
  for (const std::string_view wrong : {std::string_view("the relay's master key, long enough"),
                                       std::string_view(file_key).substr(1)}) {
    EXPECT_EQ(tovrel::testing::stock_query(config.team_path(*team), wrong, "SELECT count(*) FROM member"),
              "not readable")
        << wrong;
  }

  auto again = ask(port, post);
  ASSERT_TRUE(again);
  EXPECT_NE(again->status_line, "HTTP/1.1 200 OK") << again->body;
  running->stop();
  EXPECT_FALSE(std::filesystem::exists(socket)) << "the socket outlived its relay";
}

// A relay of an earlier release left a team store at version 3: the relay started on that
// folder carries it to version 8, keeping the file as it was before each step, and serves
// the team.
TEST_F(RelayFront, ServesATeamWhoseStoreItCarriedForwardFromVersion3) {
  const auto path = config_.team_path(team_.id);
  for (const auto* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  std::string hash;
  for (auto b : secret::token_hash(team_.manager_token)) hash += fmt::format("{:02x}", b);
  const auto v3 = tovrel::testing::team_store_v3_schema(
      "INSERT INTO member (name, role, token_hash, created_at) VALUES ('bob', 'manager', x'" + hash + "', 100);");
  ASSERT_TRUE(store::Store::create_at(path, team_.file_key, v3.c_str()));
  const std::string before = tovrel::testing::stock_query(path, team_.file_key, "SELECT name FROM member ORDER BY id");
  ASSERT_EQ(before, "ada,bob");

  auto running = start();
  auto members = ask(running.main_addr().port(), request("GET", "/v1/members", team_.manager_token));
  ASSERT_TRUE(members);
  EXPECT_EQ(members->status_line, "HTTP/1.1 200 OK") << members->body;
  EXPECT_NE(members->body.find("\"ada\""), std::string::npos) << members->body;
  EXPECT_EQ(tovrel::testing::stock_query(path, team_.file_key, "PRAGMA user_version"), "8");
  running.stop();

  for (int version = 4; version <= 8; ++version) {
    const auto copy = fmt::format("{}.pre-v{}", path.string(), version);
    SCOPED_TRACE(copy);
    struct stat mode{};
    ASSERT_EQ(::lstat(copy.c_str(), &mode), 0);
    EXPECT_EQ(mode.st_mode & 0777, 0600u);
    EXPECT_EQ(tovrel::testing::stock_query(copy, team_.file_key, "PRAGMA user_version"), std::to_string(version - 1));
    EXPECT_EQ(tovrel::testing::stock_query(copy, team_.file_key, "SELECT name FROM member ORDER BY id"), before);
  }
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".pre-v3"));
}

// The operator's backup through "admin.sock" while the relay serves: a finished folder
// whose files are those of its manifest, and copies that stock SQLCipher opens with the
// keys of the live files (the team's file key, the relay's master key) and no other.
TEST_F(RelayFront, BacksUpATeamStoreThatStockSqlcipherOpensWithTheTeamKey) {
  const auto config = front_relay_config(dir_.path(), true);
  auto running = Relay::start(front_relay_config(dir_.path(), true), {});
  ASSERT_TRUE(running) << running.error().message;
  const auto port = running->main_addr().port();
  auto members = ask(port, request("GET", "/v1/members", team_.manager_token));
  ASSERT_TRUE(members);
  ASSERT_EQ(members->status_line, "HTTP/1.1 200 OK") << members->body;

  auto manifest = operator_commands::send(operator_commands::socket_path(config), operator_commands::Backup{});
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(ask(port, request("GET", "/healthz"))->status_line, "HTTP/1.1 200 OK");
  running->stop();

  const std::filesystem::path made = (*manifest)["dir"].get<std::string>();
  EXPECT_EQ(made.parent_path(), config.backups_dir);
  std::set<std::string> listed{"MANIFEST.json"};
  for (const auto& file : (*manifest)["files"]) listed.insert(file["name"].get<std::string>());
  std::set<std::string> on_disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(made)) {
    if (entry.is_regular_file()) on_disk.insert(std::filesystem::relative(entry.path(), made).string());
  }
  EXPECT_EQ(on_disk, listed);
  const auto team_copy = made / "teams" / (team_.id.str() + ".db");
  EXPECT_EQ(tovrel::testing::stock_query(team_copy, team_.file_key, "SELECT name FROM member ORDER BY id"),
            "ada,bob");
  EXPECT_EQ(tovrel::testing::stock_query(made / "relay.db", "the relay's master key, long enough",
                                         "SELECT id FROM team"),
            team_.id.str());
  EXPECT_EQ(tovrel::testing::stock_query(team_copy, "the relay's master key, long enough", "SELECT count(*) FROM member"),
            "not readable");
}

TEST_F(RelayFront, RefusesAPeerAfterTwentyBadTokensButStillAnswersItsHealthProbe) {
  auto relay = start();
  const auto port = relay.main_addr().port();
  for (int i = 0; i < 20; ++i) {
    auto refused = ask(port, request("GET", "/v1/members", "tovrel_mbr_" + std::string(64, 'f')));
    ASSERT_TRUE(refused);
    ASSERT_EQ(refused->body, kUnauthenticated) << i;
  }
  auto limited = ask(port, request("GET", "/v1/members", team_.manager_token));
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status_line, "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(limited->header("Retry-After"), "60");
  EXPECT_EQ(ask(port, request("GET", "/healthz"))->status_line, "HTTP/1.1 200 OK");
}

TEST_F(RelayFront, StopsWithRequestsInFlightAnsweringOrClosingEach) {
  auto relay = start();
  const auto port = relay.main_addr().port();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 4; ++i) {
    // A body that never arrives whole keeps its request thread reading.
    auto client = std::make_unique<RawClient>(port, 20s);
    ASSERT_TRUE(client->send(request("POST", "/v1/approvals/1/deny", team_.manager_token, "Content-Length: 100\r\n") +
                             "{\"reason\""));
    clients.push_back(std::move(client));
  }
  auto idle = std::make_unique<RawClient>(port, 20s);  // a connection without a request
  std::this_thread::sleep_for(300ms);
  // Whole requests that write to the team's store, sent just as the stop begins.
  std::vector<std::unique_ptr<RawClient>> writers;
  for (int i = 0; i < 8; ++i) {
    const std::string body = fmt::format(R"({{"name":"written {}"}})", i);
    auto writer = std::make_unique<RawClient>(port, 20s);
    ASSERT_TRUE(writer->send(request("POST", "/v1/collections", team_.manager_token,
                                     fmt::format("Content-Length: {}\r\n", body.size())) +
                             body));
    writers.push_back(std::move(writer));
  }

  auto stopped = std::async(std::launch::async, [&] { relay.stop(); });
  ASSERT_EQ(stopped.wait_for(15s), std::future_status::ready) << "stop returns";
  for (auto& client : clients) {
    // Answered or closed, never left hanging: the read ends well before its 20 seconds.
    const auto began = std::chrono::steady_clock::now();
    auto rest = client->rest();
    EXPECT_TRUE(rest.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  }
  EXPECT_TRUE(idle->rest().has_value());
  for (auto& writer : writers) {
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(writer->rest().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  }
  // The request threads end on their own once their connections closed; the leak check at
  // the program's exit must not meet one of them still ending, its OpenSSL state not yet freed.
  std::this_thread::sleep_for(500ms);
  // No store is left with a hot journal: every write committed or rolled back.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with("-journal")) << entry.path();
  }
}

TEST_F(RelayFront, AnswersBusyBeyondItsRequestSlotsAndServesAgainOnceOneIsFree) {
  ServeOptions options;
  options.slots = {1, 0, 0, 0};
  auto relay = start(std::move(options));
  const auto port = relay.main_addr().port();
  auto holding = std::make_unique<RawClient>(port);
  ASSERT_TRUE(holding->send(request("POST", "/v1/approvals/1/deny", team_.manager_token, "Content-Length: 10\r\n") + "{"));
  std::this_thread::sleep_for(300ms);

  auto busy = ask(port, request("GET", "/v1/members", team_.manager_token));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(busy->header("Retry-After"), "2");
  EXPECT_EQ(busy->body, R"({"ok":false,"error":{"code":"busy","message":"The relay is busy. Try again in a moment."}})");
  EXPECT_EQ(ask(port, request("GET", "/healthz"))->status_line, "HTTP/1.1 200 OK") << "health checks have their own slots";

  ASSERT_TRUE(holding->send("}        "));  // the body completes; its request ends and frees the slot
  auto held = holding->answer();
  ASSERT_TRUE(held);
  std::this_thread::sleep_for(100ms);
  auto again = ask(port, request("GET", "/v1/members", team_.manager_token));
  ASSERT_TRUE(again);
  EXPECT_NE(again->status_line, "HTTP/1.1 503 Service Unavailable");
}

TEST_F(RelayFront, TwoThousandConnectionsAtOnceAreHeldToTheLimitAndTheRestClosedAtOnce) {
  constexpr std::size_t kConnections = 2'000;
  constexpr std::size_t kLimit = plainhttp::kMaxConnections;
  // The test's own end of each connection, and three descriptors in the relay for each one
  // it holds (the accepted socket and the duplicates of its deadline and read half).
  const rlim_t needed = kConnections + 3 * kLimit + 512;
  if (raise_open_files(needed) < needed) {
    GTEST_SKIP() << "the open-file limit cannot reach " << needed << " descriptors here";
  }
  auto relay = start();
  const auto port = relay.main_addr().port();
  ASSERT_EQ(ask(port, request("GET", "/healthz"))->status_line, "HTTP/1.1 200 OK");
  const auto rss_before = own_status("VmRSS");
  const auto threads_before = own_status("Threads");

  // None of them sends anything: a held connection waits up to 5 s for its request head,
  // while the relay closes each one beyond the limit as soon as it accepts it.
  std::vector<tovrel::io::Socket> clients;
  clients.reserve(kConnections);
  for (std::size_t i = 0; i < kConnections; ++i) {
    auto client = tovrel::io::connect_tcp(tovrel::io::SocketAddr::loopback_v4(port), 5s);
    ASSERT_TRUE(client) << "connection " << i << ": " << client.error().detail;
    clients.push_back(std::move(*client));
  }
  std::vector<pollfd> watched;
  for (const auto& client : clients) watched.push_back({client.fd(), POLLIN | POLLRDHUP, 0});
  std::size_t closed = 0;
  const auto limit = std::chrono::steady_clock::now() + 4s;
  while (closed < kConnections - kLimit && std::chrono::steady_clock::now() < limit) {
    ASSERT_GE(::poll(watched.data(), watched.size(), 100), 0);
    for (auto& entry : watched) {
      if (entry.fd >= 0 && entry.revents != 0) {
        ++closed;
        entry.fd = -1;  // poll skips it from now on
      }
    }
  }
  EXPECT_EQ(closed, kConnections - kLimit) << "every connection beyond the limit is closed, and only those";
  // Closed without an answer: the client reads the end of the stream, or a reset.
  std::size_t answered = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (watched[i].fd >= 0) continue;
    std::uint8_t byte = 0;
    auto read = clients[i].read_some({&byte, 1});
    if (read && *read > 0) ++answered;
  }
  EXPECT_EQ(answered, 0u);

  // One worker thread a held connection at most, and the memory the workers' stacks and
  // buffers touch: under 128 KiB a held connection, sanitizer bookkeeping included (about
  // 90 KiB here). A relay that gave the refused ones a worker too would pass that bound.
  const auto rss_held = own_status("VmRSS");
  const auto threads_held = own_status("Threads");
  // A few workers more than the held connections may live for a moment: one that a taken
  // place freed is still ending when the newcomer's task comes, which then starts another
  // (more so on a loaded machine). A worker for each refused connection would be ~1,000.
  EXPECT_LE(threads_held, threads_before + kLimit + 32);
  EXPECT_LT(rss_held, rss_before + kLimit * 128) << "KiB of VmRSS, from " << rss_before;
  RecordProperty("rss_growth_kib", std::to_string(rss_held > rss_before ? rss_held - rss_before : 0));

  // At the limit, a newcomer takes the place of the held connection that has waited longest
  // for its head, so silent connections that fill the table keep no one out.
  RawClient over(port, 2s);
  ASSERT_TRUE(over.send(request("GET", "/healthz")));
  const auto served = over.answer();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status_line, "HTTP/1.1 200 OK");

  // Once they close, the relay serves a member's request again: its workers see each end
  // of stream in turn, so the first tries may still meet the limit.
  clients.clear();
  std::optional<Answer> members;
  EXPECT_TRUE(tovrel::testing::eventually(
      [&] {
        members = ask(port, request("GET", "/v1/members", team_.manager_token));
        return members.has_value();
      },
      10s));
  ASSERT_TRUE(members);
  EXPECT_EQ(members->status_line, "HTTP/1.1 200 OK") << members->body;
}

TEST_F(RelayFront, KeepsAClientsConnectionOnTheMainListenerForItsNextRequests) {
  auto relay = start();
  RawClient client(relay.main_addr().port(), 20s);
  for (const auto& [target, token] : {std::pair{"/healthz", std::string()}, {"/v1/members", team_.manager_token},
                                      {"/healthz", std::string()}}) {
    ASSERT_TRUE(client.send(request("GET", target, token))) << target;
    auto answer = client.answer();
    ASSERT_TRUE(answer) << target;
    EXPECT_EQ(answer->status_line, "HTTP/1.1 200 OK") << target << ": " << answer->body;
    EXPECT_FALSE(answer->header("Connection")) << target;
  }
  // A client that asks to close gets its answer, and then the end of the connection.
  ASSERT_TRUE(client.send(request("GET", "/healthz", {}, "Connection: close\r\n")));
  auto last = client.answer();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header("Connection"), "close");
  EXPECT_TRUE(client.closed_without_answer());
}

TEST_F(RelayFront, ATailnetAddressStartsItsListenerAndALocalOneOnAFreePort) {
  auto settings = front_relay_config(dir_.path());
  settings.tailnet_listener = tovrel::io::SocketAddr::loopback_v4(0);
  auto relay = Relay::start(std::move(settings));
  ASSERT_TRUE(relay) << relay.error().message;
  ASSERT_TRUE(relay->tailnet_addr() && relay->local_addr());
  EXPECT_NE(relay->tailnet_addr()->port(), relay->local_addr()->port());
  for (const auto port : {relay->tailnet_addr()->port(), relay->local_addr()->port()}) {
    // The limited tailnet scope serves member routes only.
    auto vaults = ask(port, request("GET", "/v1/collections", team_.manager_token));
    ASSERT_TRUE(vaults);
    EXPECT_EQ(vaults->status_line, "HTTP/1.1 404 Not Found");
    auto me = ask(port, request("GET", "/v1/me"));
    ASSERT_TRUE(me);
    EXPECT_EQ(me->body, kUnauthenticated);
  }
  auto main = ask(relay->main_addr().port(), request("GET", "/v1/collections"));
  ASSERT_TRUE(main);
  EXPECT_EQ(main->body, kUnauthenticated) << "the main listener serves every path";
}

TEST_F(RelayFront, AFailedListenerStopsTheRelayAndTellsItsOwner) {
  std::promise<error::RelayError> failed;
  ServeOptions options;
  options.on_failure = [&](const error::RelayError& error) { failed.set_value(error); };
  auto relay = start(std::move(options));
  const int fd = tovrel::testing::listening_fd(relay.main_addr().port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);  // accept fails from now on

  auto reported = failed.get_future();
  ASSERT_EQ(reported.wait_for(10s), std::future_status::ready);
  const auto error = reported.get();
  EXPECT_EQ(error.code, "relay_error");
  EXPECT_EQ(error.message, "The listener failed.");
  EXPECT_TRUE(relay.stopping());
  relay.stop();  // completes and closes every team
  EXPECT_TRUE(relay.hub() == nullptr);
}

TEST(RelayStart, AnExistingRelayOrAnOldVaultIsNotCreatedAgain) {
  tovrel::testing::TempDir dir;
  const auto config = front_relay_config(dir.path());
  ASSERT_TRUE(Relay::init_empty(config));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "relay.lock"));
  auto again = Relay::init_empty(config);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "conflict");
  EXPECT_EQ(again.error().message, "The relay already exists. Refusing to create it again.");

  tovrel::testing::TempDir old;
  std::ofstream(old.path() / "team.db") << "x";
  auto migrate = Relay::init_empty(front_relay_config(old.path()));
  ASSERT_FALSE(migrate);
  EXPECT_EQ(migrate.error().message,
            "This data directory holds the vault of a relay from before teams. Run `tovrel-relay migrate`.");
}

// Without the operator socket, a socket file left by an earlier run goes, and a leftover
// that cannot go does not keep the relay from starting.
TEST(RelayStart, WithoutTheOperatorSocketALeftoverAdminSockIsRemovedOrLeftAlone) {
  tovrel::testing::TempDir dir;
  ASSERT_TRUE(Relay::init_empty(front_relay_config(dir.path())));
  const auto path = dir.path() / "admin.sock";
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.string().size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);  // the file stays, as after a crash
  }
  {
    auto relay = Relay::start(front_relay_config(dir.path()));
    ASSERT_TRUE(relay) << relay.error().message;
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  std::ofstream(path) << "not a socket";
  auto relay = Relay::start(front_relay_config(dir.path()));
  ASSERT_TRUE(relay) << relay.error().message;
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(RelayStart, AListenerThatCannotBindLeavesNothingRunning) {
  tovrel::testing::TempDir dir;
  auto config = front_relay_config(dir.path());
  ASSERT_TRUE(Relay::init_empty(config));
  auto taken = plainhttp::ConfigListenAddr{std::vector{tovrel::io::SocketAddr::loopback_v4(0)}}.bind();
  ASSERT_TRUE(taken);
  const auto busy_port = taken->local_addr()->ip()->port();
  config.listen = tovrel::io::SocketAddr::loopback_v4(0);
  config.public_listener = tovrel::io::SocketAddr::loopback_v4(busy_port);
  auto refused = Relay::start(std::move(config));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Cannot listen on 127.0.0.1:" + std::to_string(busy_port) + ".");
  // The data directory's lock was released: the relay starts on it now.
  auto relay = Relay::start(front_relay_config(dir.path()));
  EXPECT_TRUE(relay) << relay.error().message;
}

}  // namespace
}  // namespace tovrel_relay::server
