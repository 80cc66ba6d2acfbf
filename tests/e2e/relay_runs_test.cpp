// A cloud agent's run through the relay in-process on loopback: the agent asks over
// POST /v1/runs and over MCP, the owner's host (this test, with the owner's device key and
// the item key) signs in, long-polls its requests, and releases the run sealed to the run's
// key or denies it; the agent's poll then finds the run ready with its placeholders, or denied.
// No run's private key reaches a store row, a file or a line the relay writes.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "relay/audit/audit.hpp"
#include "relay/cli_team/std_capture_fixture.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "relay/directory/directory.hpp"
#include "relay/hub/team_creation.hpp"
#include "relay/plainhttp/server_fixture.hpp"
#include "relay/runs/hostkeys.hpp"
#include "relay/runs/run_tables.hpp"
#include "relay/secret/tokens.hpp"
#include "relay/serving/relay.hpp"
#include "relay/store_teams/store.hpp"
#include "tests/e2e/long_poll_seats.hpp"
#include "tests/e2e/relay_tunnel_fixture.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/relay_team.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/trace_capture.hpp"

namespace tovrel_relay::server {
namespace {

using plainhttp::testing::Answer;
using plainhttp::testing::RawClient;
using tovrel::json::Json;

using tunnel_e2e::kOrigin;
constexpr std::string_view kUid = "00112233445566778899aabbccddeeff";
constexpr std::string_view kValue = "ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8";

config::RelayConfig runs_relay_config(const std::filesystem::path& dir, const tovrel::testing::TestPki* pki = nullptr,
                                 std::uint16_t upstream_port = 0) {
  config::RelayConfig config;
  if (pki) {
    // The item's host, api.github.com, is the loopback service of the test, fixed by the
    // operator's configuration; its certificate comes from the test CA.
    config.upstream.root_certificates.push_back(pki->ca.der);
    config.upstream.fixed_addresses.push_back({"api.github.com", 443, tovrel::io::SocketAddr::loopback_v4(upstream_port)});
  }
  config.data_dir = dir;
  config.backups_dir = dir / "backups";
  config.public_url = std::string(kOrigin);
  config.master_key = tovrel::SecretText(std::string_view("the relay's master key, long enough"));
  config.listen = tovrel::io::SocketAddr::loopback_v4(0);
  return config;
}

std::optional<Answer> send_run(std::uint16_t port, std::string_view method, std::string_view target,
                           const std::string& body, std::string_view token) {
  std::string bytes = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:8444\r\n";
  if (!token.empty()) bytes += "Authorization: Bearer " + std::string(token) + "\r\n";
  if (method != "GET") bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  bytes += "\r\n" + body;
  RawClient client(port);
  if (!client.send(bytes)) return std::nullopt;
  return client.answer();
}

Json run_result_of(const std::optional<Answer>& answer) {
  EXPECT_TRUE(answer);
  if (!answer) return Json();
  EXPECT_EQ(answer->status_line, "HTTP/1.1 200 OK") << answer->body;
  const Json parsed = Json::parse(answer->body, nullptr, false);
  return parsed.is_object() && parsed.contains("result") && parsed.contains("ok") ? parsed["result"] : parsed;
}

std::string hex_blob(std::span<const std::uint8_t> bytes) { return "x'" + tovrel::codec::hex_encode(bytes) + "'"; }

// Every form the relay writes bytes in: raw, hex in either case, and base64 of either
// alphabet at each of the three offsets that a longer encoded value could put them at.
std::vector<std::string> written_forms(std::span<const std::uint8_t> bytes) {
  std::vector<std::string> forms{std::string(bytes.begin(), bytes.end())};
  std::string hex = tovrel::codec::hex_encode(bytes);
  forms.push_back(hex);
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  forms.push_back(hex);
  for (std::size_t offset = 0; offset < 3; ++offset) {
    const auto whole = bytes.subspan(offset, (bytes.size() - offset) / 3 * 3);
    forms.push_back(tovrel::codec::base64_encode(whole));
    forms.push_back(tovrel::codec::base64url_encode(whole));
  }
  return forms;
}

// The first form of `forms` that `text` holds, or none.
std::optional<std::size_t> holds_form(std::string_view text, const std::vector<std::string>& forms) {
  for (std::size_t i = 0; i < forms.size(); ++i)
    if (text.find(forms[i]) != std::string_view::npos) return i;
  return std::nullopt;
}

// A token echoed whole in base64, base64url and hex, and inside a longer base64 text.
std::string encoded_echo(std::string_view token) {
  const auto bytes = tovrel::codec::as_bytes(token);
  std::string hex = tovrel::codec::hex_encode(bytes);
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string header = "Authorization: Bearer " + std::string(token) + "\r\n";
  return Json{{"b64", tovrel::codec::base64_encode(bytes)},
              {"b64url", tovrel::codec::base64url_encode(bytes)},
              {"hex", hex},
              {"HEX", upper},
              {"headers", tovrel::codec::base64_encode(tovrel::codec::as_bytes(header))}}
      .dump();
}

// Every value of every row of every table in the store.
std::vector<std::string> every_value(store::Store& store) {
  auto values = store.with([](tovrel::sql::Connection& conn) -> error::RelayResult<std::vector<std::string>> {
    std::vector<std::string> tables;
    auto names = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
    if (!names) return tovrel::fail(store::db(names.error()));
    for (auto row = names->step(); row && *row; row = names->step()) tables.push_back(names->column_text(0));
    std::vector<std::string> out;
    for (const auto& table : tables) {
      auto rows = conn.prepare("SELECT * FROM \"" + table + "\"");
      if (!rows) return tovrel::fail(store::db(rows.error()));
      for (auto row = rows->step(); row && *row; row = rows->step()) {
        for (int col = 0; col < rows->column_count(); ++col)
          if (!rows->column_is_null(col)) out.push_back(rows->column_text(col));  // a blob's text is its bytes
      }
    }
    return out;
  });
  EXPECT_TRUE(values) << values.error().message;
  return values ? std::move(*values) : std::vector<std::string>{};
}

class RelayRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    make_team();
    auto relay = Relay::start(runs_relay_config(dir_.path(), &pki_, github_.port()), {});
    ASSERT_TRUE(relay) << relay.error().message;
    relay_.emplace(std::move(*relay));
    port_ = relay_->main_addr().port();
  }

