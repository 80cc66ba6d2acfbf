// The window's side of the owner socket: the line server, the queue of command-line
// requests, the command-line sessions and the answers that wait for an owner check.
// A session token ("tovrel_cli_" and random base32) is handed to the command line once
// and kept here only as its SHA-256; a session ends after 30 idle minutes, after 12 hours
// or when the vault it was opened under locks (its epoch changes).
//
// Thread-safety: the GUI thread owns a CliHost; only the server's threads and the reply
// channels inside the tickets cross threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/boot_clock.hpp"
#include "common/error.hpp"
#include "broker/approval_queue/owner_gate.hpp"
#include "common/secret.hpp"
#include "owner/socket/owner_wire.hpp"

namespace tovrel::desktop::owner_cli {

using owner::socket::OwnerEnvelope;
using owner::socket::OwnerSocket;
using owner::wire::Response;
using Epoch = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kSessionPrefix = "tovrel_cli_";
inline constexpr auto kSessionIdle = std::chrono::minutes(30);
inline constexpr auto kSessionLifetime = std::chrono::hours(12);

// Answers one waiting command-line connection exactly once.
class CliTicket {
 public:
  explicit CliTicket(owner::socket::ReplySender<Response> reply) : reply_(std::move(reply)) {}
  // False when the ticket already answered or the connection gave up.
  bool send(Response response) {
    if (answered_) return false;
    answered_ = true;
    return reply_.send(std::move(response));
  }
  bool answered() const { return answered_; }
  // True while the command line still waits for this answer.
  bool live() const { return !answered_ && reply_.waiting(); }

 private:
  owner::socket::ReplySender<Response> reply_;
  bool answered_ = false;
};

inline constexpr std::string_view kCliCheckClosed = "The owner check was closed. Nothing changed.";
inline constexpr std::string_view kCliGone = "The command line stopped waiting. Nothing changed.";

// A command-line answer that waits for the owner's check in the window: the ticket and
// what to carry out with the proof. Dropped unanswered (the owner closed the check, the
// vault locked), it answers "cancelled"; a proof that comes after the command line gave up
// carries nothing out.
class CliPending {
 public:
  using Finish = std::function<Response(broker::approvals::owner_auth::OwnerProof)>;
  CliPending(CliTicket ticket, Finish finish) : ticket_(std::move(ticket)), finish_(std::move(finish)) {}
  CliPending(const CliPending&) = delete;
  CliPending& operator=(const CliPending&) = delete;
  ~CliPending() { (void)ticket_.send(Response::error("cancelled", std::string(kCliCheckClosed))); }

  bool live() const { return ticket_.live(); }
  // Carries the command out with the proof and answers; only once, and only while the
  // command line still waits.
  void finish(broker::approvals::owner_auth::OwnerProof proof) {
    if (!finish_) return;
    auto work = std::exchange(finish_, nullptr);
    if (!ticket_.live()) {
      (void)ticket_.send(Response::error("cancelled", std::string(kCliGone)));
      return;
    }
    (void)ticket_.send(work(std::move(proof)));
  }

 private:
  CliTicket ticket_;
  Finish finish_;
};

struct CliSession {
  std::array<std::uint8_t, 32> token_hash{};
  Epoch epoch{};
  BootClock::time_point opened_at{};
  BootClock::time_point last_used{};
};

class CliHost {
 public:
  std::optional<OwnerSocket> server;
  std::optional<owner::socket::Receiver<OwnerEnvelope>> requests;
  std::string start_error;

  // Opens a session under the unlocked vault's epoch; the token is shown to the owner once.
  Result<SecretText> open_session(const Epoch& epoch, BootClock::time_point now);
  // True when `token` names a live session of the vault open under `epoch`; counts as a use.
  bool session_valid(const std::optional<SecretText>& token, const std::optional<Epoch>& epoch,
                     BootClock::time_point now);
  // Ends the session the token names; false when none.
  bool close_session(const SecretText& token);
  void end_sessions() { sessions_.clear(); }
  std::size_t session_count() const { return sessions_.size(); }

  // Stops the server, drops the queue and ends every session.
  void stop();

 private:
  std::vector<CliSession> sessions_;
};

}  // namespace tovrel::desktop::owner_cli
