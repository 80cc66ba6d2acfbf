/*
 * Checks the notification centre from its pure text and id helpers up to the two running threads.
 * The first tests call the helpers directly or fill a hand-made Shared, so they start no centre
 * and read its state without locks. The CenterTest cases run a real centre against a fake notifier
 * that answers each command from a file and records what it was asked. They change the vault or
 * the approval queue, wait for the watch and send threads to react, then compare the recorded
 * requests, the view and the activations. Since the threads work on their own time, the tests poll
 * for a result or count passes, and take the slot or routing mutex before touching shared state.
 */
#include "native/notify_center.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "native/native_test_support.hpp"
#include "native/notify_watch.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/agent_items/agent_items.hpp"
#include "vault/agent_records/activity.hpp"
#include "vault/agent_records/agents.hpp"

namespace tovrel::desktop::notify {
namespace {

using namespace std::chrono_literals;
using native::HelperErrorCode;
using native::NotifyAuthorization;
using native::NotifySetting;
using native::testing::FakeHelpers;

// Only the fields of a status, without braces, so that the same text fits into a notify_status
// answer and, after "delivered", into a notify answer.
const std::string kStatus =
    R"("authorization":"authorized","alert_style":"banner","alert":"enabled","notification_center":"enabled","lock_screen":"enabled","sound":"enabled")";
const std::string kDenied =
    R"("authorization":"denied","alert_style":"none","alert":"disabled","notification_center":"disabled","lock_screen":"disabled","sound":"disabled")";

// Sets only the three fields passed in; the others keep their defaults, so a case that uses this
// must not depend on alert style, lock screen or sound.
NotifyStatus status_of(NotifyAuthorization authorization, NotifySetting alert, NotifySetting center) {
  NotifyStatus status;
  status.authorization = authorization;
  status.alert = alert;
  status.notification_center = center;
  return status;
}

TEST(NotificationTexts, ChannelSummariesFollowTheSettings) {
  using A = NotifyAuthorization;
  using S = NotifySetting;
  // The permission is weighed before the switches: Denied and Unknown give their own sentence even
  // with alert and centre enabled, and Provisional reads as allowed. With alerts on, a disabled
  // Notification Center goes unmentioned; with alerts off, NotSupported counts as off just like
  // Disabled.
  const std::vector<std::pair<ChannelState, std::string>> cases = {
      {ChannelState::checking(), "Tovrel is checking the notification settings."},
      {ChannelState::settings(status_of(A::Provisional, S::Enabled, S::Disabled)),
       "Notifications are allowed. Banners are on."},
      {ChannelState::settings(status_of(A::Authorized, S::Disabled, S::Enabled)),
       "Notifications are allowed. Banners are off. Notifications go to Notification Center only."},
      {ChannelState::settings(status_of(A::Authorized, S::Disabled, S::NotSupported)),
       "Notifications are allowed, but alerts and Notification Center are off for Tovrel. Turn them on in System "
       "Settings > Notifications > Tovrel. Questions still wait in Decisions."},
      {ChannelState::settings(status_of(A::Denied, S::Enabled, S::Enabled)),
       "Notifications are not allowed for Tovrel. macOS does not ask again: allow them in System Settings > "
       "Notifications > Tovrel. Questions still wait in Decisions."},
      {ChannelState::settings(status_of(A::Unknown, S::Enabled, S::Enabled)),
       "macOS gave an unknown notification permission. Questions still wait in Decisions."},
      {ChannelState::failed("the notifier did not answer in 10 s."),
       "Notifications do not work: the notifier did not answer in 10 s. Questions still wait in Decisions."},
  };
  for (const auto& [state, text] : cases) EXPECT_EQ(state.summary(), text);
  // Asking is checked by one fragment only, so the rest of its sentence can be reworded without
  // touching this test.
  EXPECT_NE(ChannelState::asking().summary().find("select \"Allow\""), std::string::npos);
}

TEST(NotificationTexts, FailuresAndPostsBecomeDeliveriesAndChannelUpdates) {
  // The path of the missing helper stays out of the text the owner reads.
  EXPECT_EQ(failure_text(NativeError::helper_missing("/x")),
            "this build has no notifier. Notifications work only in Tovrel.app.");
  EXPECT_EQ(failure_text(NativeError::timed_out(40s)), "the notifier did not answer in 40 s.");
  // For a known helper code the centre's own sentence replaces the helper's message, here "Off.".
  // The protocol error below has no such sentence and falls back to its display text plus a full
  // stop.
  EXPECT_EQ(failure_text(NativeError::helper(HelperErrorCode::NotificationsDenied, "Off.")),
            "notifications are not allowed for Tovrel.");
  EXPECT_EQ(failure_text(NativeError::protocol("invalid activation token")),
            NativeError::protocol("invalid activation token").display() + ".");

  // The bool of the pair says whether macOS listed the notification. Either way the post also
  // carried a status, so both outcomes bring a channel update.
  const auto shown = delivery_of(std::pair(true, status_of(NotifyAuthorization::Authorized, NotifySetting::Enabled,
                                                           NotifySetting::Enabled)));
  EXPECT_EQ(shown.delivery, Delivery::shown());
  ASSERT_TRUE(shown.channel);
  EXPECT_EQ(shown.channel->kind, ChannelState::Kind::Settings);
  const auto hidden = delivery_of(std::pair(false, NotifyStatus{}));
  EXPECT_EQ(hidden.delivery.text, "macOS did not list the notification. Notifications for Tovrel are off or hidden.");
  EXPECT_TRUE(hidden.channel);
  // A caller refusal affects more than this one post, so the channel takes the same text as the
  // delivery.
  const auto refused = delivery_of(std::unexpected(NativeError::helper(HelperErrorCode::CallerNotAllowed, "No.")));
  ASSERT_TRUE(refused.channel);
  EXPECT_EQ(refused.channel->text, refused.delivery.text);
  // A post that timed out reveals no settings, so the channel keeps what it showed before. A
  // timed-out status read differs: it does turn the channel to Failed, as a later test shows.
  EXPECT_FALSE(delivery_of(std::unexpected(NativeError::timed_out(40s))).channel);
}

TEST(NotificationTexts, SyncIdsPreviewNamesAndWaitingKeys) {
  // The limit of 64 includes the prefix: "sync-" is 5 characters, so 59 more just fit, while 60
  // make 65 and fall back to the bare "sync".
  EXPECT_EQ(sync_notification_id(std::string(59, 'a')), "sync-" + std::string(59, 'a'));
  EXPECT_EQ(sync_notification_id(std::string(60, 'a')), "sync");
  EXPECT_EQ(sync_notification_id("my vault"), "sync");
  EXPECT_EQ(sync_notification_id("work-2.b_c"), "sync-work-2.b_c");

  EXPECT_EQ(preview_name("   "), "unknown");
  EXPECT_EQ(preview_name("\x01\x7f"), "unknown");
  // Control characters are dropped, not replaced, which is why a name made only of them ends as
  // "unknown" like a blank one.
  EXPECT_EQ(preview_name("cla\tude"), "claude");
  EXPECT_EQ(preview_name(std::string(45, 'x')), std::string(40, 'x'));
  // The cut at 40 counts characters, not bytes: "é" takes two bytes in UTF-8 but uses one place,
  // leaving 39 for the x's.
  EXPECT_EQ(preview_name("é" + std::string(45, 'x')), "é" + std::string(39, 'x'));

  const EventKey run{EventKey::Kind::Run, 7};
  const EventKey request{EventKey::Kind::Request, 7};
  // Run 7 under another token is another key, while request 7 keeps its key whatever the token is.
  // The vault path separates equal ids of different vaults.
  EXPECT_NE(waiting_key("/v/a.db", run, "t1"), waiting_key("/v/a.db", run, "t2"));
  EXPECT_EQ(waiting_key("/v/a.db", request, "t1"), waiting_key("/v/a.db", request, "t2"));
  EXPECT_NE(waiting_key("/v/a.db", request, "t1"), waiting_key("/v/b.db", request, "t1"));
  // A waiting key has the same shape as a route, so it passes the route check.
  EXPECT_TRUE(native::is_route(waiting_key("/v/a.db", run, "t1")));
}

TEST(NotificationTexts, FreshIdsAndSettledEvents) {
  // The arguments are a flag, the highest id seen so far and the current ids; the result is the
  // ids to report and the new mark. With the flag false nothing is reported, yet the mark still
  // moves to 9. With it true and a mark of 3, {9, 2, 5} drops 2 and gives 5 and 9 in order. An
  // empty list leaves the mark at 12.
  EXPECT_EQ(fresh_ids(false, 3, {5, 9}), (std::pair<std::vector<std::uint64_t>, std::uint64_t>{{}, 9}));
  EXPECT_EQ(fresh_ids(true, 3, {9, 2, 5}), (std::pair<std::vector<std::uint64_t>, std::uint64_t>{{5, 9}, 9}));
  EXPECT_EQ(fresh_ids(true, 12, {}), (std::pair<std::vector<std::uint64_t>, std::uint64_t>{{}, 12}));

  RoutingState routing;
  routing.notified[{EventKey::Kind::Run, 1}] = {"/v/a.db", "r1"};
  routing.notified[{EventKey::Kind::Request, 2}] = {"/v/b.db", "r2"};
  routing.notified[{EventKey::Kind::Request, 3}] = {"/v/a.db", "r3"};
  routing.notified[{EventKey::Kind::Activity, 4}] = {"/v/b.db", "r4"};
  // Run 1 is in the open vault and waits, so it stays. Request 2 is in the waiting set but was
  // notified for b.db, and request 3 is in a.db but no longer waits, so both are settled. Activity
  // 4 is left out although its vault differs.
  const auto settled = routing.settled("/v/a.db", {{EventKey::Kind::Run, 1}, {EventKey::Kind::Request, 2}});
  EXPECT_EQ(settled, (std::vector<EventKey>{{EventKey::Kind::Request, 2}, {EventKey::Kind::Request, 3}}));
}

TEST(NotificationRoutes, OnlyTheNewestRoutesAreKeptAndOnlyForTheOpenVault) {
  tovrel::testing::TempDir dir;
  auto slot = std::make_shared<vault::VaultSlot>();
  auto created = vault::Vault::create(dir.path() / "routes.db", "correct horse battery staple");
  ASSERT_TRUE(created);
  slot->vault.emplace(std::move(*created));
  ASSERT_TRUE(slot->vault->unlock("correct horse battery staple"));
  Shared shared;
  shared.vault_slot = slot;
  std::uint64_t counter = 0;
  // Writes a counter into the first 8 bytes, lowest byte first, so each call yields a different
  // route and no two events can share one by chance.
  shared.random = [&](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), 0);
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    ++counter;
    return true;
  };
  // Nothing receives until the end of the test; the channel is unbounded, so the more than 500
  // sends below do not block.
  auto [jobs, receiver] = job_channel();
  const auto path = slot->vault->path();
  // One event more than the limit: the 513th route pushes out the oldest, that of event 1. Event
  // 600 then pushes out event 2.
  for (std::uint64_t n = 1; n <= kMaxRoutes + 1; ++n) {
    queue_notification(shared, jobs, {EventKey::Kind::Correction, n}, "Tovrel", NotificationEvent::Suggestion, path);
  }
  // The same event again keeps its route.
  queue_notification(shared, jobs, {EventKey::Kind::Correction, 600}, "Tovrel", NotificationEvent::Suggestion, path);
  const auto route = shared.routing.notified.at({EventKey::Kind::Correction, 600}).second;
  queue_notification(shared, jobs, {EventKey::Kind::Correction, 600}, "Tovrel", NotificationEvent::Suggestion, path);
  EXPECT_EQ(shared.routing.notified.at({EventKey::Kind::Correction, 600}).second, route);
  // 514 distinct events were queued and 512 routes remain. The repeat of event 600 added none, and
  // an evicted route takes its notified entry with it, so the three containers stay in step.
  EXPECT_EQ(shared.routing.route_order.size(), kMaxRoutes);
  EXPECT_EQ(shared.routing.routes.size(), kMaxRoutes);
  EXPECT_FALSE(shared.routing.notified.contains({EventKey::Kind::Correction, 1}));
  EXPECT_FALSE(shared.routing.notified.contains({EventKey::Kind::Correction, 2}));
  EXPECT_TRUE(shared.routing.notified.contains({EventKey::Kind::Correction, 3}));