  void make_team() {
    const auto config = runs_relay_config(dir_.path());
    auto team = tovrel_relay::server::testing::new_relay_with_team(config, owner_key_.public_key());
    ASSERT_TRUE(team) << team.error().message;
    team_ = team->id;
    file_key_ = std::string(team->file_key.view());
    agent_token_ = "tovrel_tagt_" + team_.str() + "_" + std::string(64, 'c');
    item_key_ = *hostkeys::new_key();
    const auto sealed = hostkeys::seal_item(item_key_.bytes(), kUid, tovrel::crypto::view(kValue));
    ASSERT_TRUE(sealed);
    // The team's items and agent as its administration would have stored them.
    const std::string sql = fmt::format(
        "INSERT INTO collection (id, name, policy, created_at) VALUES (1, 'code', '{{}}', 1);"
        "INSERT INTO access_grant (collection_id, member_id, created_by, created_at) VALUES (1, 1, 1, 1);"
        "INSERT INTO item (id, collection_id, name, env_name, uid, sealed, hosts, environment, risk, scope,"
        " reversibility, created_by, created_at) VALUES (1, 1, 'GitHub', 'GH_TOKEN', '{}', {},"
        " '[\"api.github.com\"]', 'development', 'low', 'read-only', 'reversible', 1, 1);"
        "INSERT INTO agent (id, member_id, name, token_hash, created_at, expires_at) VALUES (1, 1, 'ci', {}, 1, {});",
        kUid, hex_blob(*sealed), hex_blob(secret::token_hash(agent_token_)), now_unix() + 86400);
    ASSERT_TRUE(team->store->with([&](tovrel::sql::Connection& conn) -> error::RelayStatus {
      if (auto ok = conn.exec(sql.c_str()); !ok) return tovrel::fail("relay_error", ok.error().message);
      return {};
    }));
  }

