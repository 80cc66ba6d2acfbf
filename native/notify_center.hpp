// The notification centre: tells the owner through the notifier program what waits for a
// decision, withdraws what no longer waits, and brings a click on a notification back to its
// item. Two threads of its own do the work: "tovrel-notify-send" runs one notifier job at a
// time, "tovrel-notify-watch" decides what to post, withdraw and reconcile (notify_watch.hpp).
// The GUI thread only reads copies of the state (view) and offers jobs; it never waits on the
// notifier.
//
// The app creates a centre only when the broker's approval queue exists and the helper
// programs were found; the window holds it as an optional member and stops it on exit.
//
// Thread-safety: every method of NotificationCenter may be called from the GUI thread while
// the two threads run; Shared guards each part with its own mutex (lock order: the vault
// slot before the routing mutex; the view and routing mutexes are never held together).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "broker/approval_queue/queue.hpp"
#include "common/thread.hpp"
#include "native/channel.hpp"
#include "native/inbox_event.hpp"
#include "native/native_helper.hpp"
#include "vault/storage/slot.hpp"

namespace tovrel::desktop::notify {

using broker::approvals::ApprovalQueue;
using inbox::EventKey;
using native::NativeError;
using native::NativeHelper;
using native::NotificationEvent;
using native::NotifyStatus;
using native::SyncStuckReason;

// At most this many ids go into one removal and keys into one reconcile.
inline constexpr std::size_t kMaxNotifierIds = 512;
// The clicked routes the centre keeps while the GUI does not take them.
inline constexpr std::size_t kMaxClickedRoutes = 128;
// Routes of item notifications kept for late clicks.
inline constexpr std::size_t kMaxRoutes = 512;

// The notification channel as the settings page and the decisions list show it.
struct ChannelState {
  enum class Kind : std::uint8_t { Checking, Asking, Settings, Failed };
  Kind kind = Kind::Checking;
  NotifyStatus status;  // Settings only
  std::string text;     // Failed only

  static ChannelState checking() { return {}; }
  static ChannelState asking() { return {Kind::Asking, {}, {}}; }
  static ChannelState settings(NotifyStatus status) { return {Kind::Settings, status, {}}; }
  static ChannelState failed(std::string text) { return {Kind::Failed, {}, std::move(text)}; }

  // The sentence the owner reads.
  std::string summary() const;
  friend bool operator==(const ChannelState&, const ChannelState&) = default;
};

// What became of the last notification of one event.
struct Delivery {
  enum class Kind : std::uint8_t { Sending, Shown, Problem };
  Kind kind = Kind::Sending;
  std::string text;  // Problem only

  static Delivery sending() { return {}; }
  static Delivery shown() { return {Kind::Shown, {}}; }
  static Delivery problem(std::string text) { return {Kind::Problem, std::move(text)}; }
  friend bool operator==(const Delivery&, const Delivery&) = default;
};

struct CenterView {
  ChannelState channel;
  std::map<EventKey, Delivery> deliveries;
};

// Where a clicked notification leads.
struct NotificationDestination {
  // An inbox event of one opening of one vault.
  struct Item {
    EventKey event;
    std::filesystem::path vault_path;
    vault::Epoch instance{};
    friend bool operator==(const Item&, const Item&) = default;
  };
  // A staged update.
  struct Update {
    std::string version;
    friend bool operator==(const Update&, const Update&) = default;
  };
  std::variant<Item, Update> value;
  friend bool operator==(const NotificationDestination&, const NotificationDestination&) = default;
};

// A click whose route is unknown, or whose item no longer waits in the open vault.
struct Gone {
  friend bool operator==(Gone, Gone) = default;
};
// take_activation: nothing waits (monostate), a destination, or gone.
using Activation = std::variant<std::monostate, NotificationDestination, Gone>;

// The routing part of the centre, under one mutex.
struct RoutingState {
  std::deque<std::string> route_order;     // oldest first, at most kMaxRoutes
  std::deque<std::string> clicked_routes;  // oldest first, at most kMaxClickedRoutes
  std::map<std::string, NotificationDestination> routes;
  std::map<EventKey, std::pair<std::filesystem::path, std::string>> notified;  // (vault path, route)
  std::set<std::string> pending_removals;  // leave only once the notifier confirmed