  // Another vault path than the open one gives no route, but still a waiting key.
  queue_notification(shared, jobs, {EventKey::Kind::Request, 9}, "claude", NotificationEvent::ApprovalWaiting,
                     dir.path() / "other.db");
  EXPECT_FALSE(shared.routing.notified.contains({EventKey::Kind::Request, 9}));
  // Jobs arrive in the order they were sent, so after the loop this holds the one for request 9.
  std::optional<job::Notify> last;
  { JobSender last_sender = std::move(jobs); }
  while (auto job = receiver.receive()) last = std::get<job::Notify>(*job);
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->route);
  EXPECT_TRUE(last->waiting_key);
  // The delivery is marked as soon as the job is queued: no send thread exists here to do it.
  EXPECT_EQ(shared.view.deliveries.at({EventKey::Kind::Request, 9}), Delivery::sending());
}

// A notifier that answers each command from its own file, with the vault and the approval
// queue the centre watches.
class CenterTest : public ::testing::Test {
 protected:
  // Gives each command a successful answer, so a test replaces only the one it is about. An answer
  // file stays in force until it is overwritten, and is therefore repeated to every later request
  // of that command.
  CenterTest() {
    auto& h = fake_.helpers();
    h.quick_timeout = 2s;
    h.notify_timeout = 2s;
    answer("notify_status", "{\"ok\":true," + kStatus + "}\n");
    answer("notify_activations", "{\"ok\":true,\"routes\":[]}\n");
    answer("notify_reconcile", "{\"ok\":true}\n");
    answer("notify_remove", "{\"ok\":true}\n");
    answer("notify", "{\"ok\":true,\"delivered\":true," + kStatus + "}\n");
  }