  // The owner's device signs in as the team command line's host loop does.
  std::string host_token() {
    const Json challenge = run_result_of(send_run(port_, "POST", "/v1/auth/challenge",
                                          Json{{"team_id", team_.str()}, {"public_key", owner_key_.public_key_b64()}}.dump(), ""));
    const std::string nonce = challenge["nonce"];
    const auto message = device::sign_in_message(std::string(kOrigin), team_.text(), owner_key_.public_key_b64(), nonce);
    const Json granted = run_result_of(send_run(port_, "POST", "/v1/auth/token",
                                        Json{{"team_id", team_.str()},
                                             {"public_key", owner_key_.public_key_b64()},
                                             {"nonce", nonce},
                                             {"signature", device::encode_b64(*owner_key_.sign(message))}}
                                            .dump(),
                                        ""));
    return granted["token"];
  }

  Json request_run() {
    return run_result_of(send_run(port_, "POST", "/v1/runs",
                          R"({"items":[1],"command":["ls"],"purpose":"look","user_request":"list the files"})",
                          agent_token_));
  }

  // What the host loop posts: the item key sealed to the run's public key.
  std::string release_body(const Json& request) {
    const auto run_key = hostkeys::decode_array(request["run_key"].get<std::string>());
    EXPECT_TRUE(run_key);
    std::vector<hostkeys::ReleaseKey> keys;
    keys.push_back(hostkeys::ReleaseKey{request["items"][0]["uid"].get<std::string>(), item_key_.clone()});
    const ids::RunId run(request["run_id"].get<std::uint64_t>());
    const auto plain = hostkeys::write_release(run, keys);
    auto sealed = hostkeys::seal_release(*run_key, run, plain.bytes());
    EXPECT_TRUE(sealed);
    return Json{{"host_key", tovrel::codec::base64url_encode(sealed->host_key)},
                {"nonce", tovrel::codec::base64url_encode(sealed->nonce)},
                {"sealed_keys", tovrel::codec::base64url_encode(sealed->sealed)}}
        .dump();
  }

  // A run the host released, as its agent's poll shows it: its id, placeholder, the path of
  // its proxy base (without the origin) and its session token.
  struct Released {
    std::string id;
    std::string placeholder;
    std::string base;
    std::string token;
  };
  Released released() {
    const std::string host = host_token();
    auto listed = std::async(std::launch::async, [&] { return send_run(port_, "GET", "/v1/host/requests?wait=25", "", host); });
    const Json asked = request_run();
    const Json requests = run_result_of(listed.get());
    EXPECT_EQ(requests.size(), 1u);
    Released out;
    out.id = std::to_string(asked["run_id"].get<std::uint64_t>());
    EXPECT_EQ(run_result_of(send_run(port_, "POST", "/v1/host/requests/" + out.id + "/release", release_body(requests[0]), host))
                  ["status"],
              "ready");
    const Json session = run_result_of(send_run(port_, "GET", "/v1/runs/" + out.id, "", agent_token_))["session"];
    out.placeholder = session["env"]["GH_TOKEN"];
    out.base = session["base_urls"]["api.github.com"].get<std::string>().substr(kOrigin.size());
    out.token = out.base.substr(3, out.base.find('/', 3) - 3);
    return out;
  }

  // The run's private key as the relay holds it for the host's release, read from the
  // open team's table and put back as it was.
  tovrel::SecretBytes held_run_key(std::uint64_t run) {
    const auto core = relay_->hub()->team(team_);
    EXPECT_NE(core, nullptr);
    if (!core) return {};
    auto pending = core->run_keys().take(ids::RunId(run));
    EXPECT_TRUE(pending) << "run " << run << " holds no key";
    if (!pending) return {};
    auto copy = pending->key.private_key.clone();
    core->run_keys().insert(ids::RunId(run), std::move(*pending));
    return copy;
  }

