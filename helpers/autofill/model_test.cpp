/*
 * Runs the provider model, its rendered views and the identity coordinator against fakes of the
 * app and of the system list. The model tests script an answer per operation, start a flow, and
 * then follow it through two channels: the screens the observer records and the single outcome the
 * finish callback delivers. The coordinator tests hold answers or list writes back and release
 * them in a chosen order, so that refreshes and publications overlap the same way on every run.
 * Those fakes are shared with worker threads, so each must outlive the model or coordinator that
 * uses it, and each held answer or write must be let go before the coordinator is destroyed.
 */
#include "helpers/autofill/model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "common/json.hpp"
#include "helpers/autofill/views.hpp"

namespace tovrel::helpers::autofill {
namespace {

using json::Json;
using namespace std::chrono_literals;

// A system list kept in memory. The lock covers the list and the counter; the two flags are read
// without it, so a test sets them before it starts any work on the coordinator.
class MemoryStore final : public IdentityStoring {
 public:
  IdentityStoreState state() override { return {enabled, incremental}; }
  Expected<void, ProviderFailure> replace(const std::vector<CredentialIdentity>& list) override {
    std::lock_guard lock(mutex);
    identities = list;
    ++replaces;
    return {};
  }
  Expected<void, ProviderFailure> save(const std::vector<CredentialIdentity>& list) override {
    std::lock_guard lock(mutex);
    // Appends without looking for duplicates, so a passkey saved twice would be counted twice by
    // the tests.
    identities.insert(identities.end(), list.begin(), list.end());
    return {};
  }
  bool enabled = true, incremental = true;
  std::mutex mutex;
  std::vector<CredentialIdentity> identities;
  // Counts full replacements only, which lets a test tell a dropped refresh (0) from a written one
  // (1) even when saves changed the list.
  int replaces = 0;
};

// The app as this test scripts it: an answer per op, recorded calls.
class ScriptedApp {
 public:
  // Keyed by the call's "op". The last answer of a queue is never removed: {A, B} answers A, B, B
  // and so on, so one entry serves any number of retries.
  std::map<std::string, std::deque<std::string>> answers;
  std::vector<Json> calls;
  std::mutex mutex;

  // The returned function keeps a pointer to this object, so the object must outlive the model it
  // is given to.
  SendFunction send() {
    return [this](const std::string& body, Cancel& cancel) -> Provided<std::string> {
      const Json call = Json::parse(body);
      std::unique_lock lock(mutex);
      calls.push_back(call);
      auto& queue = answers[call["op"]];
      // An operation without a script looks like an app that is not running, which is how a test
      // leaves the model waiting and retrying.
      if (queue.empty()) return std::string(R"({"ok":false,"error":{"code":"not_running","message":""}})");
      std::string answer = queue.front();
      if (queue.size() > 1) queue.pop_front();
      // Unlocked before a possible hang: a call that blocks with the lock held would stop count()
      // and every other call.
      lock.unlock();
      // "hang" is a marker of this fake and never reaches the model as an answer. The call blocks
      // until its Cancel fires, so a test that uses it must end the request.
      if (answer == "hang") {
        while (!cancel.fired()) cancel.sleep_for(1h);
        return std::unexpected(ProviderFailure::make(ProviderFailure::Kind::cancelled));
      }
      return answer;
    };
  }
  std::size_t count(const std::string& op) {
    std::lock_guard lock(mutex);
    return std::count_if(calls.begin(), calls.end(), [&](const Json& c) { return c["op"] == op; });
  }
};

// Each test keeps its model in a local variable, so the model is destroyed before the app,
// coordinator and promise that its callbacks refer to.
class Model : public ::testing::Test {
 protected:
  Model() {
    // A valid empty identity answer by default, so a flow that also asks for the identities does
    // not meet "not_running". A test that cares about the list overwrites it.
    app.answers["credential_identities"] = {R"({"ok":true,"result":{"identities":[],"passkeys":[],"totp":[]}})"};
  }
  std::unique_ptr<ProviderModel> make(ModelTiming timing = {}) {
    // The finish callback sets a promise, which accepts one value: a second outcome would throw. A
    // test that makes two models therefore renews the promise in between.
    auto model = std::make_unique<ProviderModel>(
        [this](ProviderOutcome o) { outcome.set_value(std::move(o)); }, app.send(), coordinator, [this] { ++opened; },
        nullptr, timing);
    // Attached before the test starts a flow, so the screens of that flow are recorded from its
    // beginning.
    model->set_observer([this](const ModelView& v) {
      std::lock_guard lock(mutex);
      // The whole history is kept because a screen may be replaced before the test thread gets to
      // look at it.
      screens.push_back(v.screen);
      changed.notify_all();
    });
    return model;
  }
  // Waits until a screen of type S has been shown at any time so far, not until it is the current
  // one. Returns the latest such screen, or nothing when the limit passes.
  template <class S>
  std::optional<S> wait_for_screen(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    std::optional<S> found;
    changed.wait_for(lock, limit, [&] {
      for (const auto& s : screens)
        if (auto* p = std::get_if<S>(&s)) found = *p;
      return found.has_value();
    });
    return found;
  }
  // May be called once per promise, since a future can be taken from it only once. After five
  // seconds without an outcome it fails the test and returns code -1, which none of the model's
  // error codes uses.
  ProviderOutcome result() {
    auto future = outcome.get_future();
    if (future.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "no outcome";
      return outcome::Failed{-1};
    }
    return future.get();
  }

