// A cloud agent's run through the app's node (HTTP to the in-process relay on loopback,
// the host loop's decision through the vault's road, the values released to the node's
// proxy) against a local agent's run with secrets of a command over the same item on the
// broker's road. Both roads ask the owner for such a run in this build, so in both an
// owner thread approves each question as soon as it appears; the goal is the remote run
// within 1.5 times the local one.
// Every cloud run that the rules let through waits for the owner, so the one decision the
// node makes without the owner is a refusal by the vault's first checks: timed here for a
// cloud agent whose token ran out in the vault, beside a local agent's run that the same
// checks refuse (an item it may not use).
// The local run confines its network with the app tree's forwarder, which it finds beside
// the program or on PATH: run it with build-rel/Tovrel.app/Contents/MacOS on PATH.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "broker/approval_queue/queue.hpp"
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
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/exceptions.hpp"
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
  SecretText stranger_token;  // a local agent that may not use the item
  std::string remote_token;
  std::string late_token;  // a remote agent whose token ran out in the vault
  std::uint16_t node_port = 0;
  Json remote_item;
  Json late_item;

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
    auto stranger = v.register_agent("stranger");
    if (!stranger) throw std::runtime_error("cannot register the second local agent");
    stranger_token = std::move(stranger->token);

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
    auto late = remote->add_remote_agent(slot, broker, "bench late", 30);
    if (!late) throw std::runtime_error(late.error().message);
    late_token = std::string(late->token.view());
    {
      std::lock_guard lock(slot->mutex);
      for (const auto id : {agent->id, late->id}) {
        if (!v.add_agent_exception(id, item, vault::exceptions::ExceptionKind::Only)) {
          throw std::runtime_error("cannot let the agent use the item");
        }
      }
    }
    if (!remote->sync_catalog()) throw std::runtime_error("cannot push the catalogue");
    {
      // The node's token of the late agent stays valid; the vault's own record of it ended.
      std::lock_guard lock(slot->mutex);
      auto conn = v.connection();
      const auto sql = fmt::format("UPDATE cloud_agent SET token_expires_at = 1 WHERE agent_id = {}", late->id);
      if (!conn || !(*conn)->exec(sql.c_str())) {
        throw std::runtime_error("cannot end the late agent's token");
      }
    }
    remote->shared()->with_node([&](node::backend::RunningNode& n, const std::string&) { node_port = n.node_addr().port(); });
    const Json access = call(remote_token, http::HttpMethod::Get, "/v1/access");
    if (!access.contains("items") || access["items"].empty()) throw std::runtime_error("the agent sees no item");
    remote_item = access["items"][0]["item_id"];
    const Json late_access = call(late_token, http::HttpMethod::Get, "/v1/access");
    if (!late_access.contains("items") || late_access["items"].empty()) {
      throw std::runtime_error("the late agent sees no item");
    }
    late_item = late_access["items"][0]["item_id"];
  }

  Json call(const std::string& token, http::HttpMethod method, const std::string& path, std::string body = {}) const {
    http::HttpRequest request;
    request.method = method;
    request.path = path;
    request.bearer = SecretText(token);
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
    const Json run = s.call(s.remote_token, http::HttpMethod::Post, "/v1/runs", asked);
    const auto id = run.value("run_id", std::uint64_t{0});
    std::string status = "pending";
    while (status == "pending") {
      status = s.call(s.remote_token, http::HttpMethod::Get, "/v1/runs/" + std::to_string(id) + "?wait=2")
                   .value("status", std::string());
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

void BM_RemoteRunRefusedWithoutTheOwner(benchmark::State& state) {
  auto& s = setup();
  const std::string asked = Json{{"items", {s.late_item}},
                                 {"command", {"curl", "https://api.stripe.com/v1/charges"}},
                                 {"purpose", "list the charges"}}
                                .dump();
  for (auto _ : state) {
    const Json run = s.call(s.late_token, http::HttpMethod::Post, "/v1/runs", asked);
    const auto id = run.value("run_id", std::uint64_t{0});
    std::string status = "pending";
    while (status == "pending") {
      if (!s.broker.approvals->pending().empty()) {
        state.SkipWithError("the refused run asked the owner");
        return;
      }
      status = s.call(s.late_token, http::HttpMethod::Get, "/v1/runs/" + std::to_string(id) + "?wait=2")
                   .value("status", std::string());
    }
    if (status != "denied") {
      state.SkipWithError(("the refused run ended " + status).c_str());
      break;
    }
  }
}
BENCHMARK(BM_RemoteRunRefusedWithoutTheOwner)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalRunRefusedWithoutTheOwner(benchmark::State& state) {
  auto& s = setup();
  broker::run::RunRequest request;
  request.run.items = {static_cast<std::uint64_t>(s.item)};
  request.run.command = {"/bin/true"};
  request.run.cwd = s.home.path().string();
  request.run.purpose = "list the charges";
  for (auto _ : state) {
    auto answer = broker::run::run_inner(s.broker, s.stranger_token, request, std::nullopt, nullptr);
    if (answer.ok || !answer.error || answer.error->code != "not_granted") {
      state.SkipWithError("the stranger's run was not refused for its item");
      break;
    }
  }
}
BENCHMARK(BM_LocalRunRefusedWithoutTheOwner)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