  tovrel::testing::TempDir dir_;
  tovrel::testing::TestPki pki_ = tovrel::testing::TestPki::make("api.github.com");
  // The item's host: it answers with the token it was sent, as a careless API echoes it;
  // on "/encoded" in the encodings such an API writes it in.
  tovrel::testing::LoopbackServer github_{[](tovrel::testing::Exchange& exchange) {
                                            const auto& request = exchange.request;
                                            const auto at = request.find("Authorization: Bearer ");
                                            const std::string token =
                                                at == std::string::npos ? "" : request.substr(at + 22, kValue.size());
                                            const std::string body = request.starts_with("GET /encoded")
                                                                         ? encoded_echo(token)
                                                                         : "{\"you\":\"" + token + "\"}";
                                            exchange.answer = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                                              std::to_string(body.size()) + "\r\nX-Echo: " + token +
                                                              "\r\n\r\n" + body;
                                          },
                                          pki_.server};
  device::DeviceKey owner_key_ = *device::DeviceKey::generate();
  ids::TeamId team_;
  std::string file_key_;
  std::string agent_token_;
  tovrel::SecretBytes item_key_;
  std::optional<RunningRelay> relay_;
  std::uint16_t port_ = 0;
};

TEST_F(RelayRuns, TheOwnersHostReleasesAWaitingRunToTheAgent) {
  const std::string host = host_token();
  // The host waits for work before the agent asks.
  auto listed = std::async(std::launch::async, [&] { return send_run(port_, "GET", "/v1/host/requests?wait=25", "", host); });
  const Json asked = request_run();
  EXPECT_EQ(asked["status"], "pending");
  const Json requests = run_result_of(listed.get());
  ASSERT_EQ(requests.size(), 1u) << requests.dump();
  EXPECT_EQ(requests[0]["run_id"], asked["run_id"]);
  EXPECT_EQ(requests[0]["agent"], "ci");
  EXPECT_EQ(requests[0]["suggestion"], "allow");

  const std::string run = std::to_string(asked["run_id"].get<std::uint64_t>());
  const Json released = run_result_of(send_run(port_, "POST", "/v1/host/requests/" + run + "/release", release_body(requests[0]), host));
  EXPECT_EQ(released["status"], "ready");
  EXPECT_FALSE(released.contains("session"));

  const Json polled = run_result_of(send_run(port_, "GET", "/v1/runs/" + run + "?wait=5", "", agent_token_));
  ASSERT_EQ(polled["status"], "ready") << polled.dump();
  const std::string placeholder = polled["session"]["env"]["GH_TOKEN"];
  EXPECT_EQ(placeholder.size(), kValue.size());
  EXPECT_NE(placeholder, kValue);
  const std::string base = polled["session"]["base_urls"]["api.github.com"];
  EXPECT_TRUE(base.starts_with(std::string(kOrigin) + "/p/tovrel_ses_" + team_.str() + "_")) << base;

  // The agent's call through the swap proxy reaches the host with the value in its header
  // only, and comes back with every echo of the value masked.
  const std::string proxied_path = base.substr(kOrigin.size()) + "/user?per_page=1";
  auto proxied = send_run(port_, "GET", proxied_path, "", placeholder);
  ASSERT_TRUE(proxied);
  EXPECT_EQ(proxied->status_line, "HTTP/1.1 200 OK") << proxied->body;
  EXPECT_EQ(proxied->body, "{\"you\":\"" + placeholder + "\"}");
  EXPECT_EQ(proxied->header("X-Echo"), placeholder);
  EXPECT_FALSE(proxied->header("X-Tovrel-Relay"));
  ASSERT_EQ(github_.requests().size(), 1u);
  const std::string upstream_request = github_.requests().front();
  EXPECT_TRUE(upstream_request.starts_with("GET /user?per_page=1 HTTP/1.1\r\nHost: api.github.com\r\n")) << upstream_request;
  EXPECT_NE(upstream_request.find("Authorization: Bearer " + std::string(kValue)), std::string::npos);
  EXPECT_EQ(upstream_request.find(placeholder), std::string::npos);

  // A placeholder outside an auth position never leaves the relay.
  auto misplaced = send_run(port_, "GET", base.substr(kOrigin.size()) + "/search?q=" + placeholder, "", placeholder);
  ASSERT_TRUE(misplaced);
  EXPECT_EQ(misplaced->status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_NE(misplaced->body.find("misplaced_placeholder"), std::string::npos) << misplaced->body;
  EXPECT_EQ(misplaced->header("X-Tovrel-Relay"), "refused");
  EXPECT_EQ(github_.requests().size(), 1u);

  // The agent is not the host, and the host cannot release twice.
  auto as_agent = send_run(port_, "GET", "/v1/host/requests", "", agent_token_);
  ASSERT_TRUE(as_agent);
  EXPECT_EQ(as_agent->status_line, "HTTP/1.1 401 Unauthorized");
  auto again = send_run(port_, "POST", "/v1/host/requests/" + run + "/release", release_body(requests[0]), host);
  ASSERT_TRUE(again);
  EXPECT_NE(again->body.find("run_not_pending"), std::string::npos) << again->body;

  // One proxy event per request in the team's audit, and neither the value nor the session
  // token in any row.
  relay_->stop();
  auto team_store = store::Store::open_team(runs_relay_config(dir_.path()).team_path(team_), file_key_);
  ASSERT_TRUE(team_store) << team_store.error().message;
  const auto rows = (*team_store)->with([](tovrel::sql::Connection& conn) -> error::RelayResult<std::vector<Json>> {
    auto st = conn.prepare("SELECT action, detail FROM audit ORDER BY id");
    if (!st) return tovrel::fail(store::db(st.error()));
    std::vector<Json> out;
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      Json detail = Json::parse(st->column_text(1), nullptr, false);
      out.push_back(Json{{"action", st->column_text(0)}, {"detail", detail}});
    }
    return out;
  });
  ASSERT_TRUE(rows);
  std::vector<Json> events;
  for (const auto& row : *rows) {
    const std::string text = row.dump();
    EXPECT_EQ(text.find(std::string(kValue)), std::string::npos) << text;
    EXPECT_EQ(text.find("tovrel_ses_"), std::string::npos) << text;
    if (row["action"] == "proxy_request") events.push_back(row["detail"]);
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["outcome"], "forwarded");
  EXPECT_EQ(events[0]["path"], "/user");
  EXPECT_EQ(events[0]["swapped"], Json::array({"GH_TOKEN"}));
  EXPECT_EQ(events[1]["outcome"], "refused");
  EXPECT_EQ(events[1]["code"], "misplaced_placeholder");
  EXPECT_EQ(events[1]["swapped"], Json::array());
}

