// Scoped one-time access at run time: an allowed scoped request lets exactly one run of
// the asking agent use the item, in the same folder and project, for the same kind of
// action, towards exactly the hosts named on the request card. The run carries an
// Admission; the per-run proxy asks it whether a destination may receive the secret and
// sends the request through it.
//
// An Admission holds only a weak reference to the vault slot, so it never keeps the vault
// alive. Every check takes the slot's mutex briefly; no network I/O ever happens under it
// (a stalled upstream must not freeze every vault operation of the process): a delivery
// holds only the read side of the vault's delivery fence, and its write is bounded in time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/secret.hpp"
#include "vault/records_usage/stored_action_kind.hpp"
#include "vault/storage/slot.hpp"

namespace tovrel::broker::packs {
struct RuleSet;
}

namespace tovrel::broker::access_once {

inline constexpr std::string_view kUnavailableCode = "access_once_unavailable";
inline constexpr std::string_view kUnavailableMessage =
    "This scoped allowance is unavailable or consumed. Check its status; do not repeat the use.";

// The sorted exact destination hosts of a run's arguments ("name", or "name:port" when
// the port is not 443), or nothing when they cannot be established with certainty.
std::optional<std::vector<std::string>> exact_run_hosts(const packs::RuleSet& rules,
                                                        std::span<const std::string> args);
// The same with the process-wide active rule set.
std::optional<std::vector<std::string>> exact_run_hosts(std::span<const std::string> args);

struct RunExpectation {
  std::string folder;
  std::string project_key;
  std::vector<std::string> hosts;
  std::uint64_t agent_id = 0;
  std::uint64_t item_id = 0;
  vault::ActionKind action = vault::ActionKind::Read;
};

// The connection to the destination. `write` sends all of `bytes` or fails.
class Upstream {
 public:
  virtual ~Upstream() = default;
  virtual Status write(std::span<const std::uint8_t> bytes) = 0;
  virtual Status flush() = 0;
};

// A connected socket; each write gives up once `limit` has passed without the peer taking
// all of the bytes.
class SocketUpstream final : public Upstream {
 public:
  SocketUpstream(int fd, std::chrono::milliseconds limit) : fd_(fd), limit_(limit) {}
  Status write(std::span<const std::uint8_t> bytes) override;
  Status flush() override { return {}; }

 private:
  int fd_;
  std::chrono::milliseconds limit_;
};

class Admission {
 public:
  // Marks the vault's permit for `request_id` used when the allowed request matches the
  // run exactly; two runs racing for one request get one admission between them.
  static std::expected<Admission, Error> consume(const vault::SharedVaultSlot& slot, std::uint64_t request_id,
                                                 const RunExpectation& expected);

  Admission(const Admission&) = default;
  Admission& operator=(const Admission&) = default;
  Admission(Admission&&) noexcept = default;
  Admission& operator=(Admission&&) noexcept = default;
  ~Admission() { wipe(token_.data(), token_.size()); }

  bool live() const;
  // The same for a caller that already holds the slot's mutex and its open vault.
  bool live_in(vault::Vault& open) const;
  bool covers(std::string_view host, std::uint16_t port) const;
  std::chrono::seconds remaining() const;
  // Writes and flushes `bytes` when the destination is covered and the admission and the
  // vault's delivery fence still hold. Nothing when it did not write; otherwise the
  // result of the write.
  std::optional<Status> deliver(std::string_view host, std::uint16_t port, Upstream& upstream,
                                std::span<const std::uint8_t> bytes) const;

  const std::vector<std::string>& hosts() const { return hosts_; }
  std::uint64_t request_id() const { return request_id_; }

 private:
  Admission(std::vector<std::string> hosts, std::weak_ptr<vault::VaultSlot> slot, std::uint64_t request_id,
            const std::array<std::uint8_t, 32>& token)
      : hosts_(std::move(hosts)), slot_(std::move(slot)), request_id_(request_id), token_(token) {}

  bool listed(std::string_view host, std::uint16_t port) const;

  std::vector<std::string> hosts_;
  std::weak_ptr<vault::VaultSlot> slot_;
  std::uint64_t request_id_ = 0;
  std::array<std::uint8_t, 32> token_{};
};

}  // namespace tovrel::broker::access_once