  ScriptedApp app;
  MemoryStore store;
  // Holds a reference to the store, so it is declared after it and destroyed before it.
  IdentityCoordinator coordinator{store};
  std::promise<ProviderOutcome> outcome;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Screen> screens;
  // Atomic because the callback may run on a flow's thread while the test reads the count.
  std::atomic<int> opened{0};
};

// Three logins with one difference each test leans on: only id 1 has a one-time code, and "ann" is
// the user of both 1 and 3.
const std::string kLogins =
    R"({"ok":true,"result":{"matches":[{"id":1,"title":"Mail","username":"ann","has_totp":true},{"id":2,"title":"","username":"bob","has_totp":false}],"others":[{"id":3,"title":"Bank","username":"ann","has_totp":false}]}})";

TEST_F(Model, AOneTimeCodeListKeepsOnlyLoginsWithCodesAndFillsTheChosenOne) {
  app.answers["autofill_list"] = {kLogins};
  app.answers["autofill_code"] = {R"({"ok":true,"result":{"code":"042917"}})"};
  auto model = make();
  model->start_list({"mail.example"}, ChoiceKind::one_time_code);
  auto choose = wait_for_screen<screen::Choose>();
  ASSERT_TRUE(choose);
  // Of the two matches only id 1 has a code; id 3, the one other login, has none, so that section
  // empties.
  ASSERT_EQ(choose->choices.matches.size(), 1u);
  EXPECT_TRUE(choose->choices.others.empty());
  const SheetView sheet = render(model->view());
  EXPECT_EQ(sheet.lines[0], "Fill a one-time code");
  EXPECT_EQ(sheet.sections[0].rows[0].icon, "clock");
  // The action names a row by its section and its index there, so "choose:match:0" is the login
  // Mail.
  ASSERT_TRUE(perform(*model, model->view(), "choose:match:0"));
  auto confirm = wait_for_screen<screen::Confirm>();
  auto got = result();
  EXPECT_EQ(std::get<outcome::OneTimeCode>(got).code.view(), "042917");
  EXPECT_EQ(confirm->text, "Fill the one-time code of Mail.");
  // Opened once for the whole request, although it made both a list call and a code call.
  EXPECT_EQ(opened, 1);
}

TEST_F(Model, WhileTheAppIsAwayTheModelWaitsRetriesAndThenShowsTheTimeOut) {
  // A time-out of 200 ms with a pause of 20 ms leaves room for about ten tries. The check below
  // asks for only three, so a slow machine still passes.
  auto model = make({200ms, 20ms});
  model->start_list({}, ChoiceKind::password);
  EXPECT_TRUE(wait_for_screen<screen::Waiting>());
  auto problem = wait_for_screen<screen::Problem>();
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->text, "Tovrel did not answer in time. Open Tovrel, unlock the vault, and try again.");
  EXPECT_GT(app.count("autofill_list"), 2u);
  // The retries do not open the app again.
  EXPECT_EQ(opened, 1);
  model->close_problem();
  EXPECT_EQ(std::get<outcome::Failed>(result()).code, kErrorFailed);
}

TEST_F(Model, DirectFillsNeedAReadableRecordAndTheSameUser) {
  {
    auto model = make();
    // More digits than the largest 64-bit number has, so the record cannot be read as an id and
    // the request ends before the app is asked.
    model->start_direct(std::string("99999999999999999999999"), "ann", {"a.b"}, ChoiceKind::password);
    EXPECT_EQ(std::get<outcome::Failed>(result()).code, kErrorIdentityNotFound);
    EXPECT_EQ(app.count("autofill_list"), 0u);
  }
  // The first promise is used up. Its model was destroyed at the end of the block above, so
  // nothing can still write to the one being replaced.
  outcome = {};
  app.answers["autofill_list"] = {kLogins};
  auto model = make();
  // "+1" reads as id 1, which the list does hold, but for the user "ann". The mismatch ends the
  // request before any password is asked for.
  model->start_direct(std::string("+1"), "someone", {"a.b"}, ChoiceKind::password);
  EXPECT_EQ(std::get<outcome::Failed>(result()).code, kErrorIdentityNotFound);
  EXPECT_EQ(app.count("autofill_credential"), 0u);
}

TEST_F(Model, ARegistrationWithoutES256EndsAtOnceAndConfigurationReportsTheCount) {
  {
    auto model = make();
    // The only algorithm offered is -8, and ES256 is -7 in the COSE registry, so there is nothing
    // to agree on and the app is not asked.
    model->start_registration({"a.b", "ann", {1}, ByteString(32), {-8}, {}, false});
    EXPECT_EQ(std::get<outcome::Failed>(result()).code, kErrorFailed);
    EXPECT_EQ(app.count("autofill_list"), 0u);
  }
  outcome = {};
  // The second host has port 0, which is not a valid service identifier. That entry is left out,
  // and the screen reports 1 rather than 2.
  app.answers["credential_identities"] = {
      R"({"ok":true,"result":{"identities":[{"id":1,"username":"ann","host":"a.b"},{"id":2,"username":"x","host":"a.b:0"}],"passkeys":[],"totp":[]}})"};
  auto model = make();
  model->start_configuration();
  auto configured = wait_for_screen<screen::Configured>();
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->text, "Tovrel AutoFill is on. Tovrel suggests 1 sign-ins.");
  // Once configuration has succeeded, a cancel reports Configured and not Cancelled.
  model->cancel();
  EXPECT_TRUE(std::holds_alternative<outcome::Configured>(result()));
}

