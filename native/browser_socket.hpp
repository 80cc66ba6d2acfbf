// The app's side of the browser socket: `BrowserWire`, the protocol half of the shared
// one-line socket server (it has the shape the server's LineWire asks for, and the app
// starts the server with it); `BrowserTicket`, the one-answer handle of a request; and
// `BrowserHost`, the desktop's browser state with the parked agent waits and the slots
// the owner flow answers from. The server itself sits above this library, so a ticket
// answers through a reply callback that the app makes from the envelope's reply sender.
//
// Thread-safety: BrowserWire is stateless apart from its fixed settings and runs on the
// socket's connection threads. A BrowserRequest's cancel flag is the only state shared
// after the hand-over. BrowserTicket and BrowserHost belong to the GUI thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "broker/approval_queue/owner_gate.hpp"
#include "browser/bypass.hpp"
#include "browser/caller.hpp"
#include "browser/wire.hpp"
#include "platform/program_identity.hpp"

namespace tovrel::desktop::browser {

namespace bwire = tovrel::browser::wire;
using tovrel::browser::bypass::RequestBinding;
using tovrel::browser::trust::InstanceIdentity;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using Clock = std::chrono::steady_clock;

// What the window offers the browser code: repaints and bringing the window forward.
class GuiContext {
 public:
  virtual ~GuiContext() = default;
  virtual void request_repaint() = 0;
  virtual void request_repaint_after(Clock::duration delay) = 0;
  // Make visible, un-minimise, focus and ask for the user's attention.
  virtual void bring_to_front() = 0;
};

struct BrowserRequest {
  bwire::Command request;
  std::optional<RequestBinding> binding;
  // Filled by the peer check on the connection thread, read by the GUI afterwards.
  struct CallerSlot {
    std::mutex mutex;
    std::optional<InstanceIdentity> identity;
  };
  std::shared_ptr<CallerSlot> caller = std::make_shared<CallerSlot>();
  CancelFlag cancelled = std::make_shared<std::atomic<bool>>(false);
  bool window_gesture = false;

  std::optional<InstanceIdentity> caller_identity() const;
};

// The commands whose peer may leave while the app works on them.
bool watched_command(const bwire::Command& command);
// The commands that run the calling-browser check.
bool needs_browser_check(const bwire::Command& command);
// The wire name of a command ("fill", "passkey_get", ...).
std::string_view command_name(const bwire::Command& command);

class BrowserWire {
 public:
  using Request = BrowserRequest;
  using Response = bwire::Response;

  static constexpr std::string_view kName = "browser";
  static constexpr std::size_t kMaxConnections = 4;
  static constexpr std::size_t kMaxLine = 65536 + 1;  // newline included
  static constexpr std::string_view kBusySentence = "Tovrel has too many browser connections.";
  static constexpr std::string_view kNotOurHost =
      "Tovrel answers only its own browser host. Connect the extension from Tovrel's settings.";

  // `host`: the tovrel-browser-host of this app tree, the only program allowed to connect.
  BrowserWire(std::filesystem::path host, tovrel::browser::caller::GuardSetup guard);
  // The host and guard of the running program's app tree.
  static BrowserWire for_running_app();

  std::expected<Request, Response> parse(std::string_view line) const;
  std::optional<Response> check_peer(int fd, const Request& request) const;
  CancelFlag watched(const Request& request) const;
  static Response error(std::string code, std::string message) { return Response::error(code, message); }
  static SecretText write(const Response& response) { return response.write(); }

 private:
  std::optional<std::filesystem::path> host_;
  tovrel::browser::caller::GuardSetup guard_;
};

using OwnerDeliveryFence = broker::approvals::owner_auth::OwnerDeliveryFence;

inline constexpr std::string_view kTicketCancelled = "The owner check closed before it passed. Nothing was filled or updated.";

class BrowserTicket {
 public:
  // Delivers one answer; false when the socket thread no longer listens.
  using Reply = std::function<bool(bwire::Response)>;

  BrowserTicket(Reply reply, CancelFlag cancelled, bool window_allowed, Clock::time_point deadline);
  BrowserTicket(BrowserTicket&&) noexcept = default;
  BrowserTicket& operator=(BrowserTicket&& other) noexcept;
  BrowserTicket(const BrowserTicket&) = delete;
  BrowserTicket& operator=(const BrowserTicket&) = delete;
  // An unanswered ticket answers "cancelled".
  ~BrowserTicket();

  // A success answer goes out only while the ticket is live; an error answer always.
  bool send(bwire::Response response) &&;
  bool live() const;
  bool allows_window() const;
  bool cancelled() const { return cancelled_ && cancelled_->load(); }
  Clock::time_point deadline() const { return deadline_; }

  std::optional<SecretText> page_secret;
  std::optional<RequestBinding> binding;
  std::optional<OwnerDeliveryFence> fence;

 private:
  void cancel_now();

  Reply reply_;
  CancelFlag cancelled_;
  bool window_allowed_ = false;
  Clock::time_point deadline_{};
};

// Login values of a completed fill or create; the password is wiped when dropped.
struct FilledLogin {
  std::string origin;
  std::string username;
  SecretText password;
  std::string title;
  std::uint64_t item = 0;
};
struct UpdatedLogin {
  std::string origin;
  std::string username;
  std::uint64_t item = 0;
};
struct FilledCode {
  std::string origin;
  SecretText code;
  std::uint64_t item = 0;
  std::uint64_t remaining = 0;
};

struct Refusal {
  std::string code;
  std::string message;
};

class BrowserHost {
 public:
  static constexpr std::size_t kMaxRefusals = 4;
  static constexpr std::chrono::seconds kRefusalLife{300};
  static constexpr std::chrono::seconds kWaitPark{50};
  static constexpr std::size_t kWaitInstances = 16;

  struct RefusedRequest {
    RequestBinding binding;
    bwire::Command command;
    Clock::time_point at;
  };

  std::optional<std::uint64_t> saved;
  std::deque<RefusedRequest> refusals;
  std::optional<RequestBinding> pending_binding;
  std::optional<InstanceIdentity> caller;
  std::optional<tovrel::browser::bypass::OwnerPasskeyCodeBypass> bypass;
  std::optional<FilledLogin> filled;
  std::optional<SecretText> page_secret;
  std::optional<std::expected<UpdatedLogin, Refusal>> updated;
  std::optional<FilledCode> filled_code;
  std::map<std::string, std::uint64_t> wait_generations;
  std::map<std::string, std::pair<Clock::time_point, BrowserTicket>> waits;
  // Stops the browser socket server; the app installs it when the server runs.
  std::function<void()> stop_socket;

  // Parks an agent_wait of `instance`, answering the one it replaces.
  void register_wait(const std::string& instance, BrowserTicket ticket, GuiContext& gui, Clock::time_point now);
  // Once per frame: answers the waits that are owed a fill or waited long enough.
  void poll_agent_waits(bool demand, std::uint64_t generation, GuiContext& gui, Clock::time_point now);
  // Records a refused passkey or code request of an unsafe instance (at most four, each
  // kept 300 seconds).
  void record_refusal(const RequestBinding& binding, bwire::Command command, Clock::time_point now);
  void drop_old_refusals(Clock::time_point now);
  // When the app exits.
  void stop();
};

}  // namespace tovrel::desktop::browser
