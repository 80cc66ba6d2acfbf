// The notification centre: its shared state, the job channel and the send thread.
#include "native/notify_center.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/random.hpp"
#include "vault/agent_items/agent_items.hpp"
#include "native/notify_watch.hpp"

namespace tovrel::desktop::notify {

using native::HelperErrorCode;
using native::Notification;
using native::NotifyAuthorization;
using native::NotifySetting;

// Carries notifications from the app to the notifier without making the window wait. Callers and
// the watch thread put jobs on a channel, one detached send thread runs them in turn through the
// helper client, and the results land in Shared, where the window reads them after a wake call.
// start_with builds Shared first and then the queue callback, the send thread and the watch thread
// around it. stop sets the stopping flag before it wakes and joins the watcher, and drops the
// window's callback last. A job offered once the slot's sender is gone is dropped silently.
void SenderSlot::offer(Job job) {
  std::lock_guard lock(mutex);
  if (sender) sender->send(std::move(job));
}

// ---- shared state ----

void Shared::wake() {
  {
    // The flag changes under the mutex so that a waiter cannot test it, miss the change and then
    // sleep through the notification.
    std::lock_guard lock(wake_flag_mutex);
    wake_flag = true;
  }
  wake_changed.notify_all();
}

void Shared::wake_gui() {
  // Held while calling, so that forget_gui waits for a call in progress: the send thread is
  // never joined and may finish its last job after the window is gone.
  std::lock_guard lock(gui_mutex_);
  if (gui_callback_) gui_callback_();
}

void Shared::set_channel(ChannelState channel) {
  {
    // The lock ends before wake_gui, because the callback may lead straight to view(), which takes
    // the same mutex.
    std::lock_guard lock(view_mutex);
    view.channel = std::move(channel);
  }
  wake_gui();
}

// Once this returns, no callback is running and later wake_gui calls do nothing, unless a new
// callback is set.
void Shared::forget_gui() {
  std::lock_guard lock(gui_mutex_);
  gui_callback_ = nullptr;
}

void Shared::set_gui_callback(std::function<void()> callback) {
  std::lock_guard lock(gui_mutex_);
  gui_callback_ = std::move(callback);
}

// ---- texts ----

std::string ChannelState::summary() const {
  constexpr std::string_view kStillWait = " Questions still wait in Decisions.";
  switch (kind) {
    case Kind::Checking: return "Tovrel is checking the notification settings.";
    case Kind::Asking:
      return "macOS asks you now: select \"Allow\" in the Tovrel notification at the top right of the screen. Until "
             "then, questions wait in Decisions without a notification.";
    case Kind::Failed: return fmt::format("Notifications do not work: {}{}", text, kStillWait);
    // Only this kind carries settings read from the system, so it alone goes on to the second
    // switch.
    case Kind::Settings: break;
  }
  switch (status.authorization) {
    case NotifyAuthorization::NotDetermined:
      return "You did not allow notifications yet. Select \"Allow notifications\". Until then, questions wait in "
             "Decisions without a notification.";
    case NotifyAuthorization::Denied:
      return "Notifications are not allowed for Tovrel. macOS does not ask again: allow them in System Settings > "
             "Notifications > Tovrel. Questions still wait in Decisions.";
    case NotifyAuthorization::Authorized:
    case NotifyAuthorization::Provisional:
      // Alerts are tested first: with both alerts and the notification centre on, the text speaks
      // of banners; the centre-only text needs alerts off or unknown.
      if (status.alert == NotifySetting::Enabled) return "Notifications are allowed. Banners are on.";
      if (status.notification_center == NotifySetting::Enabled) {
        return "Notifications are allowed. Banners are off. Notifications go to Notification Center only.";
      }
      return "Notifications are allowed, but alerts and Notification Center are off for Tovrel. Turn them on in "
             "System Settings > Notifications > Tovrel. Questions still wait in Decisions.";
    case NotifyAuthorization::Unknown: break;
  }
  return "macOS gave an unknown notification permission. Questions still wait in Decisions.";
}

// The texts begin in lower case and end with a full stop because callers put them after a lead-in
// such as "Notifications do not work: " and may add another sentence behind them.
std::string failure_text(const NativeError& error) {
  using Kind = NativeError::Kind;
  if (error.kind == Kind::HelperMissing) return "this build has no notifier. Notifications work only in Tovrel.app.";
  if (error.kind == Kind::TimedOut) {
    // The cast cuts off fractions: a timeout of 2500 ms reads as 2 s.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(error.timeout).count();
    return fmt::format("the notifier did not answer in {} s.", seconds);
  }
  // The notifier says this when no notification server answers on the session bus; it is
  // inside the app tree, or it could not have answered at all.
  if (error.is_helper(HelperErrorCode::NotificationsUnavailable)) {
    return "no notification service answers on the session bus, so the desktop shows no notifications.";
  }
  if (error.is_helper(HelperErrorCode::NotificationsDenied)) return "notifications are not allowed for Tovrel.";
  if (error.is_helper(HelperErrorCode::CallerNotAllowed)) {
    return "the notifier refused this app. The Tovrel.app bundle is broken or changed.";
  }
  return error.display() + ".";
}

// Splits one result into what happened to this notification and what it says about the channel. An
// answer from the notifier refreshes the channel settings even when the notification was not
// listed.
PostOutcome delivery_of(const native::NativeResult<std::pair<bool, NotifyStatus>>& result) {
  if (result) {
    auto delivery = result->first
                        ? Delivery::shown()
                        : Delivery::problem("macOS did not list the notification. Notifications for Tovrel are off or hidden.");
    return {std::move(delivery), ChannelState::settings(result->second)};
  }
  const auto& error = result.error();
  auto text = failure_text(error);
  // These errors would meet the next notification too, so they mark the whole channel as failed.
  // Others, such as a timeout, stay with the one delivery, and the empty channel tells the caller
  // to leave the shown state alone.
  const bool channel_broken = error.kind == NativeError::Kind::HelperMissing ||
                              error.is_helper(HelperErrorCode::NotificationsUnavailable) ||
                              error.is_helper(HelperErrorCode::NotificationsDenied) ||
                              error.is_helper(HelperErrorCode::CallerNotAllowed);
  // The text is copied here because the next line may move it away.
  PostOutcome outcome{Delivery::problem(text), std::nullopt};
  if (channel_broken) outcome.channel = ChannelState::failed(std::move(text));
  return outcome;
}

std::string waiting_key(const std::filesystem::path& vault_path, const EventKey& event, std::string_view instance_token) {
  std::string bytes = vault_path.native();
  // A path cannot contain a zero byte, so this one marks where it ends. Without it, path "/a" with
  // id "bc" and path "/ab" with id "c" would hash the same bytes.
  bytes.push_back('\0');
  bytes += event.notification_id();
  // A run's key changes with the instance token, so the same run number under another start of the
  // app gives another key. Keys of other kinds depend only on the vault path and the event.
  if (event.kind == EventKey::Kind::Run) bytes += instance_token;
  const auto digest = crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  // The 32 digest bytes become 64 hex digits, the length is_route asks for.
  return codec::hex_encode(digest);
}

// Falls back to the plain id "sync" when the name cannot be part of an event id. The prefix takes
// 5 of the 64 characters, so a name of 59 still fits and one of 60 does not. "work" gives
// "sync-work"; "my vault" gives "sync" because of the space. Names that fall back share one id.
std::string sync_notification_id(std::string_view name) {
  std::string id = "sync-" + std::string(name);
  if (id.size() > 64) return "sync";
  for (const char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed) return "sync";
  }
  return id;
}

