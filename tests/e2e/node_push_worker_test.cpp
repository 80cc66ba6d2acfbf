// Push notices through a push worker, against the self-hosted node as an operator runs it:
// settings.json names a stand-in worker on loopback (its secret in a 0600 file), the owner's
// laptop makes a team and links her phone, the phone registers its push token with the
// node, and each question the laptop posts goes to the worker as a batch with the phone's
// token. A question the phone answered is pushed no more, even while the worker is busy.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/codec.hpp"
#include "relay/device/keys.hpp"
#include "relay/device/statements.hpp"
#include "relay/operator/operator_socket.hpp"
#include "tests/e2e/node_fixture.hpp"
#include "tests/support/loopback_server.hpp"

namespace {

using namespace tovrel::testing::node_e2e;
using tovrel_relay::device::DeviceKey;

constexpr std::string_view kWorkerSecret = "a-worker-secret-of-the-operator-0123456789";
constexpr std::string_view kBundle = "com.example.tovrel";

std::uint64_t now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

std::string answer(int status, const std::string& body) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", status,
                     body.size(), body);
}

// One batch the worker was sent: its body and whether it carried the operator's secret.
struct Batch {
  json body;
  bool secret = false;
};

class NodePushWorker : public NodeServe {
 protected:
  // The node's answer to one call over TLS: the HTTP status and the envelope's result or error.
  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& token,
                            const json& body = nullptr) {
    auto request = get(path);
    request.method = method == "POST"  ? tovrel::http::HttpMethod::Post
                     : method == "PUT" ? tovrel::http::HttpMethod::Put
                                       : tovrel::http::HttpMethod::Get;
    if (!token.empty()) request.bearer.emplace(std::string_view(token));
    if (!body.is_null()) {
      request.body.emplace(tovrel::http::BodyKind::Json, tovrel::SecretBytes(std::string_view(body.dump())));
    }
    auto reply = over_tls(pin_, port_, std::move(request));
    if (!reply) return {0, nullptr};
    auto parsed = json::parse(reply->body.view(), nullptr, false);
    if (parsed.is_object() && parsed.contains("result")) return {reply->status, parsed["result"]};
    return {reply->status, parsed.is_object() && parsed.contains("error") ? parsed["error"] : parsed};
  }

  // A device's access token by the sign-in of its key.
  std::string sign_in(const DeviceKey& key) {
    const auto [status, challenge] =
        call("POST", "/v1/auth/challenge", "", {{"team_id", team_}, {"public_key", key.public_key_b64()}});
    EXPECT_EQ(status, 200) << challenge.dump();
    if (status != 200) return {};
    const std::string nonce = challenge["nonce"];
    const auto signature =
        key.sign(tovrel_relay::device::sign_in_message(challenge["origin"].get<std::string>(), team_,
                                                       key.public_key_b64(), nonce));
    EXPECT_TRUE(signature);
    const auto [signed_in, granted] = call("POST", "/v1/auth/token", "",
                                           {{"team_id", team_},
                                            {"public_key", key.public_key_b64()},
                                            {"nonce", nonce},
                                            {"signature", tovrel::codec::base64url_encode(*signature)}});
    EXPECT_EQ(signed_in, 200) << granted.dump();
    return signed_in == 200 ? granted["token"].get<std::string>() : std::string();
  }

  // The laptop's question for its member's other devices, sealed as far as the node can tell.
  std::pair<int, json> ask(const std::string& qid, std::uint64_t expires_at) {
    return call("POST", "/v1/questions", laptop_token_,
                {{"v", 1},
                 {"qid", qid},
                 {"to", "member"},
                 {"expires_at", expires_at},
                 {"key_id", "0123456789abcdef"},
                 {"nonce", tovrel::codec::base64url_encode(std::vector<std::uint8_t>(12, 7))},
                 {"ciphertext", tovrel::codec::base64url_encode(std::vector<std::uint8_t>(64, 9))}});
  }

  std::uint64_t held_pushes() {
    auto ready = tovrel_relay::server::operator_commands::send(data_ / "relay" / "admin.sock",
                                                               tovrel_relay::server::operator_commands::Readiness{});
    if (!ready || !(*ready)["push"].contains("held")) return 99;
    return (*ready)["push"]["held"].get<std::uint64_t>();
  }

  std::vector<Batch> batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::size_t batches_for(std::uint64_t expires_at) {
    std::size_t n = 0;
    for (const auto& batch : batches()) n += batch.body.value("expires_at", std::uint64_t{0}) == expires_at;
    return n;
  }
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1200 && !done(); ++i) std::this_thread::sleep_for(50ms);
    return done();
  }

  std::string pin_;
  std::string team_;
  std::string laptop_token_;
  std::atomic<std::uint64_t> busy_until_{0};  // batches of this question's expiry get 503
  std::mutex mutex_;
  std::vector<Batch> batches_;
  // The push worker's stand-in, started inside the test's network namespace, where the node runs.
  std::optional<tovrel::testing::LoopbackServer> worker_;

  // It takes each batch as the worker does and answers 200 for every token, or 503 (busy)
  // for the question the test keeps it busy with.
  void serve_batch(tovrel::testing::Exchange& exchange) {
    const auto split = exchange.request.find("\r\n\r\n");
    auto body = json::parse(exchange.request.substr(split + 4), nullptr, false);
    const bool secret =
        exchange.request.substr(0, split).find(fmt::format("\r\nX-Tovrel-Push: {}", kWorkerSecret)) != std::string::npos;
    {
      std::lock_guard lock(mutex_);
      batches_.push_back(Batch{body, secret});
    }
    if (!secret || !body.is_object()) {
      exchange.answer = answer(401, R"({"error":"unauthorized"})");
    } else if (body.value("expires_at", std::uint64_t{0}) == busy_until_.load()) {
      exchange.answer = answer(503, "{}");
    } else {
      json results = json::array();
      for (const auto& token : body["tokens"]) results.push_back({{"token", token}, {"status", 200}});
      exchange.answer = answer(200, json{{"results", results}}.dump());
    }
  }
};

