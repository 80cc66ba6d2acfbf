// Snapshot sync through the in-process relay on loopback: two devices of a team sign in with
// their P-256 keys; one uploads a snapshot with a signed head while the other long-polls
// the head, downloads the snapshot and reports it applied; heads that are badly signed or
// outside the grammar are refused and leave nothing behind. The same devices share their
// sealed feed and settle the actions one sends another.
#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "relay/directory/directory.hpp"
#include "relay/hub/team_creation.hpp"
#include "relay/plainhttp/server_fixture.hpp"
#include "relay/question_routes/questions.hpp"
#include "relay/serving/relay.hpp"
#include "relay/sync_routes/snapshots.hpp"
#include "tests/e2e/long_poll_seats.hpp"
#include "tests/e2e/relay_tunnel_fixture.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel_relay::server {
namespace {

using tunnel_e2e::relay_config;

using namespace std::chrono_literals;
using plainhttp::testing::Answer;
using plainhttp::testing::RawClient;
using tovrel::codec::as_bytes;
using tovrel::codec::base64url_encode;
using tovrel::json::Json;

// Builds the whole request as raw text, so a test decides exactly which headers go out. The blank
// line is added straight after extra, so extra must be empty or complete header lines that each
// end in \r\n.
std::string sync_request(std::string_view method, std::string_view target, std::string_view token,
                    std::string_view extra = {}, std::string_view body = {}) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n", method, target);
  if (!token.empty()) out += fmt::format("Authorization: Bearer {}\r\n", token);
  // A POST or PUT without a body still says Content-Length: 0, so the relay knows that nothing
  // follows; a GET or DELETE without a body sends no length at all.
  if (!body.empty() || method == "POST" || method == "PUT") out += fmt::format("Content-Length: {}\r\n", body.size());
  return out + std::string(extra) + "\r\n" + std::string(body);
}

// Opens a new connection for each request. The limit must be longer than a long poll's wait, or
// the client gives up before the relay answers. On failure the test is marked and an empty Answer
// comes back, so a later status check fails too.
Answer sync_ask(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds limit = 10s) {
  RawClient client(port, limit);
  EXPECT_TRUE(client.send(bytes));
  auto answer = client.answer();
  // Prints just the request line, which keeps the bearer token in the headers out of the failure
  // message.
  EXPECT_TRUE(answer) << bytes.substr(0, bytes.find("\r\n"));
  return answer ? *answer : Answer{};
}

// Unwraps the result member of a successful answer. A body that does not parse strictly fails the
// test and gives a null Json.
Json sync_result_of(const Answer& answer) {
  auto parsed = tovrel::json::parse_strict(answer.body);
  EXPECT_TRUE(parsed) << answer.body;
  return parsed ? (*parsed)["result"] : Json();
}

// Reads error.code from a refusal. A body that does not parse gives an empty string without a
// failure of its own, so the caller's comparison with the expected code is what fails.
std::string error_code(const Answer& answer) {
  auto parsed = tovrel::json::parse_strict(answer.body);
  return parsed ? (*parsed)["error"].value("code", "") : "";
}

// A device of the team with its key and, once signed in, its access token.
struct Device {
  // Must equal the id of this device's row in the team's store, because signed heads name it and
  // poll seats are looked up by it. make_team sets 1, 2 and 3 in the order the rows are inserted.
  std::uint64_t id = 0;
  device::DeviceKey key;
  std::string token;
};

// Gives each test its own relay, run in this process over a temporary folder, with one team and
// three signed-in devices. Tests speak plain HTTP to port_ and look behind the relay through its
// store and its sync folder. Member order matters: gateway_ uses pushed_ and first_push_, so they
// are declared before it, and dir_ comes before relay_ so that the folder outlives it.
class RelaySync : public ::testing::Test {
 protected:
  // The team is written to disk before the relay starts on the same folder, and port_ is set
  // before the first sign-in, which needs it.
  void SetUp() override {
    config_ = relay_config(dir_.path());
    ASSERT_TRUE(Relay::init_empty(config_));
    make_team();
    auto with_push = relay_config(dir_.path());
    // The gateway is a member and so is already listening here; its port is part of the origin. A
    // push handle that names another origin is refused, as the question test shows.
    auto push = config::PushConfig::gateway({gateway_origin()});
    ASSERT_TRUE(push) << push.error().message;
    with_push.push = std::move(*push);
    auto running = Relay::start(std::move(with_push), {});
    ASSERT_TRUE(running) << running.error().message;
    relay_.emplace(std::move(*running));
    port_ = relay_->main_addr().port();
    sign_in(*owner_);
    sign_in(*member_);
    sign_in(*phone_);
  }

  void TearDown() override {
    // TearDown also runs after SetUp stopped at a failed assertion, when there may be no relay to
    // stop.
    if (relay_) relay_->stop();
  }