TEST_F(Model, PickingASecondLoginWhileTheFirstWaitsCancelsTheRequest) {
  app.answers["autofill_list"] = {kLogins};
  app.answers["autofill_credential"] = {"hang"};
  auto model = make();
  model->start_list({"a.b"}, ChoiceKind::password);
  auto choose = wait_for_screen<screen::Choose>();
  ASSERT_TRUE(choose);
  perform(*model, model->view(), "choose:match:0");
  // Makes sure the first fill is under way before the second pick; its call then hangs until it is
  // cancelled.
  ASSERT_TRUE(wait_for_screen<screen::Confirm>());
  // Calls the model directly, because the screen is no longer the list that a view action would
  // refer to.
  model->choose(choose->choices.matches[1], ChoiceKind::password);
  // The second pick is not filled instead: the request as a whole ends as cancelled, and that also
  // frees the hanging call.
  EXPECT_TRUE(std::holds_alternative<outcome::Cancelled>(result()));
}

TEST(ProviderViews, HeadingsSectionsAndTheShowAllButtonFollowTheChoices) {
  ModelView view{screen::Choose{{ChoiceKind::password, "", {}, {}, {}}}, false, {}, std::nullopt};
  // The site is empty here, hence the blank before the full stop.
  EXPECT_EQ(render(view).lines[0], "Tovrel has no passkey or login for .");
  std::get<screen::Choose>(view.screen).choices.matches = {{1, "Mail", "Mail", ""}};
  std::get<screen::Choose>(view.screen).choices.others = {{2, "a", "b", ""}, {3, "c", "", ""}, {4, "d", "e", ""}};
  SheetView sheet = render(view);
  EXPECT_EQ(sheet.lines[0], "Fill a password");
  EXPECT_EQ(sheet.sections[0].header, "For this website");
  EXPECT_EQ(sheet.sections[0].rows[0].detail, "");  // a user name equal to the title shows once
  // While there are matches, the other logins are folded behind a button that carries their count.
  EXPECT_EQ(sheet.sections[1].controls[0].label, "Show all logins (3)");
  view.show_all_logins = true;
  EXPECT_EQ(render(view).sections[1].rows.size(), 3u);
  // An empty account name becomes "this account". The one attachable login has id 9 and revision
  // 1.
  view.screen = screen::Register{{"a.b", "", {{9, 1, "Mail", "ann"}}}};
  sheet = render(view);
  EXPECT_EQ(sheet.lines[0], "Save a passkey for this account on a.b?");
  EXPECT_EQ(sheet.picker, (std::vector<std::string>{"A new login", "Mail (ann)"}));
  EXPECT_TRUE(sheet.name_field);
  // Attaching to an existing login needs no name for a new one, so the field goes.
  view.attach_target = 9;
  EXPECT_FALSE(render(view).name_field);
  view.screen = screen::Connecting{};
  EXPECT_EQ(render(view).lines[0], "Connecting to Tovrel\u2026");
  EXPECT_EQ(render(view).buttons[0].role, "cancel");
}