TEST_F(NodePushWorker, APhonesTokenIsPushedThroughTheWorkerAndAnAnsweredQuestionNoMore) {
  worker_.emplace([this](tovrel::testing::Exchange& exchange) { serve_batch(exchange); });
  ASSERT_EQ(tovrel({"up", "--no-service", "--no-push", "--port", std::to_string(port_)}).exit_status, 0);
  // The operator names the worker in settings.json; the secret stays in its own 0600 file.
  const fs::path secret_file = dir_.path() / "push-worker.secret";
  std::ofstream(secret_file) << kWorkerSecret << "\n";
  fs::permissions(secret_file, fs::perms::owner_read | fs::perms::owner_write);
  auto settings = json::parse(read_file(data_ / "settings.json"));
  settings["push_worker"] = {{"url", fmt::format("http://127.0.0.1:{}/v1/push", worker_->port())},
                             {"bundle_id", kBundle},
                             {"secret_file", secret_file.string()}};
  std::ofstream(data_ / "settings.json") << settings.dump(2);

  ServeProcess serve(data_);
  auto state = started(serve);
  ASSERT_TRUE(state);
  pin_ = (*state)["pin"];
  EXPECT_TRUE((*state)["push_gateway"].is_null());
  EXPECT_EQ(serve.errors().find(kWorkerSecret), std::string::npos);
  EXPECT_EQ(read_file(data_ / "state.json").find(kWorkerSecret), std::string::npos);
  const auto status = tovrel({"status", "--json"});
  EXPECT_EQ(json::parse(status.out)["push_worker"], settings["push_worker"]["url"]) << status.out;
  EXPECT_EQ(status.out.find(kWorkerSecret), std::string::npos);

  // Ada's laptop makes the team; her phone joins it through a device link she confirms.
  auto code = tovrel_relay::server::operator_commands::send(data_ / "relay" / "admin.sock",
                                                            tovrel_relay::server::operator_commands::TeamCode{1});
  ASSERT_TRUE(code) << code.error().message;
  const auto laptop = *DeviceKey::generate();
  const auto phone = *DeviceKey::generate();
  const auto [created, team] = call("POST", "/v1/teams", "",
                                    {{"code", (*code)["code"]},
                                     {"team", "Research"},
                                     {"owner", "ada"},
                                     {"device_name", "laptop"},
                                     {"public_key", laptop.public_key_b64()}});
  ASSERT_EQ(created, 200) << team.dump();
  team_ = team["team_id"];
  laptop_token_ = sign_in(laptop);
  ASSERT_FALSE(laptop_token_.empty());
  const auto [linked, link] = call("POST", "/v1/devices/links", laptop_token_, json::object());
  ASSERT_EQ(linked, 200) << link.dump();
  const auto [requested, pending] =
      call("POST", "/v1/devices/link", "",
           {{"code", link["secret"]}, {"device_name", "Ada's iPhone"}, {"public_key", phone.public_key_b64()}});
  ASSERT_EQ(requested, 200) << pending.dump();
  const auto [confirmed, added] =
      call("POST", fmt::format("/v1/devices/links/{}/confirm", pending["id"].get<std::uint64_t>()), laptop_token_,
           {{"safety", pending["safety"]}});
  ASSERT_EQ(confirmed, 200) << added.dump();
  const std::string phone_token = sign_in(phone);
  ASSERT_FALSE(phone_token.empty());

  // The phone registers its token; only the worker's app is taken.
  const std::string token = std::string(32, 'a') + std::string(32, '7');
  const auto [wrong_app, refusal] = call("PUT", "/v1/push/token", phone_token,
                                         {{"token", token}, {"environment", "production"}, {"bundle_id", "com.other"}});
  EXPECT_EQ(wrong_app, 400);
  EXPECT_EQ(refusal["message"], "The bundle id is not the app of this relay's push notifications.") << refusal.dump();
  const auto [registered, device] =
      call("PUT", "/v1/push/token", phone_token, {{"token", token}, {"environment", "production"}, {"bundle_id", kBundle}});
  ASSERT_EQ(registered, 200) << device.dump();
  EXPECT_EQ(device["device_id"], added["id"]) << added.dump();

  // A question the worker is busy for is tried again; once the phone answers, it goes.
  const std::uint64_t first_expiry = now() + 300;
  busy_until_ = first_expiry;
  const std::string first = tovrel::codec::base64url_encode(std::vector<std::uint8_t>(16, 1));
  const auto [asked, posted] = ask(first, first_expiry);
  ASSERT_EQ(asked, 200) << posted.dump();
  ASSERT_TRUE(eventually([&] { return batches_for(first_expiry) >= 1; }));
  const Batch batch = batches().front();
  EXPECT_TRUE(batch.secret);
  EXPECT_EQ(batch.body, (json{{"collapse_id", "tovrel-question"},
                              {"environment", "production"},
                              {"expires_at", first_expiry},
                              {"tokens", {token}}}));
  const auto [answered, answer_id] = call("POST", fmt::format("/v1/questions/{}/answers", first), phone_token,
                                          {{"v", 1},
                                           {"key_id", "0123456789abcdef"},
                                           {"nonce", tovrel::codec::base64url_encode(std::vector<std::uint8_t>(12, 3))},
                                           {"ciphertext", tovrel::codec::base64url_encode(std::vector<std::uint8_t>(32, 4))}});
  ASSERT_EQ(answered, 200) << answer_id.dump();
  const std::size_t before_answer = batches_for(first_expiry);
  ASSERT_TRUE(eventually([&] { return held_pushes() == 0; })) << "the answered question's push was not released";
  const std::size_t at_release = batches_for(first_expiry);
  // One round may have passed its check just before the answer landed; none after that.
  EXPECT_LE(at_release, before_answer + 1);

  // The next question reaches the phone through the worker at once.
  const std::uint64_t second_expiry = first_expiry + 1;
  const std::string second = tovrel::codec::base64url_encode(std::vector<std::uint8_t>(16, 2));
  ASSERT_EQ(ask(second, second_expiry).first, 200);
  ASSERT_TRUE(eventually([&] { return batches_for(second_expiry) == 1 && held_pushes() == 0; }));
  EXPECT_EQ(batches_for(first_expiry), at_release);
  for (const auto& sent : batches()) EXPECT_TRUE(sent.secret);

  const auto stop = tovrel({"serve", "--stop"});
  ASSERT_EQ(stop.err, "tovrel: the node stopped.\n");
  EXPECT_EQ(serve.wait(), 0) << serve.errors();
  EXPECT_EQ(serve.errors().find(kWorkerSecret), std::string::npos);
}

}  // namespace