  std::string gateway_origin() const { return fmt::format("http://127.0.0.1:{}", gateway_.port()); }

  // The owner's device (1) from the team's creation, a member's device (2) and the owner's
  // second device (3) added to its store.
  void make_team() {
    const std::uint64_t now = now_unix();
    // The directory and the team's store are opened directly here, with no relay running yet; both
    // are locals, so they are gone before Relay::start opens the folder.
    auto dir = directory::Directory::open(config_);
    ASSERT_TRUE(dir) << dir.error().message;
    // The code expires 3600 seconds after now, and the same now is passed to create_from_code
    // below, so it cannot have run out between the two calls.
    auto code = dir->insert_code(false, now + 3600, now);
    ASSERT_TRUE(code);
    // The ids are chosen before the rows exist. They hold because the team's creation adds the
    // laptop first and the SQL below adds the other two in this order.
    owner_.emplace(Device{1, *device::DeviceKey::generate(), ""});
    member_.emplace(Device{2, *device::DeviceKey::generate(), ""});
    phone_.emplace(Device{3, *device::DeviceKey::generate(), ""});
    std::optional<ids::TeamId> made;
    const hub::NewDevice first{"laptop", owner_->key.public_key()};
    auto team = hub::create_from_code(*dir, config_, code->view(), "Platform", "ada", first, now, made);
    ASSERT_TRUE(team) << team.error().message;
    team_ = team->id;
    // Row order sets the ids: bob becomes member 2 after ada, and the two devices become 2 and 3.
    // Note the names: the device called 'phone' is bob's, held in member_, while the fixture's
    // phone_ is ada's and is called 'ada phone'. Keys go in as hex blob literals.
    const auto sql = fmt::format(
        "INSERT INTO member (name, role, created_at) VALUES ('bob', 'member', 1);"
        "INSERT INTO device (member_id, name, public_key, created_at) VALUES (2, 'phone', x'{}', 1);"
        "INSERT INTO device (member_id, name, public_key, created_at) VALUES (1, 'ada phone', x'{}', 1)",
        tovrel::codec::hex_encode(member_->key.public_key()), tovrel::codec::hex_encode(phone_->key.public_key()));
    ASSERT_TRUE(team->store->with([&](tovrel::sql::Connection& conn) -> error::RelayStatus {
      if (auto ok = conn.exec(sql.c_str()); !ok) return tovrel::fail("relay_error", ok.error().message);
      return {};
    }));
  }

  // Signs in by challenge: the relay hands out a nonce, the device signs a message that binds the
  // origin, team, key and nonce together, and the signature buys an access token. The token is
  // kept in the device for every later request.
  void sign_in(Device& device) {
    const std::string key = device.key.public_key_b64();
    const std::string asked = Json{{"team_id", team_.str()}, {"public_key", key}}.dump();
    const auto challenge = sync_result_of(sync_ask(port_, sync_request("POST", "/v1/auth/challenge", "", {}, asked)));
    ASSERT_TRUE(challenge.contains("nonce")) << challenge.dump();
    const std::string nonce = challenge["nonce"];
    // The origin comes from the challenge, so the signed text uses the relay's own spelling of it.
    const auto message = device::sign_in_message(challenge.value("origin", ""), team_.str(), key, nonce);
    const std::string body = Json{{"team_id", team_.str()},
                                  {"public_key", key},
                                  {"nonce", nonce},
                                  {"signature", device::encode_b64(*device.key.sign(message))}}
                                 .dump();
    const auto granted = sync_ask(port_, sync_request("POST", "/v1/auth/token", "", {}, body));
    auto parsed = tovrel::json::parse_strict(granted.body);
    ASSERT_TRUE(parsed) << granted.body;
    // Takes the token either from inside a result member or from the top level of the answer.
    const Json& result = parsed->contains("result") ? (*parsed)["result"] : *parsed;
    ASSERT_TRUE(result.contains("token")) << granted.body;
    device.token = result["token"];
  }

  // Writes the exact text a device signs, on three lines: the tag; then vault, version, snapshot
  // hash and snapshot size; then the previous head's hash, team/device and a time. For version 1
  // of the snapshot "v1" the second line ends in "1 <hash> 2". There is no newline at the end, and
  // the fixed time makes equal arguments give equal text.
  std::string head_text(std::uint64_t version, const std::string& snapshot, const std::string& previous_hex,
                        std::uint64_t device) const {
    return fmt::format("tovrel-relay-sync-head-v1\n{} {} {} {}\n{} {}/{} {}", kVault, version,
                       tovrel::codec::hex_encode(tovrel::crypto::sha256(as_bytes(snapshot))), snapshot.size(),
                       previous_hex, team_.str(), device, 1700000000);
  }

