// Test support: the app's node on a real vault with one credential, the in-process relay
// on loopback (with a hook after each release), a scripted Tailscale, a cloud agent that
// speaks HTTP to the node and an owner that answers the approval queue.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "broker/approval_queue/queue.hpp"
#include "broker/run/question.hpp"
#include "common/boot_clock.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "node/embedded/embedded.hpp"
#include "node/node.hpp"
#include "node/testing/release_hook.hpp"
#include "node/testing/scripted_tailscale.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/agent_records/declaration.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/device_records/cloud_device_records.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::node::testing {

namespace fs = std::filesystem;
using json::Json;
using vault::testing::query_int;

inline constexpr std::string_view kValue = "sk_live_51HxAbCdEfGhIjKlMnOpQrStUvWxYz0123456789";

class NodeRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dir = paths::data_dir() / "vaults";
    ASSERT_TRUE(files::ensure_private_dir(dir));
    auto created = vault::Vault::create(dir / "node.db", vault::testing::kTestPassphrase);
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->unlock(vault::testing::kTestPassphrase));
    slot_ = std::make_shared<vault::VaultSlot>();
    slot_->vault.emplace(std::move(*created));
    broker_.vault = slot_;
    broker_.approvals = std::make_shared<broker::approvals::ApprovalQueue>();

    vault::ItemDraft draft;
    draft.title = "Stripe live key";
    draft.kind = vault::CredentialKind::ApiKey;
    draft.fields.push_back(vault::testing::field("token", kValue, true));
    auto item = vault().add(std::move(draft));
    ASSERT_TRUE(item);
    item_ = item->id;
    ASSERT_TRUE(vault().set_env_binding_with(item_, "STRIPE_KEY", "token", std::vector<std::string>{"api.stripe.com"}));
    vault::agents::Declaration declaration;
    declaration.project = "payments";
    declaration.environment = vault::agents::Environment::Production;
    ASSERT_TRUE(vault().set_declaration(item_, declaration));

    NodeOptions options;
    options.dir = home_.path() / "node";
    options.backend = std::make_shared<HookedBackend>(release_hook_);
    options.keys = std::make_shared<master_key::NoKeychain>();
    options.tailscale = tailscale_;
    options.device_name = "Ada's Mac";
    options.routes.set = [routes = routes_](std::string_view origin, const io::SocketAddr& address) {
      std::lock_guard lock(routes->mutex);
      routes->by_origin[std::string(origin)] = address;
      return true;
    };
    options.routes.clear = [routes = routes_](std::string_view origin) {
      std::lock_guard lock(routes->mutex);
      routes->by_origin.erase(std::string(origin));
    };
    node_.emplace(std::move(options));
  }
  void TearDown() override {
    if (owner_.joinable()) owner_.join();
    node_.reset();
  }

  vault::Vault& vault() { return *slot_->vault; }
  // The vault under its slot's lock, as the node's threads use it at the same time.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(slot_->mutex);
    return f(vault());
  }

  void start() {
    ASSERT_TRUE(node_->set_route(slot_, true));
    auto started = node_->start(slot_, broker_);
    ASSERT_TRUE(started) << started.error().code << ": " << started.error().message;
  }

  // A cloud agent on the node that the owner let use the item; its bearer token.
  std::string add_agent() {
    auto shared = node_->shared();
    auto added = shared->add_agent("ci", false, 30, std::nullopt);
    EXPECT_TRUE(added) << added.error().message;
    if (!added) return {};
    locked([&](vault::Vault& v) {
      auto id = v.cloud_agent_for_relay(static_cast<std::int64_t>(added->agent));
      ASSERT_TRUE(id && *id);
      vault_agent_ = **id;
      EXPECT_TRUE(v.add_agent_exception(vault_agent_, item_, vault::exceptions::ExceptionKind::Only));
    });
    EXPECT_TRUE(shared->refresh());
    return std::string(added->token->view());
  }

  http::DestinationUrl node_url() const {
    auto shared = node_->shared();
    std::uint16_t port = 0;
    shared->with_node([&](backend::RunningNode& node, const std::string&) { port = node.node_addr().port(); });
    return *http::parse_destination("http://127.0.0.1:" + std::to_string(port));
  }

  Json call(std::string_view token, http::HttpMethod method, const std::string& path, std::string body = {}) {
    http::HttpRequest request;
    request.method = method;
    request.path = path;
    request.bearer = SecretText(token);
    if (!body.empty()) request.body.emplace(http::BodyKind::Json, SecretBytes(std::string_view(body)));
    auto answer = http::send_with(node_url(), request, std::chrono::steady_clock::now() + std::chrono::seconds(30), nullptr);
    EXPECT_TRUE(answer);
    if (!answer) return Json();
    last_body_ = std::string(answer->body.view());
    auto parsed = Json::parse(last_body_, nullptr, false);
    return parsed.is_object() && parsed.contains("result") ? parsed["result"] : parsed;
  }

  // The HTTP status the node gives the token for its list of items (401 once revoked).
  std::uint16_t access_status(std::string_view token) const {
    http::HttpRequest request;
    request.path = "/v1/access";
    request.bearer = SecretText(token);
    auto answer = http::send_with(node_url(), request, std::chrono::steady_clock::now() + std::chrono::seconds(10), nullptr);
    return answer ? answer->status : 0;
  }

  // The run the agent asks for, over the one item it sees.
  std::uint64_t request_run(std::string_view token, std::string_view purpose = "list the charges") {
    const Json access = call(token, http::HttpMethod::Get, "/v1/access");
    EXPECT_EQ(access["items"].size(), 1u) << last_body_;
    if (access["items"].empty()) return 0;
    const Json asked = {{"items", {access["items"][0]["item_id"]}},
                        {"command", {"curl", "https://api.stripe.com/v1/charges"}},
                        {"purpose", purpose},
                        {"user_request", "how much did we earn"}};
    const Json run = call(token, http::HttpMethod::Post, "/v1/runs", asked.dump());
    EXPECT_TRUE(run.contains("run_id")) << last_body_;
    return run.value("run_id", std::uint64_t{0});
  }

  Json settled(std::string_view token, std::uint64_t run) {
    for (int i = 0; i < 20; ++i) {
      Json view = call(token, http::HttpMethod::Get, "/v1/runs/" + std::to_string(run) + "?wait=2");
      if (view.value("status", std::string()) != "pending") return view;
    }
    return Json();
  }

  // The owner: answers the first question that reaches the queue.
  void owner_answers(bool approve) {
    owner_ = std::thread([this, approve] {
      for (int i = 0; i < 3000; ++i) {
        auto pending = broker_.approvals->pending();
        if (!pending.empty()) {
          if (approve) {
            approve_question(pending.front());
          } else {
            (void)broker_.approvals->deny(pending.front().id);
          }
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  bool approve_question(const broker::approvals::PendingRun& question) {
    broker::approvals::ApprovalProof proof;
    proof.action = broker::approvals::actions::ApproveRun{question};
    proof.issued_at = BootClock::now();
    proof.request_digest = broker::run::request_digest(question);
    return broker_.approvals->approve(std::move(proof)).has_value();
  }

  std::int64_t rows(std::string_view where) {
    std::lock_guard lock(slot_->mutex);
    auto c = vault().connection();
    return query_int(**c, "SELECT count(*) FROM activity WHERE " + std::string(where));
  }

  // The relay client's local routes as the node sets and clears them.
  struct LocalRoutes {
    std::mutex mutex;
    std::map<std::string, io::SocketAddr> by_origin;
  };
  std::optional<io::SocketAddr> local_route(const std::string& origin) {
    std::lock_guard lock(routes_->mutex);
    const auto found = routes_->by_origin.find(origin);
    if (found == routes_->by_origin.end()) return std::nullopt;
    return found->second;
  }

  std::shared_ptr<LocalRoutes> routes_ = std::make_shared<LocalRoutes>();
  std::shared_ptr<ReleaseHook> release_hook_ = std::make_shared<ReleaseHook>();
  tovrel::testing::TempHome home_;
  vault::SharedVaultSlot slot_;
  broker::decide::BrokerContext broker_;
  std::shared_ptr<ScriptedTailscale> tailscale_ = std::make_shared<ScriptedTailscale>();
  std::optional<Node> node_;
  std::int64_t item_ = 0;
  std::int64_t vault_agent_ = 0;
  std::string last_body_;
  std::thread owner_;
};

}  // namespace tovrel::node::testing