TEST(IdentitySync, ServiceIdentifiersAndAPasskeyPublishedDuringARefreshAreKept) {
  // A bare host stays a domain, while a host with a port becomes an https URL. Refused are port 0,
  // an empty port, one above 65535, a leading dot and a second colon.
  EXPECT_EQ(service_identifier("a.b")->type, 0);
  EXPECT_EQ(service_identifier("a.b:8443")->identifier, "https://a.b:8443");
  for (const char* bad : {"a.b:0", "a.b:", "a.b:99999", ".a.b", "a:b:c"}) EXPECT_FALSE(service_identifier(bad)) << bad;

  MemoryStore store;
  IdentityCoordinator coordinator(store);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> asked{0};
  IdentitySend slow = [&](const std::string&) -> Provided<std::string> {
    // The increment returns the old value, so only the first call waits. The answer below has no
    // passkey, so one found in the final list can only come from the publication.
    if (asked++ == 0) released.wait();  // the first refresh's answer is slow
    return std::string(R"({"ok":true,"result":{"identities":[{"id":1,"username":"ann","host":"a.b"}],"passkeys":[],"totp":[]}})");
  };
  auto first = std::async(std::launch::async, [&] { return coordinator.refresh(slow); });
  while (asked == 0) std::this_thread::sleep_for(1ms);
  // The loop above has seen the refresh ask the app, and its answer is still held, so this
  // publication surely falls inside the refresh.
  coordinator.publish({5, "New", "a.b", "ann", "Ann", "AQID", "dQ=="}, slow, 50ms);
  release.set_value();
  ASSERT_TRUE(first.get());
  std::lock_guard lock(store.mutex);
  EXPECT_EQ(store.replaces, 1);  // the slow answer replaced the list, and kept the new passkey
  EXPECT_TRUE(std::any_of(store.identities.begin(), store.identities.end(),
                          [](const CredentialIdentity& i) { return i.kind == CredentialIdentity::Kind::passkey; }));
}

// An app answer with `logins` logins of a.b and no passkey.
std::string identities_answer(std::size_t logins, std::uint64_t first_id = 1) {
  // Ids run on from the first: three logins from 10 are 10, 11 and 12. Zero logins give an empty
  // array.
  std::string list;
  for (std::size_t i = 0; i < logins; ++i) {
    if (i) list += ',';
    list += R"({"id":)" + std::to_string(first_id + i) + R"(,"username":"u","host":"a.b"})";
  }
  return R"({"ok":true,"result":{"identities":[)" + list + R"(],"passkeys":[],"totp":[]}})";
}

// A new passkey of a.b whose credential id is told by `n`.
PasskeyEntry new_passkey(std::size_t n) {
  static constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Six fixed characters and two that encode `n` in base 62 make eight, a whole base64 text
  // without padding. For n = 64 the two are "B" (64 / 62 = 1) and "C" (remainder 2). Ids stay
  // distinct below 62 * 62 = 3844.
  std::string id = "AQIDBA";
  id += kDigits[(n / kDigits.size()) % kDigits.size()];
  id += kDigits[n % kDigits.size()];
  return {1000 + n, "New", "a.b", "ann", "Ann", id, "dQ=="};
}

// Counts by kind and not by record, because a login may have the same number: passkey 1 has id
// 1001, which a full answer also uses.
std::size_t passkeys_in(const std::vector<CredentialIdentity>& list) {
  return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [](const CredentialIdentity& i) {
    return i.kind == CredentialIdentity::Kind::passkey;
  }));
}