  void answer(const std::string& cmd, const std::string& bytes) {
    FakeHelpers::answer_cmd(fake_.helpers().notifier, cmd, bytes);
  }
  std::vector<std::string> requests() const { return FakeHelpers::requests(fake_.helpers().notifier); }
  // Counts the requests that contain the needle, not its occurrences, so a request that holds it
  // twice adds one.
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.find(needle) != std::string::npos;
    return n;
  }
  // Waits until `done` holds, for at most 20 s.
  template <class F>
  bool eventually(F done) {
    // 400 tries of 50 ms make the 20 s; the check after the loop covers a change during the last
    // sleep.
    for (int i = 0; i < 400; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  // The counter lives on between calls, so each route takes the next 32 byte values. It wraps at
  // 256, which means eight calls in a row give distinct routes and the ninth repeats the first.
  void start(RandomSource random = [](std::span<std::uint8_t> out) {
    static std::uint8_t next = 0;
    for (auto& b : out) b = ++next;
    return true;
  }) {
    center_ = NotificationCenter::start_with(queue_, slot_, fake_.helpers(), [this] { ++repaints_; }, std::move(random));
  }

  // Creates and unlocks a vault in the slot.
  void open_vault() {
    auto created = vault::Vault::create(dir_.path() / "test.db", "correct horse battery staple");
    ASSERT_TRUE(created);
    std::lock_guard lock(slot_->mutex);
    slot_->vault.emplace(std::move(*created));
    ASSERT_TRUE(slot_->vault->unlock("correct horse battery staple"));
    // Credential requests name the agent by its id, so open_vault must run before add_request.
    auto agent = slot_->vault->register_agent("claude");
    ASSERT_TRUE(agent);
    agent_id_ = static_cast<std::int64_t>(agent->agent.id);
  }

  std::int64_t add_request(std::string agent_name) {
    vault::agent_items::NewCredentialRequest request;
    request.agent_name = std::move(agent_name);
    request.agent_id = agent_id_;
    request.project_key = "p";
    request.project_label = "P";
    request.name = "Stripe key";
    request.purpose = "tests";
    request.where_to_get = "https://stripe.com";
    // The watch thread reads the same vault once the centre runs, so each change to it is made
    // under the slot's mutex.
    std::lock_guard lock(slot_->mutex);
    auto id = slot_->vault->open_credential_request(request);
    EXPECT_TRUE(id) << id.error().to_string();
    return *id;
  }

  // Passes that ran since now: each pass asks for activations once.
  void wait_passes(std::size_t passes) {
    // The count is taken before the wake, so only later requests are waited for. Callers ask for
    // at least two passes because one may already have been under way, with the old vault
    // contents, when they made their change.
    const auto before = count("notify_activations");
    queue_->notify_owner();
    ASSERT_TRUE(eventually([&] { return count("notify_activations") >= before + passes; }));
  }

  std::optional<std::string> route_of(std::string_view id) const {
    for (const auto& r : requests()) {
      if (r.find("\"id\":\"" + std::string(id) + "\"") == std::string::npos) continue;
      const auto at = r.find("\"route\":\"");
      if (at == std::string::npos) return std::nullopt;
      // The marker "route":" is 9 characters long, and a route is 64 hexadecimal digits. Only the
      // first request with this id is looked at.
      return r.substr(at + 9, 64);
    }
    return std::nullopt;
  }

  tovrel::testing::TempDir dir_;
  FakeHelpers fake_;
  std::shared_ptr<ApprovalQueue> queue_ = std::make_shared<ApprovalQueue>();
  vault::SharedVaultSlot slot_ = std::make_shared<vault::VaultSlot>();
  std::int64_t agent_id_ = 0;
  std::atomic<int> repaints_{0};
  // Declared last and so destroyed first, while the repaint counter its callback writes to still
  // exists.
  std::unique_ptr<NotificationCenter> center_;
};

TEST_F(CenterTest, AnUnansweringNotifierTurnsTheChannelIntoATimeOut) {
  // Has to be set before start, which hands the helpers to the centre; the expected text below
  // names this one second.
  fake_.helpers().quick_timeout = 1s;
  FakeHelpers::hang(fake_.helpers().notifier);
  start();
  // The hanging notifier keeps the channel in its first state until the time-out, which leaves
  // time to read it here.
  EXPECT_EQ(center_->view().channel.summary(), "Tovrel is checking the notification settings.");
  ASSERT_TRUE(eventually([&] { return center_->view().channel.kind == ChannelState::Kind::Failed; }));
  EXPECT_EQ(center_->view().channel.text, "the notifier did not answer in 1 s.");
  EXPECT_GT(repaints_.load(), 0);
  center_->stop();
  center_->send(job::Status{});  // dropped without error
}

TEST_F(CenterTest, ADeniedPostRereadsTheSettings) {
  answer("notify", R"({"ok":false,"error":"notifications_denied","message":"Off."})" "\n");
  start();
  ASSERT_TRUE(eventually([&] { return center_->view().channel.kind == ChannelState::Kind::Settings; }));
  // Changed only after the first status was shown. The Denied expected below can then come only
  // from a status read again after the refused post.
  answer("notify_status", "{\"ok\":true," + kDenied + "}\n");
  // A run waits for the owner; the centre notifies it without a route (no vault is open).
  auto waiter = std::async(std::launch::async, [&] {
    broker::approvals::PendingRun run;
    run.agent = "codex";
    run.command = {"ls"};
    // Blocks until the run is decided, hence the separate thread.
    return queue_->wait_for_question(std::move(run), 1, {}, {}, 20s, [] { return true; });
  });
  ASSERT_TRUE(eventually([&] {
    const auto view = center_->view();
    return !view.deliveries.empty() && view.deliveries.begin()->second.kind == Delivery::Kind::Problem;
  }));
  const auto view = center_->view();
  EXPECT_EQ(view.deliveries.begin()->second.text, "notifications are not allowed for Tovrel.");
  EXPECT_EQ(view.channel.status.authorization, NotifyAuthorization::Denied);
  // The event number of a run is its id in the approval queue, so it can be used to deny the run.
  const auto run_id = view.deliveries.begin()->first.n;
  EXPECT_FALSE(route_of("run-" + std::to_string(run_id)));
  EXPECT_EQ(count("waiting_key"), 0u);
  // The decision releases the waiting thread; without it, get would wait out the 20 s limit.
  EXPECT_TRUE(queue_->deny(run_id));
  waiter.get();
}

TEST_F(CenterTest, RequestsAreNotifiedOnceAndClicksLeadBackWhileTheyWait) {
  open_vault();
  // Already waiting when the centre starts, so it sets the mark and is not posted; only the later
  // request is.
  const auto before_start = add_request("claude");
  start();
  wait_passes(2);
  const auto id = add_request("agent-" + std::string(50, 'n'));
  wait_passes(2);
  ASSERT_TRUE(eventually([&] { return count("\"id\":\"request-" + std::to_string(id) + "\"") == 1; }));
  EXPECT_EQ(count("\"id\":\"request-" + std::to_string(before_start) + "\""), 0u);
  const auto posted = requests();
  EXPECT_NE(std::find_if(posted.begin(), posted.end(),
                         [&](const std::string& r) {
                           // The name has 56 characters and is cut to 40: the 6 of "agent-" and 34
                           // of the n's.
                           return r.find("\"agent\":\"agent-" + std::string(34, 'n') + "\"") != std::string::npos &&
                                  r.find("waiting_key") != std::string::npos;
                         }),
            posted.end());
  const auto route = route_of("request-" + std::to_string(id));
  ASSERT_TRUE(route);
  ASSERT_TRUE(eventually([&] {
    const auto v = center_->view();
    auto d = v.deliveries.find({EventKey::Kind::Request, static_cast<std::uint64_t>(id)});
    return d != v.deliveries.end() && d->second.kind == Delivery::Kind::Shown;
  }));

  // A denial that no owner caused is notified once; one the owner caused is not.
  {
    std::lock_guard lock(slot_->mutex);
    // The two records differ only in their reason, so the reason decides: just the hard rule's
    // denial is posted.
    for (const auto* reason : {"The owner denied this run.", "A hard rule forbids deleting production data."}) {
      vault::agents::NewActivity activity;
      activity.agent_name = "claude";
      activity.operation = "run";
      activity.decision = vault::agents::ActivityDecision::Deny;
      activity.reason = reason;
      ASSERT_TRUE(slot_->vault->record_activity_for_items(activity, {}));
    }
  }
  wait_passes(2);
  ASSERT_TRUE(eventually([&] { return count("\"event\":\"request_blocked\"") == 1; }));
  wait_passes(2);
  EXPECT_EQ(count("\"event\":\"request_blocked\""), 1u);

  // Reconciling is sent again only when the waiting keys change.
  wait_passes(2);
  // At least two, since the set of waiting keys changed when the second request was added.
  const auto reconciles = count("notify_reconcile");
  EXPECT_GE(reconciles, 2u);
  wait_passes(3);
  EXPECT_EQ(count("notify_reconcile"), reconciles);

  // Two clicks on the same notification: the first leads to the request, the second is
  // gone once the request was answered, and its notification is withdrawn.
  answer("notify_activations", "{\"ok\":true,\"routes\":[\"" + *route + "\"]}\n");
  // The fake reports the click again on each pass until its answer is emptied, so the same route
  // may be queued more than once.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(center_->shared()->routing_mutex);
    return !center_->shared()->routing.clicked_routes.empty();
  }));
  answer("notify_activations", "{\"ok\":true,\"routes\":[]}\n");
  const auto first = center_->take_activation();
  ASSERT_TRUE(std::holds_alternative<NotificationDestination>(first));
  const auto& item = std::get<NotificationDestination::Item>(std::get<NotificationDestination>(first).value);
  EXPECT_EQ(item.event, (EventKey{EventKey::Kind::Request, static_cast<std::uint64_t>(id)}));
  {
    std::lock_guard lock(slot_->mutex);
    ASSERT_TRUE(slot_->vault->settle_credential_request(id, true, 0));
  }
  EXPECT_TRUE(std::holds_alternative<Gone>(center_->revalidate_destination(std::get<NotificationDestination>(first))));
  ASSERT_TRUE(eventually([&] { return count("\"cmd\":\"notify_remove\",\"ids\":[\"" + *route + "\"]") == 1; }));
  // Drops the repeats of the old click, so that the next part starts from an empty queue.
  while (!std::holds_alternative<std::monostate>(center_->take_activation())) {
  }

  // The update-ready click leads to the update even with the vault locked.
  center_->update_ready("0.5.21");
  ASSERT_TRUE(eventually([&] { return count("\"id\":\"update-ready\"") == 1; }));
  const auto update_route = route_of("update-ready");
  ASSERT_TRUE(update_route);
  {
    std::lock_guard lock(slot_->mutex);
    ASSERT_TRUE(slot_->vault->lock());
  }
  answer("notify_activations", "{\"ok\":true,\"routes\":[\"" + *route + "\",\"" + *update_route + "\"]}\n");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(center_->shared()->routing_mutex);
    return center_->shared()->routing.clicked_routes.size() >= 2;
  }));
  answer("notify_activations", "{\"ok\":true,\"routes\":[]}\n");
  // Clicks are taken oldest first: the answered request's route comes out as Gone, then the
  // update's. An update destination holds only a version, so the locked vault does not matter to
  // it.
  EXPECT_TRUE(std::holds_alternative<Gone>(center_->take_activation()));
  const auto update = center_->take_activation();
  ASSERT_TRUE(std::holds_alternative<NotificationDestination>(update));
  EXPECT_EQ(std::get<NotificationDestination>(update).value,
            (std::variant<NotificationDestination::Item, NotificationDestination::Update>{
                NotificationDestination::Update{"0.5.21"}}));
}