TEST_F(RelayRuns, NoRunsPrivateKeyReachesARowAnAuditDetailOrALogLine) {
  const tovrel::testing::TraceCapture traced("");
  std::optional<cli::testing::StdCapture> printed(std::in_place);
  std::vector<tovrel::SecretBytes> run_keys;
  const std::string host = host_token();

  // One run released and used through the swap proxy, one still waiting when the relay
  // stops and ended by its next start.
  const Json released = request_run();
  const std::string released_run = std::to_string(released["run_id"].get<std::uint64_t>());
  run_keys.push_back(held_run_key(released["run_id"].get<std::uint64_t>()));
  const Json requests = run_result_of(send_run(port_, "GET", "/v1/host/requests", "", host));
  ASSERT_EQ(requests.size(), 1u) << requests.dump();
  ASSERT_EQ(run_result_of(send_run(port_, "POST", "/v1/host/requests/" + released_run + "/release", release_body(requests[0]),
                           host))["status"],
            "ready");
  const Json session = run_result_of(send_run(port_, "GET", "/v1/runs/" + released_run, "", agent_token_))["session"];
  const std::string base = session["base_urls"]["api.github.com"].get<std::string>().substr(kOrigin.size());
  auto proxied = send_run(port_, "GET", base + "/user", "", session["env"]["GH_TOKEN"].get<std::string>());
  ASSERT_TRUE(proxied);
  EXPECT_EQ(proxied->status_line, "HTTP/1.1 200 OK") << proxied->body;

  const Json waiting = request_run();
  const std::string waiting_run = std::to_string(waiting["run_id"].get<std::uint64_t>());
  run_keys.push_back(held_run_key(waiting["run_id"].get<std::uint64_t>()));
  relay_->stop();
  relay_.reset();
  auto restarted = Relay::start(runs_relay_config(dir_.path(), &pki_, github_.port()), {});
  ASSERT_TRUE(restarted) << restarted.error().message;
  const Json ended = run_result_of(send_run(restarted->main_addr().port(), "GET", "/v1/runs/" + waiting_run, "", agent_token_));
  EXPECT_EQ(ended["code"], "run_interrupted") << ended.dump();
  restarted->stop();

  std::string lines = printed->err();
  const std::string out = printed->out();
  printed.reset();
  std::fputs(out.c_str(), stdout);  // what the test framework printed meanwhile
  for (const auto& event : traced.events()) {
    lines += event.target + " " + event.message;
    for (const auto& [name, value] : event.fields) {
      if (const auto* text = std::get_if<std::string>(&value)) lines += " " + name + "=" + *text;
      if (const auto* debug = std::get_if<tovrel::trace::Debug>(&value)) lines += " " + name + "=" + debug->text;
    }
    lines += "\n";
  }

  const auto config = runs_relay_config(dir_.path());
  auto team_store = store::Store::open_team(config.team_path(team_), file_key_);
  ASSERT_TRUE(team_store) << team_store.error().message;
  auto directory = directory::Directory::open(config);
  ASSERT_TRUE(directory) << directory.error().message;
  std::vector<std::string> values = every_value(**team_store);
  const auto directory_values = every_value(*directory->store());
  values.insert(values.end(), directory_values.begin(), directory_values.end());
  // The search reads blobs as bytes: it finds the agent's token hash, kept as a blob.
  const auto token_hash = secret::token_hash(agent_token_);
  const auto hash_forms = written_forms(token_hash);
  EXPECT_TRUE(std::ranges::any_of(values, [&](const std::string& v) { return holds_form(v, hash_forms).has_value(); }));

  for (std::size_t run = 0; run < run_keys.size(); ++run) {
    ASSERT_EQ(run_keys[run].size(), 32u);
    const auto forms = written_forms(run_keys[run].bytes());
    for (const auto& value : values) {
      const auto found = holds_form(value, forms);
      EXPECT_FALSE(found) << "run " << run << "'s key, form " << *found << ", in a row";
    }
    EXPECT_FALSE(holds_form(lines, forms)) << "run " << run << "'s key in a log line";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), {}};
      EXPECT_FALSE(holds_form(bytes, forms)) << "run " << run << "'s key in " << entry.path();
    }
  }
}

