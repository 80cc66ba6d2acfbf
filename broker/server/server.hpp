// The server folder holds the broker's socket server: the connection threads, the
// operation table with its envelope, and the dispatch of each request to its handler.
//
// The listening side of the broker socket inside the desktop app. Agent-side programs
// connect, send one wire request per line and read one answer line each; the server hands
// every decoded request to the operation table and writes its answer back.
//
// Only the user running Tovrel may connect: the socket file is 0600 in a 0700 folder owned
// by that user, and every peer's uid is checked when it connects. Each request is then
// authenticated by its agent token.
//
// Threads: one accept thread "tovrel-broker" and at most 16 connection threads
// "tovrel-broker-conn", each running whole requests, handlers included; a connection
// thread waits for the next connection once its own closes, and idle ones end at stop.
// Everything the connection threads use is shared by reference count, so none of it is
// freed under them; `stop` ends their reads and waits a bounded time for them, and any
// that still serve a request end on their own afterwards. BrokerHandle is move-only and
// owned by one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/decide/decide.hpp"
#include "broker/server/operations.hpp"
#include "common/error.hpp"
#include "common/stop_signal.hpp"
#include "common/thread.hpp"
#include "vault/storage/slot.hpp"

namespace tovrel::broker::server {

inline constexpr std::size_t kMaxConnections = 16;
inline constexpr auto kAcceptPause = std::chrono::milliseconds(50);
inline constexpr auto kConnectionTimeout = std::chrono::seconds(30);
// Each request line must come whole within this, whatever trickles in within the read
// time-out above: a client that sends nothing whole holds a connection slot no longer.
inline constexpr auto kLineDeadline = std::chrono::milliseconds(kConnectionTimeout);
inline constexpr std::size_t kMaxLine = agent::wire::kMaxRequestLine;
inline constexpr std::size_t kRequestsPerConnection = agent::wire::kMaxRequestsPerConnection;
inline constexpr std::size_t kReplyCapacity = 128;
// How long `stop` waits for connections to finish before leaving them to end on their own.
inline constexpr auto kStopWait = std::chrono::seconds(5);

struct BrokerOptions {
  std::vector<std::filesystem::path> transcript_roots;
  std::optional<bouncer::BouncerClient> bouncer;
  std::chrono::milliseconds question_timeout = decide::kDefaultQuestionTimeout;
  std::chrono::milliseconds run_timeout = decide::kDefaultRunTimeout;
  decide::SharedTls tls;
  std::shared_ptr<const bouncer::ModelGate> model_gate;
  std::chrono::milliseconds line_deadline = kLineDeadline;

  // The platform's trust roots and the bouncer named by the environment (or the local one).
  static Result<BrokerOptions> platform();
  // The given HTTPS configuration, no bouncer and no model gate.
  static BrokerOptions with_tls(decide::SharedTls tls);
};

// Shared by the handle, the accept thread and every connection thread.
struct Shared {
  StopSignal stop;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> threads{0};  // connection threads that have not ended yet
  std::mutex mutex;  // guards `open` and pairs with `idle`
  std::condition_variable idle;
  std::vector<int> open;  // sockets of the running connections, so that stop can end their reads
};

class BrokerHandle {
 public:
  BrokerHandle(std::filesystem::path socket_path, std::optional<std::string> model_url,
               decide::BrokerContext context, std::shared_ptr<Shared> shared);
  BrokerHandle(BrokerHandle&&) noexcept = default;
  BrokerHandle& operator=(BrokerHandle&&) noexcept = delete;
  BrokerHandle(const BrokerHandle&) = delete;
  BrokerHandle& operator=(const BrokerHandle&) = delete;
  ~BrokerHandle();

  // Stops accepting, ends every owner wait, removes the socket file and lets the
  // connections finish. A second call does nothing.
  void stop();
  // A connection is being served, or an owner question is pending.
  bool update_busy() const;

  const std::filesystem::path& socket_path() const { return socket_path_; }
  const std::optional<std::string>& model_url() const { return model_url_; }
  std::chrono::milliseconds question_timeout() const { return context_.question_timeout; }
  const std::shared_ptr<approvals::ApprovalQueue>& approvals() const { return context_.approvals; }
  const decide::BrokerContext& context() const { return context_; }
  std::size_t connections() const { return shared_ ? shared_->connections.load() : 0; }

  void set_accept_thread(NamedThread thread) { accept_thread_ = std::move(thread); }
  // The worker that activates the local rule packs at the start (packs::activate_local_dir_in_background).
  void set_packs_thread(NamedThread thread) { packs_thread_ = std::move(thread); }

 private:
  std::filesystem::path socket_path_;
  std::optional<std::string> model_url_;
  decide::BrokerContext context_;
  std::shared_ptr<Shared> shared_;
  NamedThread accept_thread_;
  NamedThread packs_thread_;
};

// Failures are Error values whose code is the I/O kind ("invalid_input",
// "permission_denied", "already_exists", "address_in_use", "other" ...).
Result<std::unique_ptr<BrokerHandle>> start(vault::SharedVaultSlot slot, const std::filesystem::path& socket_path);
Result<std::unique_ptr<BrokerHandle>> start_with_model_server(vault::SharedVaultSlot slot,
                                                              const std::filesystem::path& socket_path,
                                                              std::shared_ptr<const bouncer::ModelGate> model_server);
Result<std::unique_ptr<BrokerHandle>> start_with(vault::SharedVaultSlot slot, const std::filesystem::path& socket_path,
                                                 BrokerOptions options);

// The socket's folder exists as a real directory of this user with no group or other
// permissions; a missing folder is made with mode 0700.
Status prepare_directory(const std::filesystem::path& socket_path);
// Removes a socket file that nothing listens on; refuses any other file.
Status remove_stale_socket(const std::filesystem::path& socket_path);

// The accept thread's loop, until the stop flag is set; owns `listener`.
void accept_loop(int listener, const decide::BrokerContext& context, const std::shared_ptr<Shared>& shared,
                 const std::shared_ptr<operations::Operations>& table);
// Serves one connection until it ends; the error that ended it, if any.
Status serve_connection(int fd, const decide::BrokerContext& context, const std::shared_ptr<Shared>& shared,
                        const std::shared_ptr<operations::Operations>& table);

// Writes one answer line.
Status write_response(int fd, const agent::wire::WireResponse& response);

}  // namespace tovrel::broker::server