// An app whose answers wait, each for its own release, in the order they were asked.
class HeldAnswers {
 public:
  // The gates are sized from the member, since the argument has been moved from by then. This
  // relies on `answers_` being declared before `gates_`.
  explicit HeldAnswers(std::vector<std::string> answers) : answers_(std::move(answers)), gates_(answers_.size()) {
    for (auto& g : gates_) released_.push_back(g.get_future().share());
  }
  IdentitySend send() {
    return [this](const std::string&) -> Provided<std::string> {
      // Each call takes its number in one atomic step, so concurrent callers wait at different
      // gates. Calls beyond the script get the last answer without waiting.
      const std::size_t n = asked_++;
      if (n >= answers_.size()) return answers_.back();
      released_[n].wait();
      return answers_[n];
    };
  }
  // At most once per answer, as a promise takes one value. It may come before the call, which then
  // passes straight through.
  void release(std::size_t n) { gates_[n].set_value(); }
  // Returns once `n` calls have taken their number. An unreleased one is then known to be in
  // flight, which fixes the order of overlapping refreshes.
  void wait_asked(std::size_t n) const {
    while (asked_.load() < n) std::this_thread::sleep_for(1ms);
  }
  std::size_t asked() const { return asked_.load(); }

 private:
  std::vector<std::string> answers_;
  std::vector<std::promise<void>> gates_;
  std::vector<std::shared_future<void>> released_;
  std::atomic<std::size_t> asked_{0};
};

TEST(IdentitySync, ARefreshWhileTheSystemListIsOffAsksTheAppAndWritesNothing) {
  MemoryStore store;
  store.enabled = false;
  IdentityCoordinator coordinator(store);
  HeldAnswers app({identities_answer(2)});
  // Released in advance because the refresh runs on the test's own thread and would otherwise wait
  // for ever.
  app.release(0);
  const auto count = coordinator.refresh(app.send());
  ASSERT_TRUE(count);
  // The answer has two logins, but the count is of what the system list took.
  EXPECT_EQ(*count, 0u);
  EXPECT_EQ(app.asked(), 1u) << "the app is asked all the same";
  EXPECT_EQ(store.replaces, 0);
}

TEST(IdentitySync, OfTwoRefreshesAnsweredInReverseOrderOnlyTheNewerIsWritten) {
  MemoryStore store;
  IdentityCoordinator coordinator(store);
  HeldAnswers app({identities_answer(1), identities_answer(3, 10)});
  auto older = std::async(std::launch::async, [&] { return coordinator.refresh(app.send()); });
  // Without this wait the two refreshes could swap places, and gate 0 might belong to the newer
  // one.
  app.wait_asked(1);
  auto newer = std::async(std::launch::async, [&] { return coordinator.refresh(app.send()); });
  app.wait_asked(2);
  app.release(1);
  // The newer refresh must have finished writing before the older answer is let through.
  ASSERT_TRUE(newer.get());
  app.release(0);
  const auto old_count = older.get();
  ASSERT_TRUE(old_count) << "the stale refresh ends with success";
  EXPECT_EQ(*old_count, 1u) << "and its own count";
  std::lock_guard lock(store.mutex);
  EXPECT_EQ(store.replaces, 1);
  ASSERT_EQ(store.identities.size(), 3u);
  // Ids from 10 belong to the second answer, so the older one did not overwrite it.
  EXPECT_EQ(store.identities[0].record, "10");
}

// Past 64 publications during one refresh, the journal no longer holds every passkey added
// meanwhile: the refresh is dropped rather than write a list that loses some.
TEST(IdentitySync, ARefreshThatSawMoreThan64PublicationsIsDroppedAndThePasskeysStay) {
  MemoryStore store;
  IdentityCoordinator coordinator(store);
  HeldAnswers app({identities_answer(2)});
  auto refreshing = std::async(std::launch::async, [&] { return coordinator.refresh(app.send()); });
  app.wait_asked(1);
  // Runs from 0 to the limit inclusive, 65 publications, so the journal has lost one when the
  // answer arrives.
  for (std::size_t n = 0; n <= kJournalLimit; ++n) coordinator.publish(new_passkey(n), app.send(), 5s);
  app.release(0);
  const auto count = refreshing.get();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);
  std::lock_guard lock(store.mutex);
  EXPECT_EQ(store.replaces, 0) << "the dropped refresh wrote nothing";
  EXPECT_EQ(passkeys_in(store.identities), kJournalLimit + 1) << "each publication was saved";
}