TEST_F(RelayRuns, AnEndedRunsSessionForwardsNothingMoreAndTheRelayNoLongerHoldsItsValues) {
  const Released run = released();
  auto forwarded = send_run(port_, "GET", run.base + "/user", "", run.placeholder);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->status_line, "HTTP/1.1 200 OK") << forwarded->body;
  ASSERT_EQ(github_.requests().size(), 1u);
  const auto core = relay_->hub()->team(team_);
  ASSERT_NE(core, nullptr);
  ASSERT_NE(core->audit().mask_text(kValue), kValue) << "the live session's value is masked";

  // The agent's command is over: `tovrel team run` ends the run.
  const Json ended = run_result_of(send_run(port_, "POST", "/v1/runs/" + run.id + "/end", "", agent_token_));
  EXPECT_EQ(ended["status"], "ended");
  EXPECT_FALSE(ended.contains("session"));
  auto refused = send_run(port_, "GET", run.base + "/user", "", run.placeholder);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_NE(refused->body.find("session_invalid"), std::string::npos) << refused->body;
  EXPECT_EQ(github_.requests().size(), 1u) << "nothing more reaches the host";
  EXPECT_EQ(core->audit().mask_text(kValue), kValue) << "the relay forgot the run's value";
  EXPECT_FALSE(approvals::tables(*core).sessions.find(run.token, now_unix()));
  EXPECT_EQ(run_result_of(send_run(port_, "GET", "/v1/runs/" + run.id, "", agent_token_))["status"], "ended");
  EXPECT_EQ(run_result_of(send_run(port_, "POST", "/v1/runs/" + run.id + "/end", "", agent_token_))["status"], "ended");
}