  // The notified events, Activity aside, that belong to another vault or no longer wait.
  std::vector<EventKey> settled(const std::filesystem::path& vault_path, const std::set<EventKey>& waiting) const;
};

namespace job {
struct UpdateReady {
  std::string version;
  std::string route;
};
struct Notify {
  EventKey event;
  std::string display_name;
  NotificationEvent kind = NotificationEvent::ApprovalWaiting;
  std::optional<std::string> route;
  std::optional<std::string> waiting_key;
};
struct SyncStuck {
  std::string event_id;
  std::string display_name;
  SyncStuckReason reason = SyncStuckReason::Error;
};
struct Remove {
  std::vector<std::string> routes;
};
struct Activations {};
struct Reconcile {};
struct Status {};
struct Authorize {};
}  // namespace job
using Job = std::variant<job::UpdateReady, job::Notify, job::SyncStuck, job::Remove, job::Activations, job::Reconcile,
                         job::Status, job::Authorize>;

// The unbounded job channel: the centre and the watch thread send, the send thread receives.
using JobSender = Sender<Job>;
using JobReceiver = Receiver<Job>;
inline std::pair<JobSender, JobReceiver> job_channel() { return channel<Job>(); }

// The slot of the centre's own sender; emptied by stop, after which offers are dropped.
struct SenderSlot {
  std::mutex mutex;
  std::optional<JobSender> sender;
  void offer(Job job);
};

// Fills the bytes from the system's entropy source; false when it fails.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// The state both threads and the GUI share.
struct Shared {
  std::string instance_token;
  vault::SharedVaultSlot vault_slot;
  std::weak_ptr<ApprovalQueue> approval_queue;
  RandomSource random;

  mutable std::mutex view_mutex;
  CenterView view;

  std::mutex wake_flag_mutex;
  std::condition_variable wake_changed;
  bool wake_flag = false;

  std::mutex routing_mutex;
  RoutingState routing;

  std::mutex question_hook_mutex;
  std::function<void()> question_hook;

  std::atomic<bool> stopping{false};

  // Sets the wake flag and wakes the watch thread.
  void wake();
  // Calls the GUI's wake callback, unless the centre was stopped.
  void wake_gui();
  // Replaces the channel and wakes the GUI.
  void set_channel(ChannelState channel);
  // Drops the GUI's callback; once this returns no thread calls it again.
  void forget_gui();
  void set_gui_callback(std::function<void()> callback);

 private:
  std::mutex gui_mutex_;
  std::function<void()> gui_callback_;
};

// The text a notifier failure shows, in the channel and in a delivery.
std::string failure_text(const NativeError& error);

// What one post gave: the delivery, and the channel it revealed (if any).
struct PostOutcome {
  Delivery delivery;
  std::optional<ChannelState> channel;
};
PostOutcome delivery_of(const native::NativeResult<std::pair<bool, NotifyStatus>>& result);

// The SHA-256 of the vault path's bytes, one zero byte, the event id and, for runs only, the
// instance token, as 64 lower-case hexadecimal digits.
std::string waiting_key(const std::filesystem::path& vault_path, const EventKey& event, std::string_view instance_token);

// "sync-" + name when that is at most 64 characters of A-Z, a-z, 0-9, ".", "_", "-"; else "sync".
std::string sync_notification_id(std::string_view name);

// 32 random bytes as 64 lower-case hexadecimal digits, or none when the source fails.
std::optional<std::string> new_route(const RandomSource& random);

// The thread body of "tovrel-notify-send".
void send_loop(JobReceiver jobs, std::shared_ptr<Shared> shared, NativeHelper helpers);

class NotificationCenter {
 public:
  // Starts the centre and its two threads. Called on the GUI thread at start-up; `wake`
  // asks the GUI for a repaint and may be called from any thread.
  static std::unique_ptr<NotificationCenter> start(std::shared_ptr<ApprovalQueue> queue,
                                                   vault::SharedVaultSlot vault_slot, NativeHelper helpers,
                                                   std::function<void()> wake);
  // The same with the entropy source given (tests).
  static std::unique_ptr<NotificationCenter> start_with(std::shared_ptr<ApprovalQueue> queue,
                                                        vault::SharedVaultSlot vault_slot, NativeHelper helpers,
                                                        std::function<void()> wake, RandomSource random);
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;
  ~NotificationCenter();

  // Stops offering jobs, joins the watch thread and lets the send thread end after its job.
  void stop();

  // A copy of the channel and the deliveries.
  CenterView view() const;
  // Offers a job; dropped once stopped. The settings page sends job::Status to refresh.
  void send(Job job);
  // Posts "update ready" for `version` with a fresh route that leads to the update.
  void update_ready(std::string version);
  // Shows the channel as failed with `text`.
  void report_problem(std::string text);
  // Asks the owner for permission (the channel shows Asking until the answer).
  void request_permission();
  // Drops the deliveries of activity events (the app reset its vault state).
  void forget_activity();
  // Called with the approval queue's changes, e.g. the questions worker's waker.
  void set_question_hook(std::function<void()> hook);
  // The callback the sync worker calls when a vault's sync is stuck: (event name, vault
  // name, reason). It does nothing once the centre is stopped.
  std::function<void(std::string_view, std::string_view, SyncStuckReason)> sync_notifier() const;

  // One clicked notification, turned into its destination while its item still waits.
  Activation take_activation();
  // The destination itself while it still holds, else Gone.
  Activation revalidate_destination(const NotificationDestination& destination) const;

  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  NotificationCenter() = default;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<SenderSlot> sender_slot_;
  std::shared_ptr<ApprovalQueue> approval_queue_;
  NamedThread watch_thread_;
};

}  // namespace tovrel::desktop::notify
