// A cloud agent's run through the app's node (HTTP to the in-process relay on loopback,
// the host loop's decision through the vault's road, the values released to the node's
// proxy) against a local agent's run with secrets of a command over the same item on the
// broker's road. Both roads ask the owner for such a run in this build, so in both an
// owner thread approves each question as soon as it appears; the goal is the remote run
// within 1.5 times the local one.
#include <benchmark/benchmark.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "broker/approvals/queue.hpp"
#include "broker/run/question.hpp"
#include "broker/run/run.hpp"
#include "common/boot_clock.hpp"
#include "common/files.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "node/embedded/embedded.hpp"
#include "node/node.hpp"
#include "node/testing/scripted_tailscale.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/agents/agents.hpp"
#include "vault/agents/exceptions.hpp"
#include "vault/vault.hpp"

namespace {

using namespace tovrel;
using json::Json;

constexpr std::string_view kPassphrase = "bench passphrase for the remote run";
constexpr std::string_view kValue = "sk_live_51HxAbCdEfGhIjKlMnOpQrStUvWxYz0123456789";

// The owner: approves every question that reaches the queue, until stopped.
class Approver {
 public:
  explicit Approver(std::shared_ptr<broker::approvals::ApprovalQueue> queue)
      : thread_([this, queue = std::move(queue)] {
          while (!stop_.load()) {
            for (const auto& run : queue->pending()) {
              broker::approvals::ApprovalProof proof;
              proof.action = broker::approvals::actions::ApproveRun{run};
              proof.issued_at = BootClock::now();
              proof.request_digest = broker::run::request_digest(run);
              (void)queue->approve(std::move(proof));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  ~Approver() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Setup {
  testing::TempHome home;
  vault::SharedVaultSlot slot = std::make_shared<vault::VaultSlot>();
  broker::decide::BrokerContext broker;
  std::optional<node::Node> remote;
  std::int64_t item = 0;
  SecretText local_token;
  std::string remote_token;
  std::uint16_t node_port = 0;
  Json remote_item;

  Setup() {
    const auto dir = paths::data_dir() / "vaults";
    if (!files::ensure_private_dir(dir)) throw std::runtime_error("cannot make the vaults folder");
    auto created = vault::Vault::create(dir / "bench.db", kPassphrase);
    if (!created || !created->unlock(kPassphrase)) throw std::runtime_error("cannot open the vault");
    slot->vault.emplace(std::move(*created));
    broker.vault = slot;
    broker.approvals = std::make_shared<broker::approvals::ApprovalQueue>();
    auto& v = *slot->vault;
    vault::ItemDraft draft;
    draft.title = "Stripe live key";
    draft.kind = vault::CredentialKind::ApiKey;
    draft.fields.push_back(vault::Field{"token", vault::SecretValue(kValue), true});
    auto added = v.add(std::move(draft));
    if (!added) throw std::runtime_error("cannot add the item");
    item = added->id;
    if (!v.set_env_binding_with(item, "STRIPE_KEY", "token", std::vector<std::string>{"api.stripe.com"})) {
      throw std::runtime_error("cannot bind the item");
    }
    auto local = v.register_agent("local");
    if (!local) throw std::runtime_error("cannot register the local agent");
    local_token = std::move(local->token);
    (void)v.set_agent_sees_all(static_cast<std::int64_t>(local->agent.id), true);

    node::NodeOptions options;
    options.dir = home.path() / "node";
    options.backend = std::make_shared<tovrel_relay::embedded::EmbeddedRelay>();
    options.keys = std::make_shared<node::master_key::NoKeychain>();
    options.tailscale = std::make_shared<node::testing::ScriptedTailscale>();
    remote.emplace(std::move(options));
    if (!remote->set_route(slot, true)) throw std::runtime_error("cannot turn remote access on");
    auto agent = remote->add_remote_agent(slot, broker, "bench", 30);
    if (!agent) throw std::runtime_error(agent.error().message);
    remote_token = std::string(agent->token.view());
    {
      std::lock_guard lock(slot->mutex);
      if (!v.add_agent_exception(agent->id, item, vault::exceptions::ExceptionKind::Only)) {
        throw std::runtime_error("cannot let the agent use the item");
      }
    }
    if (!remote->sync_catalog()) throw std::runtime_error("cannot push the catalogue");
    remote->shared()->with_node([&](node::backend::RunningNode& n, const std::string&) { node_port = n.node_addr().port(); });
    const Json access = call(http::HttpMethod::Get, "/v1/access");
    if (!access.contains("items") || access["items"].empty()) throw std::runtime_error("the agent sees no item");
    remote_item = access["items"][0]["item_id"];
  }

  Json call(http::HttpMethod method, const std::string& path, std::string body = {}) const {
    http::HttpRequest request;
    request.method = method;
    request.path = path;
    request.bearer = SecretText(remote_token);
    if (!body.empty()) request.body.emplace(http::BodyKind::Json, SecretBytes(std::string_view(body)));
    const auto url = *http::parse_destination("http://127.0.0.1:" + std::to_string(node_port));
    auto answer = http::send_with(url, request, std::chrono::steady_clock::now() + std::chrono::seconds(30), nullptr);
    if (!answer) throw std::runtime_error("the node did not answer");
    auto parsed = Json::parse(answer->body.view(), nullptr, false);
    return parsed.is_object() && parsed.contains("result") ? parsed["result"] : parsed;
  }
};

Setup& setup() {
  static Setup* made = new Setup();  // the node's threads outlive the benchmarks' statics otherwise
  return *made;
}

void BM_RemoteRunThroughTheNode(benchmark::State& state) {
  auto& s = setup();
  Approver owner(s.broker.approvals);
  const std::string asked = Json{{"items", {s.remote_item}},
                                 {"command", {"curl", "https://api.stripe.com/v1/charges"}},
                                 {"purpose", "list the charges"}}
                                .dump();
  for (auto _ : state) {
    const Json run = s.call(http::HttpMethod::Post, "/v1/runs", asked);
    const auto id = run.value("run_id", std::uint64_t{0});
    std::string status = "pending";
    while (status == "pending") {
      status = s.call(http::HttpMethod::Get, "/v1/runs/" + std::to_string(id) + "?wait=2").value("status", std::string());
    }
    if (status != "ready") {
      state.SkipWithError(("the remote run ended " + status).c_str());
      break;
    }
  }
}
BENCHMARK(BM_RemoteRunThroughTheNode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalRunWithSecrets(benchmark::State& state) {
  auto& s = setup();
  Approver owner(s.broker.approvals);
  broker::run::RunRequest request;
  request.run.items = {static_cast<std::uint64_t>(s.item)};
  request.run.command = {"/bin/true"};
  request.run.cwd = s.home.path().string();
  request.run.purpose = "list the charges";
  for (auto _ : state) {
    auto answer = broker::run::run_inner(s.broker, s.local_token, request, std::nullopt, nullptr);
    if (!answer.ok) {
      state.SkipWithError(answer.error ? answer.error->message.c_str() : "the local run failed");
      break;
    }
  }
}
BENCHMARK(BM_LocalRunWithSecrets)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