// 32 random bytes make the 64 digits of a route. When the source fails there is no route at all,
// not one built from the zeroed buffer.
std::optional<std::string> new_route(const RandomSource& random) {
  std::array<std::uint8_t, 32> bytes{};
  if (!random(bytes)) return std::nullopt;
  return codec::hex_encode(bytes);
}

namespace {

bool system_random(std::span<std::uint8_t> out) { return fill_random(out).has_value(); }

std::string make_instance_token(const RandomSource& random) {
  if (auto token = new_route(random)) return *token;
  // Without random bytes, the process id and the clock still tell one start from another.
  // waiting_key only hashes the token, so it need not look like a route.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return fmt::format("{}-{}", ::getpid(), std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// ---- the send thread's jobs ----

class Sender {
 public:
  Sender(std::shared_ptr<Shared> shared, NativeHelper helpers)
      : shared_(std::move(shared)), helpers_(std::move(helpers)) {}

  void run(const job::Status&) { status_from(helpers_.notify_status()); }
  void run(const job::Authorize&) { status_from(helpers_.notify_authorize()); }

  void run(const job::Notify& job) {
    // A new waiting notification makes the last reconciled list out of date. If it were kept, a
    // Reconcile job with that same list would be skipped. It is cleared before the call, so a
    // failed post clears it too.
    if (job.waiting_key) last_reconciled_.reset();
    auto note = Notification::make(job.event.notification_id(), job.display_name, job.kind);
    // A rejected id or name takes the same path as a helper error, so the window sees a problem
    // for this event and not silence.
    native::NativeResult<std::pair<bool, NotifyStatus>> result =
        note ? helpers_.notify_routed(*note, opt_view(job.route), opt_view(job.waiting_key))
             : std::unexpected(std::move(note.error()));
    auto outcome = post_outcome(result);
    {
      // Delivery and channel change under one lock, so view() cannot return the one without the
      // other. set_channel is not used here because it takes this mutex itself.
      std::lock_guard lock(shared_->view_mutex);
      shared_->view.deliveries[job.event] = std::move(outcome.delivery);
      if (outcome.channel) shared_->view.channel = std::move(*outcome.channel);
    }
    shared_->wake_gui();
  }

  void run(const job::UpdateReady& job) {
    auto note = Notification::make("update-ready", job.version, NotificationEvent::UpdateReady);
    // A version that cannot be shown as a name ends the job without a trace in the view.
    if (!note) return;
    (void)helpers_.notify_routed(*note, job.route, std::nullopt);  // the result is not recorded
  }

  void run(const job::SyncStuck& job) {
    auto note = Notification::sync_stuck(job.event_id, job.display_name, job.reason);
    native::NativeResult<std::pair<bool, NotifyStatus>> result =
        note ? helpers_.notify_routed(*note, std::nullopt, std::nullopt) : std::unexpected(std::move(note.error()));
    auto outcome = post_outcome(result);
    // Sync notifications have no entry in deliveries; only a change of the channel is recorded.
    if (outcome.channel) shared_->set_channel(std::move(*outcome.channel));
  }

  void run(const job::Remove& job) {
    // On failure the routes stay in pending_removals; they are erased only after the notifier has
    // confirmed. The routing lock is taken after the call, so other threads do not wait for the
    // helper.
    if (auto removed = helpers_.notify_remove(job.routes); !removed) {
      shared_->set_channel(ChannelState::failed(step_failure("Old notifications could not be cleared: ", removed.error())));
      return;
    }
    std::lock_guard lock(shared_->routing_mutex);
    for (const auto& route : job.routes) shared_->routing.pending_removals.erase(route);
  }

  void run(const job::Activations&) {
    auto routes = helpers_.notify_activations();
    if (!routes) {
      shared_->set_channel(ChannelState::failed(
          step_failure("Notification opening is unavailable: ", routes.error(), " Open Requests in Tovrel.")));
      return;
    }
    // With no clicks there is nothing to show, so the window is not woken.
    if (routes->empty()) return;
    {
      std::lock_guard lock(shared_->routing_mutex);
      auto& clicked = shared_->routing.clicked_routes;
      // New clicks go to the back and the surplus leaves from the front, so the oldest clicks are
      // the ones lost.
      for (auto& route : *routes) clicked.push_back(std::move(route));
      while (clicked.size() > kMaxClickedRoutes) clicked.pop_front();
    }
    shared_->wake_gui();
  }

  // Tells the notifier which questions still wait, and skips the call when the list is the one it
  // last accepted.
  void run(const job::Reconcile&) {
    auto keys = current_waiting_keys();
    // Sorted so that the same keys in another order compare equal below.
    if (keys) std::sort(keys->begin(), keys->end());
    // Without a readable list nothing is sent, since an empty one would claim that nothing waits.
    // Forgetting the last list makes the next usable one go out even if it is unchanged.
    if (!keys || keys->size() > kMaxNotifierIds) {
      last_reconciled_.reset();
      return;
    }
    if (last_reconciled_ == keys) return;
    if (auto done = helpers_.notify_reconcile(*keys); !done) {
      shared_->set_channel(ChannelState::failed(step_failure("Old notifications could not be reconciled: ", done.error())));
      // last_reconciled_ does not take the failed list, so a later job with these keys tries
      // again.
      return;
    }
    last_reconciled_ = std::move(keys);
  }

 private:
  // A session without a notification service fails every step alike; naming the step would
  // send the owner after old notifications that were never shown.
  static std::string step_failure(std::string_view step, const NativeError& error, std::string_view after = {}) {
    if (error.is_helper(HelperErrorCode::NotificationsUnavailable)) return failure_text(error);
    return std::string(step) + failure_text(error) + std::string(after);
  }

  // The view borrows the job's string, so the job must live until the helper call returns; run
  // holds it by reference for that long.
  static std::optional<std::string_view> opt_view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  }

  void status_from(const native::NativeResult<NotifyStatus>& status) {
    shared_->set_channel(status ? ChannelState::settings(*status) : ChannelState::failed(failure_text(status.error())));
  }

  // delivery_of, and after a denial the fresh settings as the channel when they can be read.
  PostOutcome post_outcome(const native::NativeResult<std::pair<bool, NotifyStatus>>& result) {
    auto outcome = delivery_of(result);
    // The denial error carries no settings. Reading them again lets the summary name the exact
    // permission; if that read fails too, the failed channel from delivery_of stays.
    if (!result && result.error().is_helper(HelperErrorCode::NotificationsDenied)) {
      if (auto status = helpers_.notify_status()) outcome.channel = ChannelState::settings(*status);
    }
    return outcome;
  }

  // One key for each pending run, open request and open correction of the open vault; none
  // when the vault is locked or unreadable or the queue is gone.
  std::optional<std::vector<std::string>> current_waiting_keys() {
    // Held to the end of the function, because the vault pointer is used for the queries and again
    // for its path. It is released before the notifier is called.
    std::lock_guard slot_lock(shared_->vault_slot->mutex);
    auto* vault = shared_->vault_slot->usable();
    if (!vault) return std::nullopt;
    auto requests = vault->query_credential_requests(vault::agent_items::RequestClause::Open);
    auto corrections = vault->query_corrections(vault::agent_items::CorrectionClause::Open);
    auto queue = shared_->approval_queue.lock();
    // One missing source voids the whole result: a partial list would pass for a complete one, and
    // its missing questions for answered ones.
    if (!requests || !corrections || !queue) return std::nullopt;
    std::vector<std::string> keys;
    const auto key = [&](EventKey::Kind kind, std::uint64_t n) {
      keys.push_back(waiting_key(vault->path(), EventKey{kind, n}, shared_->instance_token));
    };
    for (const auto& run : queue->pending()) key(EventKey::Kind::Run, run.id);
    for (const auto& request : *requests) key(EventKey::Kind::Request, static_cast<std::uint64_t>(request.id));
    for (const auto& correction : *corrections) key(EventKey::Kind::Correction, static_cast<std::uint64_t>(correction.id));
    return keys;
  }

  std::shared_ptr<Shared> shared_;
  NativeHelper helpers_;
  // Sorted keys of the last accepted Reconcile. Only the send thread touches it, so it needs no
  // lock.
  std::optional<std::vector<std::string>> last_reconciled_;
};

}  // namespace

