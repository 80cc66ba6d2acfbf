// A broker for the tests of the agent-side programs: a real vault in a temporary HOME with
// one registered agent that may see every item, one API key whose secret the runs use, a
// broker on a temporary socket, and an owner who answers the next question when the test
// says so. Header only, since it needs the broker library and the support library does not.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "broker/run/question.hpp"
#include "broker/testing/server_fixture.hpp"
#include "vault/agent_records/declaration.hpp"

namespace tovrel::testing {

class AgentBroker {
 public:
  static constexpr std::string_view kSecret = "sk_test_agent_programs_4242";

  AgentBroker() : broker_(broker::testing::start_broker(vault_)) {
    std::lock_guard lock(vault_.slot()->mutex);
    vault::Vault& v = *vault_.slot()->vault;
    if (!v.set_agent_sees_all(static_cast<std::int64_t>(vault_.agent_id()), true)) {
      throw std::runtime_error("cannot let the agent see the items");
    }
    vault::ItemDraft draft;
    draft.title = "Stripe test key";
    draft.kind = vault::CredentialKind::ApiKey;
    draft.fields.push_back(vault::Field{"token", vault::SecretValue(kSecret), true});
    auto item = v.add(std::move(draft));
    if (!item) throw std::runtime_error("cannot add the item");
    item_ = static_cast<std::uint64_t>(item->id);
    vault::agents::Declaration declaration;
    declaration.project = "app";
    if (!v.set_declaration(item->id, declaration)) throw std::runtime_error("cannot declare the item");
  }

  const std::filesystem::path& socket() const { return broker_->socket_path(); }
  const std::string& token() const { return vault_.token(); }
  const std::filesystem::path& home() const { return vault_.home(); }
  const vault::SharedVaultSlot& slot() const { return vault_.slot(); }
  std::uint64_t item() const { return item_; }
  std::string env_name() const { return "TOVREL_ITEM_" + std::to_string(item_); }
  const std::shared_ptr<broker::approvals::ApprovalQueue>& approvals() const { return broker_->approvals(); }

  // Waits up to `limit` for a question, then approves it. False when none came.
  bool approve_next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto pending = approvals()->pending();
      if (!pending.empty()) {
        broker::approvals::ApprovalProof proof;
        proof.action = broker::approvals::actions::ApproveRun{pending.front()};
        proof.issued_at = broker::approvals::Clock::now();
        proof.request_digest = broker::run::request_digest(pending.front());
        proof.channel = 0;
        return approvals()->approve(std::move(proof)).has_value();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Waits up to `limit` until the broker serves no connection: a run it was still ending
  // must not outlive the test.
  bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (broker_->connections() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Waits up to `limit` until `count` questions are pending.
  bool wait_pending(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (approvals()->pending().size() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  broker::testing::BrokerVault vault_;
  std::unique_ptr<broker::server::BrokerHandle> broker_;
  std::uint64_t item_ = 0;
};

}  // namespace tovrel::testing