TEST_F(RelayRuns, EncodedEchoesOfTheValueReachTheAgentAsThePlaceholdersEncodings) {
  const Released run = released();
  auto echoed = send_run(port_, "GET", run.base + "/encoded", "", run.placeholder);
  ASSERT_TRUE(echoed);
  ASSERT_EQ(echoed->status_line, "HTTP/1.1 200 OK") << echoed->body;
  const Json body = Json::parse(echoed->body, nullptr, false);
  const Json expected = Json::parse(encoded_echo(run.placeholder));
  for (const char* whole : {"b64", "b64url", "hex", "HEX"}) EXPECT_EQ(body[whole], expected[whole]) << whole;
  const auto form = holds_form(echoed->body, written_forms(tovrel::codec::as_bytes(kValue)));
  EXPECT_FALSE(form) << "form " << form.value_or(0) << " of the value in " << echoed->body;
}

TEST_F(RelayRuns, AnAgentLearnsThatTheHostDeniedItsRun) {
  const std::string host = host_token();
  const Json asked = request_run();
  const std::string run = std::to_string(asked["run_id"].get<std::uint64_t>());
  auto polled = std::async(std::launch::async, [&] { return send_run(port_, "GET", "/v1/runs/" + run + "?wait=25", "", agent_token_); });
  const Json denied = run_result_of(send_run(port_, "POST", "/v1/host/requests/" + run + "/deny", R"({"reason":"not today"})", host));
  EXPECT_EQ(denied["status"], "denied");
  const Json seen = run_result_of(polled.get());
  EXPECT_EQ(seen["status"], "denied");
  EXPECT_EQ(seen["code"], "approval_denied");
  EXPECT_EQ(seen["note"], "not today");
  EXPECT_FALSE(seen.contains("session"));
}

TEST_F(RelayRuns, AnMcpClientListsItsToolsAndRequestsARun) {
  const Json tools = run_result_of(send_run(port_, "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", agent_token_));
  ASSERT_EQ(tools["result"]["tools"].size(), 3u);
  const Json called = run_result_of(send_run(port_, "POST", "/mcp",
                                     R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tovrel_request_run",)"
                                     R"("arguments":{"items":[1],"command":["ls"],"purpose":"look","user_request":"list"}}})",
                                     agent_token_));
  ASSERT_EQ(called["result"]["isError"], false) << called.dump();
  const auto run = called["result"]["structuredContent"]["run_id"].get<std::uint64_t>();
  const Json status = run_result_of(send_run(port_, "POST", "/mcp",
                                     R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"tovrel_run_status",)"
                                     R"("arguments":{"run_id":)" + std::to_string(run) + R"(,"wait_secs":0}}})",
                                     agent_token_));
  EXPECT_EQ(status["result"]["structuredContent"]["status"], "pending");

  auto notified = send_run(port_, "POST", "/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", agent_token_);
  ASSERT_TRUE(notified);
  EXPECT_EQ(notified->status_line, "HTTP/1.1 202 Accepted");
  EXPECT_TRUE(notified->body.empty());
  auto foreign = send_run(port_, "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status_line, "HTTP/1.1 401 Unauthorized");
}