TEST(IdentitySync, AFullAnswerMakesRoomForAPasskeyPublishedDuringItsRefresh) {
  MemoryStore store;
  IdentityCoordinator coordinator(store);
  HeldAnswers app({identities_answer(kMaxIdentities)});
  auto refreshing = std::async(std::launch::async, [&] { return coordinator.refresh(app.send()); });
  app.wait_asked(1);
  // The answer is already at the maximum, so keeping this passkey costs one login its place
  // instead of making the list too long.
  coordinator.publish(new_passkey(1), app.send(), 5s);
  app.release(0);
  const auto count = refreshing.get();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, kMaxIdentities);
  std::lock_guard lock(store.mutex);
  EXPECT_EQ(store.replaces, 1);
  EXPECT_EQ(store.identities.size(), kMaxIdentities) << "19,999 logins and the passkey";
  EXPECT_EQ(passkeys_in(store.identities), 1u);
}

// The system list names each entry by what the person would know it by: a code whose login
// has no user name by the item's title, a passkey without one by its display name.
TEST(IdentitySync, EntriesWithoutAUserNameAreNamedByTheirTitleOrDisplayName) {
  MemoryStore store;
  IdentityCoordinator coordinator(store);
  HeldAnswers app({R"({"ok":true,"result":{"identities":[],"passkeys":[)"
                   R"({"id":3,"title":"Shop","rpId":"a.b","userName":"","userDisplayName":"Ann Lee","credentialId":"AQID","userHandle":"dQ=="},)"
                   R"({"id":4,"title":"Shop","rpId":"a.b","userName":"ann","userDisplayName":"Ann Lee","credentialId":"AQIE","userHandle":"dQ=="}],)"
                   R"("totp":[{"id":5,"title":"Git forge","username":"","host":"a.b"},)"
                   R"({"id":6,"title":"Git forge","username":"ann","host":"a.b"}]}})"});
  app.release(0);
  ASSERT_TRUE(coordinator.refresh(app.send()));
  std::lock_guard lock(store.mutex);
  // Keyed by record, so the check does not depend on the order in which kinds are written. The
  // four ids differ for that reason.
  std::map<std::string, std::string> named;
  for (const auto& i : store.identities) named[i.record] = i.user;
  EXPECT_EQ(named, (std::map<std::string, std::string>{{"3", "Ann Lee"}, {"4", "ann"}, {"5", "Git forge"}, {"6", "ann"}}));
}

// The registration waits for its publication at most its time-out; the save still lands.
TEST(IdentitySync, APublicationWaitsNoLongerThanItsTimeOutAndItsSaveStillLands) {
  class HeldStore final : public IdentityStoring {
   public:
    IdentityStoreState state() override { return {true, true}; }
    Expected<void, ProviderFailure> replace(const std::vector<CredentialIdentity>&) override { return {}; }
    // Blocks until the gate opens, with a limit of its own so that a failing test still ends.
    Expected<void, ProviderFailure> save(const std::vector<CredentialIdentity>& list) override {
      (void)released.wait_for(60s);
      saved += list.size();
      return {};
    }
    std::promise<void> gate;
    // Taken from the gate above it, so the two must stay in this order.
    std::shared_future<void> released = gate.get_future().share();
    std::atomic<std::size_t> saved{0};
  } store;
  {
    IdentityCoordinator coordinator(store);
    HeldAnswers app({identities_answer(0)});
    coordinator.publish(new_passkey(7), app.send(), 100ms);
    EXPECT_EQ(store.saved.load(), 0u) << "the registration went on while the save was held";
    // Opened inside the block: the coordinator's destructor waits for the held save, and `saved`
    // is read only after that.
    store.gate.set_value();
  }  // the coordinator ends its work first
  EXPECT_EQ(store.saved.load(), 1u);
}


// A system list whose every write waits until the test answers it, accepted or refused; it
// keeps each write's kind and records, and counts writes that overlap.
class HeldWritesStore final : public IdentityStoring {
 public:
  struct Write {
    std::string kind;
    std::vector<std::string> records;
  };
  IdentityStoreState state() override { return {true, true}; }
  Expected<void, ProviderFailure> replace(const std::vector<CredentialIdentity>& list) override {
    return write("replace", list);
  }
  Expected<void, ProviderFailure> save(const std::vector<CredentialIdentity>& list) override { return write("save", list); }