void send_loop(JobReceiver jobs, std::shared_ptr<Shared> shared, NativeHelper helpers) {
  Sender sender(shared, std::move(helpers));
  // The loop ends when receive has no more jobs to give. After stop, jobs still in the channel are
  // taken out but not run; one already in progress finishes.
  while (auto job = jobs.receive()) {
    if (shared->stopping.load()) continue;
    // The job's type picks the run overload, so a new kind of job does not build until Sender can
    // run it.
    std::visit([&](const auto& j) { sender.run(j); }, *job);
  }
}

// ---- the centre ----

std::unique_ptr<NotificationCenter> NotificationCenter::start(std::shared_ptr<ApprovalQueue> queue,
                                                              vault::SharedVaultSlot vault_slot, NativeHelper helpers,
                                                              std::function<void()> wake) {
  return start_with(std::move(queue), std::move(vault_slot), std::move(helpers), std::move(wake), system_random);
}

std::unique_ptr<NotificationCenter> NotificationCenter::start_with(std::shared_ptr<ApprovalQueue> queue,
                                                                   vault::SharedVaultSlot vault_slot,
                                                                   NativeHelper helpers, std::function<void()> wake,
                                                                   RandomSource random) {
  std::unique_ptr<NotificationCenter> center(new NotificationCenter());
  auto shared = std::make_shared<Shared>();
  // Must come before random is moved into shared below. All these fields are set before the queue
  // callback or a thread can reach them.
  shared->instance_token = make_instance_token(random);
  shared->vault_slot = vault_slot;
  shared->approval_queue = queue;
  shared->random = std::move(random);
  shared->set_gui_callback(std::move(wake));
  center->shared_ = shared;
  center->approval_queue_ = queue;

  // Weak, so that a queue outliving the centre keeps nothing of it alive.
  queue->set_notifier([weak = std::weak_ptr<Shared>(shared)] {
    auto s = weak.lock();
    if (!s) return;
    s->wake();
    {
      // The hook runs under its mutex, so set_question_hook waits for a call in progress.
      std::lock_guard lock(s->question_hook_mutex);
      if (s->question_hook) s->question_hook();
    }
    s->wake_gui();
  });

  auto [sender, receiver] = job_channel();
  // Queued before the thread exists, so reading the settings is the first thing it does.
  sender.send(job::Status{});
  try {
    // Detached so that closing the app does not wait for a slow helper call. The thread owns its
    // share of Shared and its copy of the helpers, so it can outlive the centre.
    std::thread([receiver = std::move(receiver), shared, helpers]() mutable {
      set_thread_name("tovrel-notify-send");
      send_loop(std::move(receiver), std::move(shared), std::move(helpers));
    }).detach();
  } catch (const std::system_error& error) {
    // The window still opens; the channel text is how the owner learns that nothing will be sent.
    shared->set_channel(
        ChannelState::failed(fmt::format("the notification thread did not start: {}.", error.code().message())));
  }
  try {
    // The watcher gets its own copy of the sender, so the channel has two senders until stop ends
    // both. It must be copied before the original is moved into the slot below.
    center->watch_thread_ = NamedThread("tovrel-notify-watch", [shared, weak = std::weak_ptr<ApprovalQueue>(queue),
                                                                vault_slot, jobs = sender] {
      watch_loop(shared, weak, vault_slot, jobs);
    });
  } catch (const std::system_error&) {
    // The centre still posts what the GUI offers; nothing is watched.
  }
  // Shared, not owned alone, because the functions from sync_notifier keep the slot after the
  // centre is gone.
  center->sender_slot_ = std::make_shared<SenderSlot>();
  center->sender_slot_->sender.emplace(std::move(sender));
  return center;
}

