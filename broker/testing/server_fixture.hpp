// Test support for the broker socket: a real vault in a temporary HOME shared through a
// vault slot, a registered agent with its token, a broker on a temporary socket, and a raw
// line client. Used by the broker's unit tests, the end-to-end tests and the benchmarks.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent/wire.hpp"
#include "broker/approval_queue/queue.hpp"
#include "broker/actions/connector.hpp"
#include "broker/actions/obtain.hpp"
#include "broker/server/server.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/storage/slot.hpp"
#include "vault/agent_items/agent_items.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::broker::testing {

// One connection to a broker socket that sends and reads raw lines.
class LineClient {
 public:
  explicit LineClient(const std::filesystem::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to the broker socket");
    }
  }
  ~LineClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  void close_write() { ::shutdown(fd_, SHUT_WR); }
  // The next answer line without its line feed; nothing at the end of the stream.
  std::optional<std::string> read_line() {
    std::size_t searched = 0;  // bytes already known to hold no line feed, as the agent's client reads
    while (true) {
      if (const auto end = pending_.find('\n', searched); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      searched = pending_.size();
      char chunk[4096];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  agent::wire::WireResponse exchange(const agent::wire::WireRequest& request) {
    SecretText line = agent::wire::write_request(request);
    send_raw(line.view());
    send_raw("\n");
    auto answer = read_line();
    if (!answer) throw std::runtime_error("the broker closed the connection");
    auto parsed = agent::wire::read_response(*answer);
    if (!parsed) throw std::runtime_error("the broker's answer is not a wire response: " + *answer);
    return std::move(*parsed);
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

inline agent::wire::WireRequest request_of(std::string_view token, agent::wire::Action action, std::uint32_t v = 0) {
  agent::wire::WireRequest request;
  request.v = v;
  request.token = SecretText(token);
  request.action = std::move(action);
  return request;
}

// A vault in a temporary HOME, shared through a slot, with one registered agent.
class BrokerVault {
 public:
  BrokerVault() : slot_(std::make_shared<vault::VaultSlot>()) {
    const std::filesystem::path dir = paths::data_dir() / "vaults";
    if (!files::ensure_private_dir(dir)) throw std::runtime_error("cannot make the vaults folder");
    path_ = dir / "broker.db";
    auto created = vault::Vault::create(path_, vault::testing::kTestPassphrase);
    if (!created) throw std::runtime_error("cannot create the vault");
    slot_->vault.emplace(std::move(*created));
    unlock();
    auto agent = slot_->vault->register_agent("test agent");
    if (!agent) throw std::runtime_error("cannot register the agent");
    agent_id_ = agent->agent.id;
    token_ = std::string(agent->token.view());
  }

  void lock() {
    std::lock_guard guard(slot_->mutex);
    (void)slot_->vault->lock();
  }
  void unlock() {
    std::lock_guard guard(slot_->mutex);
    if (!slot_->vault->unlock(vault::testing::kTestPassphrase)) throw std::runtime_error("cannot unlock the vault");
  }

  const vault::SharedVaultSlot& slot() const { return slot_; }
  const std::string& token() const { return token_; }
  std::uint64_t agent_id() const { return agent_id_; }
  const std::filesystem::path& home() const { return home_.path(); }

 private:
  tovrel::testing::TempHome home_;
  std::filesystem::path path_;
  vault::SharedVaultSlot slot_;
  std::uint64_t agent_id_ = 0;
  std::string token_;  // test token only
};

// A broker on "<home>/run/broker.sock".
inline std::unique_ptr<server::BrokerHandle> start_broker(const BrokerVault& vault,
                                                          std::chrono::milliseconds question_timeout =
                                                              decide::kDefaultQuestionTimeout) {
  auto options = server::BrokerOptions::with_tls(nullptr);
  options.question_timeout = question_timeout;
  auto handle = server::start_with(vault.slot(), vault.home() / "run" / "broker.sock", std::move(options));
  if (!handle) throw std::runtime_error("cannot start the broker: " + handle.error().message);
  return std::move(*handle);
}

// The digest of the exact request a waiting question names: a connector call's, or (for
// a question without items) a capture's.
inline approvals::Digest request_digest_of(const approvals::PendingRun& run) {
  if (run.question.item_ids.empty()) return agent_items::capture_request_digest(run.command);
  return decide::call_request_digest(run.command, run.question.item_ids.front());
}

// An owner who answers the next question of a queue on a thread of its own: approving it
// or denying it.
class ScriptedOwner {
 public:
  enum class Answer { Approve, Deny };
  ScriptedOwner(std::shared_ptr<approvals::ApprovalQueue> queue, Answer answer) : queue_(std::move(queue)) {
    thread_ = std::thread([this, answer] {
      for (int i = 0; i < 4000 && !stop_.load(); ++i) {
        const auto pending = queue_->pending();
        if (pending.empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        const approvals::PendingRun& run = pending.front();
        question_ = run;
        if (answer == Answer::Deny) {
          answered_ = queue_->deny(run.id);
        } else {
          approvals::ApprovalProof proof;
          proof.action = approvals::actions::ApproveRun{run};
          proof.issued_at = approvals::Clock::now();
          proof.request_digest = request_digest_of(run);
          proof.channel = 0;
          answered_ = queue_->approve(std::move(proof)).has_value();
        }
        return;
      }
    });
  }
  ~ScriptedOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ScriptedOwner(const ScriptedOwner&) = delete;
  ScriptedOwner& operator=(const ScriptedOwner&) = delete;
  bool answered() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return answered_.load();
  }
  // The question it answered (after `answered`).
  const approvals::PendingRun& question() const { return question_; }

 private:
  std::shared_ptr<approvals::ApprovalQueue> queue_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> answered_{false};
  approvals::PendingRun question_;
  std::thread thread_;
};

}  // namespace tovrel::broker::testing