  // The device whose token is sent and the key that signs are separate arguments, so a test can
  // make them disagree. if_match is the version the pusher believes is current, 0 for an empty
  // chain.
  Answer push(const Device& device, std::uint64_t if_match, const std::string& text, const device::DeviceKey& signer,
              const std::string& snapshot) {
    const auto signature = signer.sign(as_bytes(text));
    // The head text contains newlines, which a header cannot carry, so it travels as base64url;
    // the signature is raw bytes and is encoded for the same reason.
    const auto headers = fmt::format("If-Match: \"{}\"\r\nX-Tovrel-Sync-Head: {}\r\nX-Tovrel-Sync-Signature: {}\r\n",
                                     if_match, base64url_encode(as_bytes(text)), base64url_encode(*signature));
    return sync_ask(port_, sync_request("PUT", "/v1/sync/snapshot", device.token, headers, snapshot));
  }

  // Runs a query on the running relay's own store and returns the first column of each row as
  // text; queries that need more join their columns with ||. A query that cannot be prepared gives
  // an empty list, the same as one that finds no rows.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    auto team = relay_->hub()->team(team_);
    EXPECT_TRUE(team);
    (void)team->store()->with([&](tovrel::sql::Connection& conn) -> error::RelayStatus {
      auto st = conn.prepare(sql);
      if (!st) return tovrel::fail("relay_error", st.error().message);
      while (true) {
        auto row = st->step();
        // A step that fails ends the loop just as the last row does.
        if (!row || !*row) break;
        out.push_back(st->column_text(0));
      }
      return {};
    });
    return out;
  }

  // Lists every entry of the team's sync folder, leftovers included. With the error_code form a
  // missing folder gives an empty list and no exception, so "never created" and "emptied" look the
  // same to a test.
  std::vector<std::string> sync_files() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(config_.sync_dir(team_), ec)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted before they are compared with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  static constexpr std::string_view kVault = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  // The push gateway's stand-in: it records each push and answers as the platform accepted it.
  std::promise<void> pushed_;
  // A promise throws if it is set twice, and the gateway's handler runs for each request, so only
  // the first one may set it.
  std::once_flag first_push_;
  tovrel::testing::LoopbackServer gateway_{[this](tovrel::testing::Exchange& exchange) {
    const std::string body = R"({"status":200})";
    exchange.answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                  "Connection: close\r\n\r\n{}",
                                  body.size(), body);
    std::call_once(first_push_, [this] { pushed_.set_value(); });
  }};
  tovrel::testing::TempDir dir_;
  // Has no push settings: the relay runs on a second config of the same folder that has them. This
  // one serves to create the team and to find its sync folder.
  config::RelayConfig config_;
  ids::TeamId team_;
  std::optional<Device> owner_;
  std::optional<Device> member_;
  std::optional<Device> phone_;
  std::optional<RunningRelay> relay_;
  std::uint16_t port_ = 0;
};