  // Waits until `n` writes have begun; if they do not, fails the test and accepts every write
  // from then on, so that the coordinator's threads end.
  void wait_writes(std::size_t n) {
    // Giving up also wakes the writes already waiting, so the coordinator's destructor can return
    // and the test fails instead of hanging.
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, 10s, [&] { return writes_.size() >= n; })) return;
    ADD_FAILURE() << "write " << n << " did not begin";
    give_up_locked();
  }
  // The result of `future`, failing the test and accepting every write if it is slow to come.
  template <class T>
  T get(std::future<T>& future) {
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "a coordinator call did not end";
      // The lock ends with this block, before the future is read: the writes need the mutex to
      // finish.
      std::lock_guard lock(mutex_);
      give_up_locked();
    }
    return future.get();
  }
  void answer(std::size_t write, bool accepted) {
    std::lock_guard lock(mutex_);
    // Stored by write number, counted from 0, so an answer may be given before its write begins.
    answers_[write] = accepted;
    changed_.notify_all();
  }
  std::vector<Write> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  int most_at_once() {
    std::lock_guard lock(mutex_);
    return most_at_once_;
  }

 private:
  Expected<void, ProviderFailure> write(std::string kind, const std::vector<CredentialIdentity>& list) {
    std::unique_lock lock(mutex_);
    // The number is the count of writes before this one. Kind and records are noted before the
    // wait, so a test can inspect a write that is still held.
    const std::size_t n = writes_.size();
    writes_.push_back({std::move(kind), {}});
    for (const auto& i : list) writes_.back().records.push_back(i.record);
    // The wait below gives up the mutex, so a second write could enter here and raise the count to
    // 2. That is how an overlap would show.
    most_at_once_ = std::max(most_at_once_, ++running_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return given_up_ || answers_.contains(n); });
    --running_;
    // Only an explicit refusal fails. A write let go by giving up counts as accepted.
    if (answers_.contains(n) && !answers_[n]) return std::unexpected(ProviderFailure::failed_with("The system list refused the change."));
    return {};
  }
  // The caller holds the mutex, which is not recursive.
  void give_up_locked() {
    given_up_ = true;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Write> writes_;
  std::map<std::size_t, bool> answers_;
  bool given_up_ = false;
  int running_ = 0, most_at_once_ = 0;
};