TEST_F(CenterTest, UpdateReadyWithoutEntropyQueuesNothingAndSyncNotifierStopsWithTheCentre) {
  // With a failing source no route can be made, and update_ready then queues no job at all. A sync
  // notification needs no route and is still posted.
  start([](std::span<std::uint8_t>) { return false; });
  center_->update_ready("0.5.21");
  auto stuck = center_->sync_notifier();
  stuck("work", "Work vault", SyncStuckReason::NeedsPassphrase);
  ASSERT_TRUE(eventually([&] { return count("\"cmd\":\"notify\"") == 1; }));
  EXPECT_EQ(count("\"id\":\"sync-work\""), 1u);
  EXPECT_EQ(count("\"reason\":\"needs_passphrase\""), 1u);
  // The update was offered before the sync notice and jobs run one at a time, so its post would
  // have been recorded by now.
  EXPECT_EQ(count("update-ready"), 0u);
  // After stop nothing is posted and the window is never called again, even by a job
  // that was still running.
  center_->send(job::Status{});
  center_->stop();
  // Taken after stop has returned, so the comparison covers only what happens from then on.
  const auto posts = count("\"cmd\":\"notify\"");
  const auto repaints = repaints_.load();
  stuck("work", "Work vault", SyncStuckReason::NeedsPassphrase);
  // Gives the status job sent just before stop time to finish, so a late repaint or post would
  // show up in the counts.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count("\"cmd\":\"notify\""), posts);
  EXPECT_EQ(repaints_.load(), repaints);
}

}  // namespace
}  // namespace tovrel::desktop::notify
