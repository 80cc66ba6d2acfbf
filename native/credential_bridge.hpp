// The app's side of the credential bridge: the child program through which the system's
// AutoFill extension reaches the app. The app checks the bridge program's place and
// identity before each start, runs it with a writer and a reader thread, checks every
// line it sends (a request must come from this app's own checked extension), keeps the
// table of requests in flight, and answers each request exactly once through a
// PlatformTicket. The bridge runs only while a vault is open and unlocked.
//
// On this platform the bridge's and the extension's identity checks are path checks of our
// installed executables (platform/program_identity.hpp), weaker than code signatures
// against a program of the same user.
//
// Thread-safety: PlatformHost and tickets belong to the GUI thread; the live table is
// shared with the reader thread under its own mutex; cancellation flags are atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "broker/approval_queue/owner_gate.hpp"
#include "common/child_process.hpp"
#include "common/json.hpp"
#include "common/secret.hpp"
#include "native/autofill_calls.hpp"
#include "native/channel.hpp"
#include "platform/program_identity.hpp"
#include "vault/vault.hpp"

namespace tovrel::desktop::passkey_socket {

inline constexpr std::size_t kMaxLiveRequests = 16;
// A bridge line holds at most this many bytes before its newline.
inline constexpr std::size_t kMaxBridgeLine = 139264;
inline constexpr std::chrono::seconds kTicketLife{175};
inline constexpr std::chrono::seconds kRetryAfter{10};
inline constexpr std::string_view kBridgeName = "tovrel-credential-bridge";
inline constexpr std::string_view kExtensionBundle = "Contents/PlugIns/TovrelAutoFill.appex";

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The requests handed to the GUI thread and not yet answered.
struct LiveTable {
  std::mutex mutex;
  std::map<std::string, CancelFlag> entries;
  // Sets every flag and empties the table.
  void cancel_all();
  void remove(const std::string& rid);
};
using SharedLive = std::shared_ptr<LiveTable>;

// One item for the writer: a complete line (wiped when dropped), or the end.
struct OutLine {
  SecretBytes bytes;
};
struct OutStop {};
using Out = std::variant<OutLine, OutStop>;

struct RequestEvent {
  std::string rid;
  std::string op;
  json::Json payload;  // the call without "op"
  CancelFlag cancelled;
};
struct ReadyEvent {
  std::string socket;
};
struct StoppedEvent {
  std::string message;
};
using PlatformEvent = std::variant<RequestEvent, ReadyEvent, StoppedEvent>;

// The values of one approved fill: a login, or a one-time code.
struct SystemFilled {
  struct LoginValues {
    std::string username;
    SecretText password;
  };
  struct CodeValues {
    SecretText code;
    std::uint64_t remaining = 0;
  };
  std::variant<LoginValues, CodeValues> value;
};
// The outcome of the last approved fill: the values, or a session error.
struct SessionFailure {
  std::string code;
  std::string message;
};
using PlatformResult = std::variant<SystemFilled, SessionFailure>;

// A UUID's text form, either case.
bool is_request_id(std::string_view text);
// Compact JSON and "\n" in a wiped buffer; "\n" alone when the value cannot be written.
SecretBytes json_line(const json::Json& value);
json::Json error_body(std::string_view code, std::string_view message);
// The code the extension knows for a session's code.
std::string_view mapped_code(std::string_view code);

// Why the request's provenance is refused, or nothing when it is this app's extension.
std::optional<std::string> provenance_refusal(const json::Json& peer, const std::filesystem::path& expected_extension);

// The reader's verdict on one line: an event to hand on, a request to refuse, a
// cancellation, or the end of the reader with its message.
struct LineOutcome {
  std::optional<PlatformEvent> event;
  std::optional<std::string> end;  // the reader ends with this message
};

// The body of "tovrel-bridge-read": reads lines from `fd` until the end.
void read_bridge(files::UniqueFd fd, std::filesystem::path expected_extension, Sender<PlatformEvent> events, Sender<Out> out,
                 SharedLive live, std::function<void()> repaint);
// The body of "tovrel-bridge-write".
void write_bridge(files::UniqueFd fd, Receiver<Out> out);

class PlatformTicket {
 public:
  PlatformTicket(std::string rid, Sender<Out> out, CancelFlag cancelled, SharedLive live);
  PlatformTicket(PlatformTicket&& other) noexcept;
  PlatformTicket& operator=(PlatformTicket&& other) noexcept;
  PlatformTicket(const PlatformTicket&) = delete;
  PlatformTicket& operator=(const PlatformTicket&) = delete;
  // An unanswered ticket answers "cancelled".
  ~PlatformTicket();