// The coordinator's log lines, in order.
struct LogLines {
  IdentityLog sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  // Compares whole lines, so a line with more text around it does not count.
  std::size_t count(std::string_view line) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Records are item ids as text: passkeys 0 and 1 give "1000" and "1001".
std::vector<std::string> records_of(std::initializer_list<std::size_t> passkeys) {
  std::vector<std::string> out;
  for (std::size_t n : passkeys) out.push_back(std::to_string(new_passkey(n).id));
  return out;
}

// While the store is busy, waiting saves queue up to 64; a further one pushes out the oldest,
// which ends without a write (its passkey comes with the next refresh), and a refresh older
// than the journal is dropped. The rest are written together once, in publication order.
TEST(IdentitySync, TheSixtyFifthWaitingSavePushesOutTheOldestAndTheRestAreSavedTogether) {
  HeldWritesStore store;
  LogLines log;
  HeldAnswers app({identities_answer(2)});
  {
    IdentityCoordinator coordinator(store, log.sink());
    auto refreshing = std::async(std::launch::async, [&] { return coordinator.refresh(app.send()); });
    app.wait_asked(1);
    // A wait of zero returns without waiting for the save, which lets publications pile up behind
    // the store.
    coordinator.publish(new_passkey(0), app.send(), 0ms);
    store.wait_writes(1);  // the first save holds the store
    // The first save has left the queue, so these 65 all wait where 64 fit, and number 1 is pushed
    // out.
    for (std::size_t n = 1; n <= kSaveQueueLimit + 1; ++n) coordinator.publish(new_passkey(n), app.send(), 0ms);
    // The refresh has by now missed 66 publications, more than the journal holds, so it adds no
    // write of its own.
    app.release(0);
    store.answer(0, true);
    store.wait_writes(2);
    store.answer(1, true);
    EXPECT_EQ(store.get(refreshing).value_or(0), 2u) << "the dropped refresh ends with its own count";
  }  // every publication has ended
  const auto writes = store.writes();
  ASSERT_EQ(writes.size(), 2u) << "one save held the store, the waiting ones went in one more";
  EXPECT_EQ(writes[0].kind, "save");
  EXPECT_EQ(writes[0].records, records_of({0}));
  EXPECT_EQ(writes[1].kind, "save");
  std::vector<std::string> rest;
  for (std::size_t n = 2; n <= kSaveQueueLimit + 1; ++n) rest.push_back(std::to_string(new_passkey(n).id));
  EXPECT_EQ(writes[1].records, rest) << "the oldest waiting save was pushed out";
  // One line for each of the 66 publications, including the one pushed out, which is not reported
  // as refused.
  EXPECT_EQ(log.count("the system list takes incremental updates: true"), kSaveQueueLimit + 2);
  EXPECT_EQ(log.count("the system list refused a new passkey"), 0u);
}

// A refresh fetched while a save holds the store waits for it, and a newer one takes its place;
// the saves waiting then go with its replace, which carries their passkeys. What a refused
// replace or save leaves, by row.
TEST(IdentitySync, AWaitingRefreshTakesTheWaitingSavesAndARefusedReplaceQueuesThemFirst) {
  struct Row {
    const char* name;
    bool replace_accepted, last_save_accepted;
    std::vector<std::string> last_save;  // the write after the replace
    std::size_t refused_lines;
  };
  const std::vector<Row> rows = {
      {"accepted: only the passkey published during the replace is saved after it", true, true, records_of({3}), 0},
      {"refused: the taken saves go first, ahead of the later one", false, true, records_of({1, 2, 3}), 0},
      {"refused, then the save refused too: each publication says so and none is retried", false, false,
       records_of({1, 2, 3}), 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HeldWritesStore store;
    LogLines log;
    // The older refresh's answer has one login; the newer one is full.
    HeldAnswers app({identities_answer(1), identities_answer(kMaxIdentities, 100)});
    // Declared outside the block because it is checked after the coordinator has ended.
    Provided<std::size_t> newer_result = 0u;
    {
      IdentityCoordinator coordinator(store, log.sink());
      auto older = std::async(std::launch::async, [&] { return coordinator.refresh(app.send()); });
      app.wait_asked(1);
      auto newer = std::async(std::launch::async, [&] { return coordinator.refresh(app.send()); });
      app.wait_asked(2);
      // Both refreshes have asked by now, so neither answer has this passkey or the next two; the
      // replace must add them.
      coordinator.publish(new_passkey(0), app.send(), 0ms);
      store.wait_writes(1);
      coordinator.publish(new_passkey(1), app.send(), 0ms);
      coordinator.publish(new_passkey(2), app.send(), 0ms);
      app.release(1);  // answered in reverse order
      app.release(0);
      // The older one ends once the newer has reached the queue, without a write.
      EXPECT_EQ(store.get(older).value_or(0), 1u);
      store.answer(0, true);
      store.wait_writes(2);
      // Published while the replace is held, so it is not in that list and needs a write of its
      // own afterwards.
      coordinator.publish(new_passkey(3), app.send(), 0ms);
      store.answer(1, row.replace_accepted);
      newer_result = store.get(newer);
      // The last write must have begun before the block ends, so that its answer goes to the write
      // the row describes.
      store.wait_writes(3);
      store.answer(2, row.last_save_accepted);
    }
    const auto writes = store.writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].kind, "save");
    EXPECT_EQ(writes[0].records, records_of({0}));
    ASSERT_EQ(writes[1].kind, "replace");
    // The full answer makes room for the three passkeys that the app's answer lacked.
    ASSERT_EQ(writes[1].records.size(), kMaxIdentities);
    // Ids from 100 show that the newer answer was written; the older one starts at 1.
    EXPECT_EQ(writes[1].records.front(), "100");
    EXPECT_EQ(std::vector(writes[1].records.end() - 3, writes[1].records.end()), records_of({0, 1, 2}));
    EXPECT_EQ(writes[2].kind, "save");
    EXPECT_EQ(writes[2].records, row.last_save);
    if (row.replace_accepted) {
      ASSERT_TRUE(newer_result);
      EXPECT_EQ(*newer_result, kMaxIdentities);
    } else {
      ASSERT_FALSE(newer_result);
      EXPECT_EQ(newer_result.error().message, "The system list refused the change.");
    }
    // A refused replace alone adds no such line, since its saves are tried again. Only when that
    // save fails too do passkeys 1, 2 and 3 report it, one line each.
    EXPECT_EQ(log.count("the system list refused a new passkey"), row.refused_lines);
    EXPECT_EQ(store.most_at_once(), 1) << "one write at a time";
  }
}

}  // namespace
}  // namespace tovrel::helpers::autofill