TEST_F(RelayRuns, TheSwapProxyRefusesWhatItCannotCarrySafely) {
  const std::string host = host_token();
  auto listed = std::async(std::launch::async, [&] { return send_run(port_, "GET", "/v1/host/requests?wait=25", "", host); });
  const Json asked = request_run();
  const Json requests = run_result_of(listed.get());
  ASSERT_EQ(requests.size(), 1u);
  const std::string run = std::to_string(asked["run_id"].get<std::uint64_t>());
  ASSERT_EQ(run_result_of(send_run(port_, "POST", "/v1/host/requests/" + run + "/release", release_body(requests[0]), host))["status"],
            "ready");
  const Json session = run_result_of(send_run(port_, "GET", "/v1/runs/" + run, "", agent_token_))["session"];
  const std::string placeholder = session["env"]["GH_TOKEN"];
  const std::string base = session["base_urls"]["api.github.com"].get<std::string>().substr(kOrigin.size());
  const std::string token = base.substr(3, base.find('/', 3) - 3);

  struct Case {
    std::string why;
    std::string target;
    std::string extra_headers;
    std::string body;
    std::string status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no token", "/p/", "", "", "403", "session_invalid"},
      {"not a session token", "/p/tovrel_tagt_" + team_.str() + "_" + std::string(64, 'c') + "/api.github.com/", "", "",
       "403", "session_invalid"},
      {"no host", "/p/" + token, "", "", "403", "host_not_in_session"},
      {"an upper-case host", "/p/" + token + "/API.github.com/user", "", "", "403", "host_not_in_session"},
      {"another host", "/p/" + token + "/api.gitlab.com/user", "", "", "403", "host_not_in_session"},
      {"another port", "/p/" + token + "/api.github.com:8443/user", "", "", "403", "host_not_in_session"},
      {"a placeholder in the body", base + "/user", "", "{\"token\":\"" + placeholder + "\"}", "403",
       "placeholder_in_body"},
      {"a placeholder in a plain header", base + "/user", "X-Note: " + placeholder + "\r\n", "", "403",
       "misplaced_placeholder"},
  };
  for (const auto& c : cases) {
    std::string bytes = (c.body.empty() ? "GET " : "POST ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:8444\r\n" +
                        "Authorization: Bearer " + placeholder + "\r\n" + c.extra_headers;
    if (!c.body.empty()) bytes += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    bytes += "\r\n" + c.body;
    RawClient client(port_);
    ASSERT_TRUE(client.send(bytes)) << c.why;
    auto answer = client.answer();
    ASSERT_TRUE(answer) << c.why;
    EXPECT_EQ(answer->status_line.substr(9, 3), c.status) << c.why << ": " << answer->body;
    EXPECT_NE(answer->body.find("\"code\":\"" + c.code + "\""), std::string::npos) << c.why << ": " << answer->body;
    EXPECT_EQ(answer->header("X-Tovrel-Relay"), "refused") << c.why;
  }
  EXPECT_TRUE(github_.requests().empty());
}

TEST(ProxyPaths, AreMaskedInEveryLineTheRelayWrites) {
  const std::string token = "tovrel_ses_t_abcdefghij_" + std::string(64, 'e');
  const std::string line = "GET /p/" + token + "/api.github.com/user 200";
  const std::string masked = audit::mask_tokens(line);
  EXPECT_EQ(masked.find(token), std::string::npos) << masked;
  EXPECT_NE(masked.find("/api.github.com/user"), std::string::npos) << masked;
}

TEST_F(RelayRuns, ARunOrHostPollThatItsClientCutLeavesItsSeatToTheNextPoll) {
  const std::string host = host_token();
  const Json asked = request_run();
  const std::string run = std::to_string(asked["run_id"].get<std::uint64_t>());
  // The agent's poll waits while the run is pending; the host's only while nothing is, so it
  // comes after the run was denied.
  auto http = [](std::string_view target, std::string_view token) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:8444\r\nAuthorization: Bearer " +
           std::string(token) + "\r\n\r\n";
  };
  tovrel::testing::expect_a_cut_poll_frees_its_seat(port_, http("/v1/runs/" + run + "?wait=25", agent_token_),
                                                    approvals::kRunPollSeats);
  ASSERT_EQ(run_result_of(send_run(port_, "POST", "/v1/host/requests/" + run + "/deny", R"({"reason":"later"})", host))["status"],
            "denied");
  tovrel::testing::expect_a_cut_poll_frees_its_seat(port_, http("/v1/host/requests?wait=25", host),
                                                    approvals::kHostPollSeats);
}

}  // namespace
}  // namespace tovrel_relay::server