// Follows one snapshot all the way: the member's device polls, the owner pushes version 1, the
// poll returns its head, the member downloads it and sends a receipt, and then the member pushes
// version 2 on top.
TEST_F(RelaySync, ASnapshotGoesUpWithItsSignedHeadAndComesDownToTheWaitingDevice) {
  // An empty chain reads as version 0 with ETag "0", which is the If-Match the first push has to
  // send.
  const auto empty = sync_ask(port_, sync_request("GET", "/v1/sync/head", owner_->token));
  ASSERT_EQ(empty.status_line, "HTTP/1.1 200 OK") << empty.body;
  EXPECT_EQ(empty.header("ETag"), "\"0\"");
  EXPECT_EQ(sync_result_of(empty)["version"], 0);

  // The member's device waits for a head newer than none.
  auto waiting = std::async(std::launch::async, [&] {
    // The client's limit of 40 seconds outlasts the 25-second wait. If the poll reaches the relay
    // after the push, it still gets version 1, since that is newer than since=0.
    return sync_ask(port_, sync_request("GET", "/v1/sync/head?since=0&wait=25", member_->token), 40s);
  });

  // Larger than one read of the relay's stream, so the body arrives in pieces.
  auto random = tovrel::random_bytes(200000);
  ASSERT_TRUE(random);
  const std::string snapshot(random->begin(), random->end());
  // Version 1 has no head before it, so 64 zeros, the hex length of a SHA-256, fill the place of
  // the previous hash.
  const std::string text = head_text(1, snapshot, std::string(64, '0'), owner_->id);
  const auto pushed = push(*owner_, 0, text, owner_->key, snapshot);
  ASSERT_EQ(pushed.status_line, "HTTP/1.1 200 OK") << pushed.body;
  EXPECT_EQ(pushed.header("ETag"), "\"1\"");
  EXPECT_EQ(sync_result_of(pushed)["version"], 1);
  EXPECT_TRUE(sync_result_of(pushed)["chain"].empty());

  const auto seen = waiting.get();
  ASSERT_EQ(seen.status_line, "HTTP/1.1 200 OK") << seen.body;
  const auto view = sync_result_of(seen);
  EXPECT_EQ(view["version"], 1);
  EXPECT_EQ(view["device_name"], "laptop");
  // The head comes back byte for byte as it was signed, so the waiting device can check the
  // signature against the signer's key that comes with it.
  EXPECT_EQ(view["head"], base64url_encode(as_bytes(text)));
  // From since=0 to version 1 there is one step, hence one link in the chain and one signer.
  ASSERT_EQ(view["chain"].size(), 1u);
  ASSERT_EQ(view["signers"].size(), 1u);
  EXPECT_EQ(view["signers"][0]["public_key"], owner_->key.public_key_b64());

  const auto download = sync_ask(port_, sync_request("GET", "/v1/sync/snapshot?version=1", member_->token));
  ASSERT_EQ(download.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(download.body, snapshot);
  EXPECT_EQ(download.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(download.header("Cache-Control"), "no-store");
  EXPECT_EQ(download.header("ETag"), "\"1\"");
  EXPECT_EQ(download.header("X-Tovrel-Sync-Head"), base64url_encode(as_bytes(text)));

  const auto receipt = sync_ask(port_, sync_request("POST", "/v1/sync/receipt", member_->token, {}, R"({"version":1})"));
  ASSERT_EQ(receipt.status_line, "HTTP/1.1 200 OK") << receipt.body;
  EXPECT_EQ(sync_result_of(receipt)["version"], 1);
  const auto after = sync_result_of(sync_ask(port_, sync_request("GET", "/v1/sync/head", owner_->token)));
  ASSERT_EQ(after["receipts"].size(), 1u);
  // This is bob's device, number 2, whose name in the store is 'phone'; it is not the fixture's
  // phone_.
  EXPECT_EQ(after["receipts"][0]["device_name"], "phone");

  // The second version names the first; two kept files, and the first still downloads.
  const std::string second = "the second snapshot";
  // The chain links heads, not snapshots: the hash covers version 1's head text.
  const auto hash1 = tovrel::codec::hex_encode(tovrel::crypto::sha256(as_bytes(text)));
  const auto pushed2 = push(*member_, 1, head_text(2, second, hash1, member_->id), member_->key, second);
  ASSERT_EQ(pushed2.status_line, "HTTP/1.1 200 OK") << pushed2.body;
  EXPECT_EQ(sync_files(), (std::vector<std::string>{"1.bin", "2.bin"}));

  // The fetch is audited once its answer was written, so its row may follow the receipt's.
  auto audited = rows("SELECT action || ' ' || detail FROM audit WHERE action LIKE 'sync_%'");
  std::sort(audited.begin(), audited.end());
  // The rows stand in text order, not in the order they happened. The size 19 is the length of
  // "the second snapshot", and device 2 appears in three rows because it fetched, confirmed and
  // then pushed.
  EXPECT_EQ(audited, (std::vector<std::string>{R"(sync_fetched {"device_id":2,"version":1})",
                                               R"(sync_pushed {"device_id":1,"size":200000,"version":1})",
                                               R"(sync_pushed {"device_id":2,"size":19,"version":2})",
                                               R"(sync_received {"device_id":2,"version":1})"}));
}

// Each case spoils one part of a push that would otherwise succeed, and the checks at the end show
// that no head row and no file remained.
TEST_F(RelaySync, AHeadWithABadSignatureOrGrammarIsRefusedAndNothingIsStored) {
  const std::string snapshot = "an encrypted vault";
  const std::string text = head_text(1, snapshot, std::string(64, '0'), owner_->id);
  struct Case {
    const char* what;
    Answer answer;
    std::string status;
    std::string code;
  };
  // The pushes run while the array is filled, from top to bottom, and each needs the chain to be
  // still at version 0. "an encrypted vauls" has the same 18 bytes as the real snapshot, so the
  // size fits and only the hash differs. The added newline is signed along with the text, so that
  // case fails on its form and not on its signature.
  const Case cases[] = {
      {"signed by another device", push(*owner_, 0, text, member_->key, snapshot), "HTTP/1.1 403 Forbidden",
       "sync_head_invalid"},
      {"naming another device", push(*owner_, 0, head_text(1, snapshot, std::string(64, '0'), 2), owner_->key, snapshot),
       "HTTP/1.1 403 Forbidden", "sync_head_invalid"},
      {"outside the grammar", push(*owner_, 0, text + "\n", owner_->key, snapshot), "HTTP/1.1 400 Bad Request",
       "invalid_request"},
      {"bytes that are not the head's", push(*owner_, 0, text, owner_->key, "an encrypted vauls"),
       "HTTP/1.1 403 Forbidden", "sync_head_invalid"},
      {"an If-Match that is not current", push(*owner_, 3, text, owner_->key, snapshot),
       "HTTP/1.1 412 Precondition Failed", "precondition_failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status_line, c.status) << c.what << ": " << c.answer.body;
    EXPECT_EQ(error_code(c.answer), c.code) << c.what;
  }
  EXPECT_EQ(cases[0].answer.body,
            R"({"ok":false,"error":{"code":"sync_head_invalid","message":"The sync head fails the signature check. Nothing is stored."}})");
  // A refused If-Match is answered with the current version, so the client learns where the chain
  // stands.
  EXPECT_EQ(cases[4].answer.header("ETag"), "\"0\"");
  EXPECT_EQ(rows("SELECT count(*) FROM sync_head"), (std::vector<std::string>{"0"}));
  EXPECT_TRUE(sync_files().empty()) << fmt::format("{}", fmt::join(sync_files(), " "));
  // Three of the cases end in sync_head_invalid, yet one row is expected, with the first case's
  // reason. This relies on all of them running within the same ten seconds.
  EXPECT_EQ(rows("SELECT detail FROM audit WHERE action = 'sync_refused'"),
            (std::vector<std::string>{R"({"reason":"signature"})"}));  // one row per 10 seconds
}

// The version is checked even for the owner, and the role even when the version is right, so the
// two refusals are tested one at a time before the delete that works.
TEST_F(RelaySync, OnlyTheOwnerDeletesTheChainAtItsCurrentVersion) {
  const std::string snapshot = "v1";
  ASSERT_EQ(push(*owner_, 0, head_text(1, snapshot, std::string(64, '0'), owner_->id), owner_->key, snapshot).status_line,
            "HTTP/1.1 200 OK");
  const auto stale = sync_ask(port_, sync_request("DELETE", "/v1/sync", owner_->token, "If-Match: \"0\"\r\n"));
  EXPECT_EQ(stale.status_line, "HTTP/1.1 412 Precondition Failed");
  EXPECT_EQ(stale.header("ETag"), "\"1\"");
  // Sends the current version, so the 403 can only come from who is asking.
  const auto member = sync_ask(port_, sync_request("DELETE", "/v1/sync", member_->token, "If-Match: \"1\"\r\n"));
  EXPECT_EQ(member.status_line, "HTTP/1.1 403 Forbidden") << member.body;
  const auto owner = sync_ask(port_, sync_request("DELETE", "/v1/sync", owner_->token, "If-Match: \"1\"\r\n"));
  ASSERT_EQ(owner.status_line, "HTTP/1.1 200 OK") << owner.body;
  EXPECT_EQ(sync_result_of(owner), (Json{{"last_version", 1}}));
  EXPECT_TRUE(sync_files().empty());
  const auto gone = sync_ask(port_, sync_request("GET", "/v1/sync/snapshot?version=1", owner_->token));
  EXPECT_EQ(gone.status_line, "HTTP/1.1 404 Not Found");
  // After a delete the chain starts again at version 1.
  EXPECT_EQ(push(*owner_, 0, head_text(1, snapshot, std::string(64, '0'), owner_->id), owner_->key, snapshot).status_line,
            "HTTP/1.1 200 OK");
}

TEST_F(RelaySync, ReadsItsQueriesAndHeadersBeforeItServes) {
  struct Case {
    const char* method;
    const char* target;
    const char* extra;
    const char* message;
  };
  // None of these stores anything, so the cases do not depend on each other. version=1 is well
  // formed but names nothing on an empty chain, and wait=26 is one past the limit.
  const Case cases[] = {
      {"GET", "/v1/sync/snapshot", "", "The query value `version` is required."},
      {"GET", "/v1/sync/snapshot?version=abc", "", "The query value `version` is a number."},
      {"GET", "/v1/sync/snapshot?version=1", "", "No such snapshot."},
      {"GET", "/v1/sync/head?wait=26", "", "The wait is from 0 to 25 seconds."},
      {"GET", "/v1/sync/head?since=x", "", "The query value `since` is a number."},
      {"DELETE", "/v1/sync", "", R"(If-Match is required: the version in quotes, such as \"3\".)"},
      {"PUT", "/v1/sync/snapshot", "If-Match: \"0\"\r\n", "X-Tovrel-Sync-Head and X-Tovrel-Sync-Signature are required."},
  };
  for (const auto& c : cases) {
    // The message is searched for in the raw JSON body, which is why the If-Match text in the
    // table keeps its backslashes before the quotes.
    const auto answer = sync_ask(port_, sync_request(c.method, c.target, member_->token, c.extra));
    EXPECT_NE(answer.body.find(c.message), std::string::npos) << c.target << ": " << answer.body;
  }
  // On an empty team any member's device deletes version 0.
  const auto empty = sync_ask(port_, sync_request("DELETE", "/v1/sync", member_->token, "If-Match: \"0\"\r\n"));
  // The same member is refused with 403 once a snapshot exists; with an empty chain there is
  // nothing to lose and the answer names version 0.
  EXPECT_EQ(sync_result_of(empty), (Json{{"last_version", 0}}));
}

// The count is in bytes before encoding. The tests use it for ids, nonces and ciphertexts alike:
// the relay passes sealed content on without opening it, so random bytes will do.
std::string random_b64(std::size_t bytes) {
  auto random = tovrel::random_bytes(bytes);
  EXPECT_TRUE(random);
  return base64url_encode(*random);
}

// Carries one question from the laptop through the push gateway to ada's phone and its answer
// back, and checks along the way who is turned away: another member, the asking device itself, and
// a repeated post.
TEST_F(RelaySync, AQuestionReachesTheAskersOtherDeviceWhoseAnswerTheAskerReadsAndThePushGatewayIsToldOnce) {
  // The owner's phone registers its handle at the gateway.
  auto handle = tovrel::random_bytes(32);
  auto secret = tovrel::random_bytes(32);
  ASSERT_TRUE(handle && secret);
  const std::string handle_text = base64url_encode(*handle);
  const std::string secret_text = base64url_encode(*secret);
  const std::string registration =
      Json{{"v", 1}, {"gateway", gateway_origin()}, {"handle", handle_text}, {"secret", secret_text}}.dump();
  const auto registered = sync_ask(port_, sync_request("PUT", "/v1/push/handle", phone_->token, {}, registration));
  ASSERT_EQ(registered.status_line, "HTTP/1.1 200 OK") << registered.body;
  // Differs from the registration above only in the gateway, so the refusal can only be about
  // that.
  const std::string elsewhere =
      Json{{"v", 1}, {"gateway", "https://push.example.com"}, {"handle", handle_text}, {"secret", secret_text}}.dump();
  EXPECT_EQ(error_code(sync_ask(port_, sync_request("PUT", "/v1/push/handle", member_->token, {}, elsewhere))),
            "push_gateway_refused");

  const std::string qid = random_b64(16);
  const std::uint64_t expires_at = now_unix() + 300;
  const std::string ciphertext = random_b64(200);
  const std::string question = Json{{"v", 1},
                                    {"qid", qid},
                                    {"to", "member"},
                                    {"expires_at", expires_at},
                                    {"key_id", "00112233445566aa"},
                                    {"nonce", random_b64(12)},
                                    {"ciphertext", ciphertext}}
                                   .dump();
  const auto posted = sync_ask(port_, sync_request("POST", "/v1/questions", owner_->token, {}, question));
  ASSERT_EQ(posted.status_line, "HTTP/1.1 200 OK") << posted.body;
  EXPECT_EQ(sync_result_of(posted)["qid"], qid);
  // The same body is posted again; its qid is already taken.
  EXPECT_EQ(error_code(sync_ask(port_, sync_request("POST", "/v1/questions", owner_->token, {}, question))), "conflict");

  // The push went to the stand-in once, proven with the handle's secret.
  ASSERT_EQ(pushed_.get_future().wait_for(20s), std::future_status::ready);
  // The stand-in's handler answers before the server adds the request to its list.
  auto requests = gateway_.requests();
  // Looks again every 10 ms, up to 200 times, so it gives up after about two seconds.
  for (int i = 0; i < 200 && requests.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    requests = gateway_.requests();
  }
  ASSERT_GE(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("POST /v1/push HTTP/1.1\r\n")) << requests[0];
  auto body = tovrel::json::parse_strict(requests[0].substr(requests[0].find("\r\n\r\n") + 4));
  ASSERT_TRUE(body) << requests[0];
  EXPECT_EQ((*body)["handle"], handle_text);
  EXPECT_EQ((*body)["expires_at"], expires_at);
  EXPECT_EQ((*body)["collapse_id"], "tovrel-question");
  // Rebuilds the text the relay's proof covers: tag, handle, time, expiry and collapse id with a
  // NUL byte between them. The NUL is passed as an argument and used four times. The time is read
  // from the push itself, since the relay chose it.
  const std::string message = fmt::format("tovrel-push-v1{0}{1}{0}{2}{0}{3}{0}tovrel-question", '\0', handle_text,
                                          (*body)["at"].get<std::uint64_t>(), expires_at);
  // The key is the secret's 32 raw bytes, not the base64url text that was registered.
  const auto expected = tovrel::crypto::hmac_sha256(*secret, as_bytes(message));
  EXPECT_EQ((*body)["proof"], base64url_encode(expected));


  // The asker's other device lists it; another member's device neither sees nor answers it.
  const auto listed = sync_result_of(sync_ask(port_, sync_request("GET", "/v1/questions?since=0", phone_->token)));
  ASSERT_EQ(listed["questions"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["questions"][0]["ciphertext"], ciphertext);
  EXPECT_EQ(listed["questions"][0]["from_device_name"], "laptop");
  EXPECT_TRUE(sync_result_of(sync_ask(port_, sync_request("GET", "/v1/questions?since=0", member_->token)))["questions"].empty());
  const std::string sealed_answer =
      Json{{"v", 1}, {"key_id", "00112233445566aa"}, {"nonce", random_b64(12)}, {"ciphertext", random_b64(40)}}.dump();
  const auto target = "/v1/questions/" + qid + "/answers";
  EXPECT_EQ(error_code(sync_ask(port_, sync_request("POST", target, member_->token, {}, sealed_answer))), "not_routed");
  // The asker cannot answer its own question: the answer has to come from another device of the
  // same member.
  EXPECT_EQ(error_code(sync_ask(port_, sync_request("POST", target, owner_->token, {}, sealed_answer))), "not_routed");
  const auto answered = sync_ask(port_, sync_request("POST", target, phone_->token, {}, sealed_answer));
  ASSERT_EQ(answered.status_line, "HTTP/1.1 200 OK") << answered.body;

  const auto answers = sync_result_of(sync_ask(port_, sync_request("GET", target + "?after=0", owner_->token)));
  // One answer does not close the question.
  EXPECT_EQ(answers["state"], "open");
  ASSERT_EQ(answers["answers"].size(), 1u) << answers.dump();
  EXPECT_EQ(answers["answers"][0]["device_id"], 3);
  // The phone may answer but not read the answers; to it the question's answer list does not
  // exist.
  EXPECT_EQ(error_code(sync_ask(port_, sync_request("GET", target, phone_->token))), "not_found");

  // Neither the secret nor the handle reach an audit row.
  for (const auto& row : rows("SELECT action || ' ' || detail FROM audit")) {
    EXPECT_EQ(row.find(secret_text), std::string::npos) << row;
    EXPECT_EQ(row.find(handle_text), std::string::npos) << row;
  }
  // An answered question is pushed no more: the stand-in was told once.
  EXPECT_EQ(gateway_.requests().size(), 1u);
  // Two answers were refused as not_routed, the member's and then the asker's, but one row is
  // expected, for device 2, which came first.
  EXPECT_EQ(rows("SELECT detail FROM audit WHERE action = 'question_refused'"),
            (std::vector<std::string>{R"({"device_id":2,"reason":"not_routed"})"}));
}

// Runs the feed in both directions: the laptop's entry wakes the phone's poll, then the laptop
// sends the phone an action, the phone settles it, and the laptop reads the outcome. Bob's device
// tries each step and gets nothing.
TEST_F(RelaySync, AFeedEntryReachesTheMembersWaitingDeviceWhichSettlesTheActionItsSenderWatches) {
  // Makes the sealed part that entries, actions and settlements share; each caller adds its own
  // plain fields.
  const auto sealed = [](std::size_t bytes) {
    return Json{{"key_id", "00112233445566aa"}, {"nonce", random_b64(12)}, {"ciphertext", random_b64(bytes)}};
  };
  const auto entry = [&](std::uint64_t seq) {
    Json put = sealed(300);
    put["v"] = 1;
    put["seq"] = seq;
    return put;
  };

  // The owner's phone waits for the laptop's entry.
  auto waited = std::async(std::launch::async, [&] {
    return sync_ask(port_, sync_request("GET", "/v1/feed?since=0&wait=20", phone_->token), 30s);
  });
  // Kept in a variable because each call of entry makes new random content, and the phone must
  // receive exactly this one.
  const Json laptop_entry = entry(1);
  const auto put = sync_ask(port_, sync_request("PUT", "/v1/feed", owner_->token, {}, laptop_entry.dump()));
  ASSERT_EQ(put.status_line, "HTTP/1.1 200 OK") << put.body;
  const auto feed = sync_result_of(waited.get());
  ASSERT_EQ(feed["feeds"].size(), 1u) << feed.dump();
  EXPECT_EQ(feed["feeds"][0]["device_name"], "laptop");
  EXPECT_EQ(feed["feeds"][0]["ciphertext"], laptop_entry["ciphertext"]);
  // Holds device ids: the laptop has put an entry, while the phone that is polling has not yet and
  // is not listed.
  EXPECT_EQ(feed["present"], Json::array({1}));
  // Another member's device reads nothing of it.
  const auto bobs = sync_result_of(sync_ask(port_, sync_request("GET", "/v1/feed", member_->token)));
  EXPECT_TRUE(bobs["feeds"].empty()) << bobs.dump();
  EXPECT_TRUE(bobs["present"].empty());

  // The phone keeps an entry too, so the laptop can send it an action.
  ASSERT_EQ(sync_ask(port_, sync_request("PUT", "/v1/feed", phone_->token, {}, entry(1).dump())).status_line,
            "HTTP/1.1 200 OK");
  const std::string id = random_b64(16);
  Json action = sealed(64);
  action["v"] = 1;
  action["action_id"] = id;
  action["to_device"] = 3;
  Json foreign = action;
  // A new id keeps this post from being mistaken for a duplicate, so the refusal is about the
  // sender alone.
  foreign["action_id"] = random_b64(16);
  EXPECT_EQ(error_code(sync_ask(port_, sync_request("POST", "/v1/feed/actions", member_->token, {}, foreign.dump()))),
            "not_routed");
  const auto posted = sync_ask(port_, sync_request("POST", "/v1/feed/actions", owner_->token, {}, action.dump()));
  ASSERT_EQ(posted.status_line, "HTTP/1.1 200 OK") << posted.body;
  // The one row is the owner's action, so the member's refused post left nothing in the table.
  EXPECT_EQ(rows("SELECT action_id FROM feed_action"), std::vector<std::string>{id});

  const auto inbox = sync_result_of(sync_ask(port_, sync_request("GET", "/v1/feed/actions?after=0&wait=5", phone_->token)));
  ASSERT_EQ(inbox["actions"].size(), 1u) << inbox.dump();
  EXPECT_EQ(inbox["actions"][0]["from_device_id"], 1);
  EXPECT_EQ(inbox["actions"][0]["ciphertext"], action["ciphertext"]);
  const auto target = "/v1/feed/actions/" + id;
  EXPECT_EQ(error_code(sync_ask(port_, sync_request("GET", target, member_->token))), "not_found");

  Json settle = sealed(32);
  settle["v"] = 1;
  settle["outcome"] = "applied";
  // Tried before the phone settles, so the action is still open and the member is refused for not
  // being its receiver.
  EXPECT_EQ(error_code(sync_ask(port_, sync_request("POST", target + "/settle", member_->token, {}, settle.dump()))),
            "not_found");
  const auto settled = sync_ask(port_, sync_request("POST", target + "/settle", phone_->token, {}, settle.dump()));
  ASSERT_EQ(settled.status_line, "HTTP/1.1 200 OK") << settled.body;
  const auto seen = sync_result_of(sync_ask(port_, sync_request("GET", target + "?wait=5", owner_->token)));
  // The outcome is readable by the relay, while the details next to it stay sealed and come back
  // unchanged.
  EXPECT_EQ(seen["state"], "settled") << seen.dump();
  EXPECT_EQ(seen["outcome"], "applied");
  EXPECT_EQ(seen["settle"]["ciphertext"], settle["ciphertext"]);
  // Two feed_started rows, one for the laptop's entry and one for the phone's. The member's
  // refused attempts add no row whose action begins with feed.
  EXPECT_EQ(rows("SELECT action FROM audit WHERE action LIKE 'feed%' ORDER BY id"),
            (std::vector<std::string>{"feed_started", "feed_started", "feed_action_posted", "feed_action_settled"}));
}

TEST_F(RelaySync, ALongPollThatItsClientCutLeavesItsSeatToTheDevicesNextPoll) {
  struct Kind {
    const char* target;
    const std::string* token;
  };
  // Nothing is put in the feed or sent as an action in this test, so a poll stays open until its
  // client cuts it or the 25 seconds end.
  for (const Kind& kind : {Kind{"/v1/feed?since=0&wait=25", &phone_->token},
                           Kind{"/v1/feed/actions?after=0&wait=25", &phone_->token}}) {
    SCOPED_TRACE(kind.target);
    tovrel::testing::expect_a_cut_poll_frees_its_seat(port_, sync_request("GET", kind.target, *kind.token), 1);
  }
}

TEST_F(RelaySync, TheDevicesNewestHeadOrQuestionPollTakesItsSeatAndTheOlderOneAnswers) {
  struct Kind {
    const char* target;
    const Device* device;
    // The seat's name inside the relay. It must belong to the same route as target, or the holder
    // looked up below would be another poll's.
    std::string_view seat;
  };
  const auto team = relay_->hub()->team(team_);
  ASSERT_TRUE(team);
  for (const Kind& kind : {Kind{"/v1/sync/head?since=0&wait=25", &*member_, sync::kHeadSeat},
                           Kind{"/v1/questions?since=0&wait=25", &*phone_, questions::kListSeat}}) {
    SCOPED_TRACE(kind.target);
    tovrel::testing::expect_the_newest_poll_takes_the_seat(port_, sync_request("GET", kind.target, kind.device->token), [&] {
      // Asks the running relay who holds the seat for this device; 0 stands for nobody.
      return team->poll_seats().holder(kind.seat, kind.device->id).value_or(0);
    });
  }
}

}  // namespace
}  // namespace tovrel_relay::server