NotificationCenter::~NotificationCenter() { stop(); }

// May run twice, as the destructor calls it again: the second time the sender is already empty and
// the thread no longer joinable.
void NotificationCenter::stop() {
  if (!shared_) return;
  // Set before the wake, so that the woken watcher finds it.
  shared_->stopping.store(true);
  shared_->wake();
  {
    // The slot's mutex keeps the sender from vanishing while offer is using it.
    std::lock_guard lock(sender_slot_->mutex);
    sender_slot_->sender.reset();
  }
  if (watch_thread_.joinable()) watch_thread_.join();
  shared_->forget_gui();
}

// Returns a copy, so the caller can read it without a lock while the send thread goes on.
CenterView NotificationCenter::view() const {
  std::lock_guard lock(shared_->view_mutex);
  return shared_->view;
}

void NotificationCenter::send(Job job) { sender_slot_->offer(std::move(job)); }

void NotificationCenter::update_ready(std::string version) {
  auto route = new_route(shared_->random);
  if (!route) return;
  {
    // The route is stored before the job is offered, so a click cannot come back with a route that
    // has no destination yet. The version is copied here because the job takes it next.
    std::lock_guard lock(shared_->routing_mutex);
    shared_->routing.routes.insert_or_assign(*route, NotificationDestination{NotificationDestination::Update{version}});
  }
  sender_slot_->offer(job::UpdateReady{std::move(version), std::move(*route)});
}