  bool is_live() const;
  const std::string& rid() const { return rid_; }
  void set_fence(broker::approvals::owner_auth::OwnerDeliveryFence fence) { fence_.emplace(std::move(fence)); }

  // Success, while live and fenced; true when it went to the writer and was not cancelled.
  bool ok(const json::OrderedJson& value) &&;
  bool ok(const PlatformAssertion& value) && { return std::move(*this).ok(value.to_json()); }
  bool ok(const Login& value) && { return std::move(*this).ok(value.to_json()); }
  bool ok(const Code& value) && { return std::move(*this).ok(value.to_json()); }
  // Sends a ready result (usually an error body), without a liveness check.
  bool answer(const json::Json& result) &&;
  bool fail(std::string_view code, std::string_view message) &&;

  // For tests: the instant after which the ticket is no longer live.
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

 private:
  bool send_line(SecretBytes line);

  std::optional<Sender<Out>> out_;
  std::string rid_;
  std::chrono::steady_clock::time_point deadline_;
  std::optional<broker::approvals::owner_auth::OwnerDeliveryFence> fence_;
  CancelFlag cancelled_;
  SharedLive live_;
};

// One running bridge child.
struct Bridge {
  Sender<Out> out;
  Receiver<PlatformEvent> events;
  process::ChildProcess child;
  SharedLive live;
  vault::Epoch epoch{};
};

// What a start needs of the running program: where it is, and how programs are checked.
struct BridgeSetting {
  std::filesystem::path running_executable;  // canonical path of the running program
  std::shared_ptr<const platform::ProgramIdentity> identity;
};
BridgeSetting this_program();

// The bridge beside the running executable, when it is a regular file.
std::optional<std::filesystem::path> locate_bridge(const BridgeSetting& setting);
std::expected<std::unique_ptr<Bridge>, std::string> start_bridge(const std::filesystem::path& path,
                                                                 const vault::Epoch& epoch,
                                                                 std::function<void()> repaint,
                                                                 const BridgeSetting& setting);

// The app's holder of the bridge.
class PlatformHost {
 public:
  using Clock = std::chrono::steady_clock;
  // Handles one request on the GUI thread (the AutoFill handler).
  using Handler = std::function<void(const std::string& op, json::Json payload, PlatformTicket ticket)>;

  explicit PlatformHost(BridgeSetting setting);
  PlatformHost(const PlatformHost&) = delete;
  PlatformHost& operator=(const PlatformHost&) = delete;
  ~PlatformHost() { stop(); }

  // The per-frame step: stops the bridge when the session's epoch changed or went away,
  // starts one while a vault is unlocked, and hands its requests to `handle`.
  void poll(const std::optional<vault::Epoch>& epoch, const std::function<void()>& repaint, const Handler& handle,
            Clock::time_point now = Clock::now());
  // Stops and forgets the bridge; open requests stop being live.
  void stop();
  // An approved fill still waits to be answered, or requests are in flight.
  bool update_busy() const;
  bool running() const { return bridge_ != nullptr; }

  std::optional<std::filesystem::path> path;
  std::optional<std::string> error;
  std::optional<std::string> socket;
  std::optional<PlatformResult> platform_result;
  std::optional<Clock::time_point> retry_at;

 private:
  BridgeSetting setting_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace tovrel::desktop::passkey_socket