void NotificationCenter::report_problem(std::string text) { shared_->set_channel(ChannelState::failed(std::move(text))); }

void NotificationCenter::request_permission() {
  // Shown before the job is offered; the other way round, a quick answer could be overwritten by
  // "asking" and stay hidden.
  shared_->set_channel(ChannelState::asking());
  sender_slot_->offer(job::Authorize{});
}

void NotificationCenter::forget_activity() {
  {
    std::lock_guard lock(shared_->view_mutex);
    // Drops only activity results; deliveries for runs, requests and corrections stay in the view.
    std::erase_if(shared_->view.deliveries,
                  [](const auto& entry) { return entry.first.kind == EventKey::Kind::Activity; });
  }
  shared_->wake_gui();
}

void NotificationCenter::set_question_hook(std::function<void()> hook) {
  std::function<void()> old;
  {
    std::lock_guard lock(shared_->question_hook_mutex);
    // The old hook is moved out and destroyed after the lock is released, so whatever its captures
    // do on destruction does not run under the mutex.
    old = std::exchange(shared_->question_hook, std::move(hook));
  }
}

std::function<void(std::string_view, std::string_view, SyncStuckReason)> NotificationCenter::sync_notifier() const {
  // Captures the slot and not the centre, so it may be called after stop: the offer then does
  // nothing. The event text makes the id, while the name is only displayed.
  return [slot = sender_slot_](std::string_view event, std::string_view name, SyncStuckReason reason) {
    slot->offer(job::SyncStuck{sync_notification_id(event), preview_name(name), reason});
  };
}

}  // namespace tovrel::desktop::notify
