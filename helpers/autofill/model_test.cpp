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
    identities.insert(identities.end(), list.begin(), list.end());
    return {};
  }
  bool enabled = true, incremental = true;
  std::mutex mutex;
  std::vector<CredentialIdentity> identities;
  int replaces = 0;
};

// The app as this test scripts it: an answer per op, recorded calls.
class ScriptedApp {
 public:
  std::map<std::string, std::deque<std::string>> answers;
  std::vector<Json> calls;
  std::mutex mutex;

  SendFunction send() {
    return [this](const std::string& body, Cancel& cancel) -> Provided<std::string> {
      const Json call = Json::parse(body);
      std::unique_lock lock(mutex);
      calls.push_back(call);
      auto& queue = answers[call["op"]];
      if (queue.empty()) return std::string(R"({"ok":false,"error":{"code":"not_running","message":""}})");
      std::string answer = queue.front();
      if (queue.size() > 1) queue.pop_front();
      lock.unlock();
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

class Model : public ::testing::Test {
 protected:
  Model() {
    app.answers["credential_identities"] = {R"({"ok":true,"result":{"identities":[],"passkeys":[],"totp":[]}})"};
  }
  std::unique_ptr<ProviderModel> make(ModelTiming timing = {}) {
    auto model = std::make_unique<ProviderModel>(
        [this](ProviderOutcome o) { outcome.set_value(std::move(o)); }, app.send(), coordinator, [this] { ++opened; },
        nullptr, timing);
    model->set_observer([this](const ModelView& v) {
      std::lock_guard lock(mutex);
      screens.push_back(v.screen);
      changed.notify_all();
    });
    return model;
  }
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
  IdentityCoordinator coordinator{store};
  std::promise<ProviderOutcome> outcome;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Screen> screens;
  std::atomic<int> opened{0};
};

const std::string kLogins =
    R"({"ok":true,"result":{"matches":[{"id":1,"title":"Mail","username":"ann","has_totp":true},{"id":2,"title":"","username":"bob","has_totp":false}],"others":[{"id":3,"title":"Bank","username":"ann","has_totp":false}]}})";

TEST_F(Model, AOneTimeCodeListKeepsOnlyLoginsWithCodesAndFillsTheChosenOne) {
  app.answers["autofill_list"] = {kLogins};
  app.answers["autofill_code"] = {R"({"ok":true,"result":{"code":"042917"}})"};
  auto model = make();
  model->start_list({"mail.example"}, ChoiceKind::one_time_code);
  auto choose = wait_for_screen<screen::Choose>();
  ASSERT_TRUE(choose);
  ASSERT_EQ(choose->choices.matches.size(), 1u);
  EXPECT_TRUE(choose->choices.others.empty());
  const SheetView sheet = render(model->view());
  EXPECT_EQ(sheet.lines[0], "Fill a one-time code");
  EXPECT_EQ(sheet.sections[0].rows[0].icon, "clock");
  ASSERT_TRUE(perform(*model, model->view(), "choose:match:0"));
  auto confirm = wait_for_screen<screen::Confirm>();
  auto got = result();
  EXPECT_EQ(std::get<outcome::OneTimeCode>(got).code.view(), "042917");
  EXPECT_EQ(confirm->text, "Fill the one-time code of Mail.");
  EXPECT_EQ(opened, 1);
}

TEST_F(Model, WhileTheAppIsAwayTheModelWaitsRetriesAndThenShowsTheTimeOut) {
  auto model = make({200ms, 20ms});
  model->start_list({}, ChoiceKind::password);
  EXPECT_TRUE(wait_for_screen<screen::Waiting>());
  auto problem = wait_for_screen<screen::Problem>();
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->text, "Tovrel did not answer in time. Open Tovrel, unlock the vault, and try again.");
  EXPECT_GT(app.count("autofill_list"), 2u);
  EXPECT_EQ(opened, 1);
  model->close_problem();
  EXPECT_EQ(std::get<outcome::Failed>(result()).code, kErrorFailed);
}

TEST_F(Model, DirectFillsNeedAReadableRecordAndTheSameUser) {
  {
    auto model = make();
    model->start_direct(std::string("99999999999999999999999"), "ann", {"a.b"}, ChoiceKind::password);
    EXPECT_EQ(std::get<outcome::Failed>(result()).code, kErrorIdentityNotFound);
    EXPECT_EQ(app.count("autofill_list"), 0u);
  }
  outcome = {};
  app.answers["autofill_list"] = {kLogins};
  auto model = make();
  model->start_direct(std::string("+1"), "someone", {"a.b"}, ChoiceKind::password);
  EXPECT_EQ(std::get<outcome::Failed>(result()).code, kErrorIdentityNotFound);
  EXPECT_EQ(app.count("autofill_credential"), 0u);
}

TEST_F(Model, ARegistrationWithoutES256EndsAtOnceAndConfigurationReportsTheCount) {
  {
    auto model = make();
    model->start_registration({"a.b", "ann", {1}, ByteString(32), {-8}, {}, false});
    EXPECT_EQ(std::get<outcome::Failed>(result()).code, kErrorFailed);
    EXPECT_EQ(app.count("autofill_list"), 0u);
  }
  outcome = {};
  app.answers["credential_identities"] = {
      R"({"ok":true,"result":{"identities":[{"id":1,"username":"ann","host":"a.b"},{"id":2,"username":"x","host":"a.b:0"}],"passkeys":[],"totp":[]}})"};
  auto model = make();
  model->start_configuration();
  auto configured = wait_for_screen<screen::Configured>();
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->text, "Tovrel AutoFill is on. Tovrel suggests 1 sign-ins.");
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
  ASSERT_TRUE(wait_for_screen<screen::Confirm>());
  model->choose(choose->choices.matches[1], ChoiceKind::password);
  EXPECT_TRUE(std::holds_alternative<outcome::Cancelled>(result()));
}

TEST(ProviderViews, HeadingsSectionsAndTheShowAllButtonFollowTheChoices) {
  ModelView view{screen::Choose{{ChoiceKind::password, "", {}, {}, {}}}, false, {}, std::nullopt};
  EXPECT_EQ(render(view).lines[0], "Tovrel has no passkey or login for .");
  std::get<screen::Choose>(view.screen).choices.matches = {{1, "Mail", "Mail", ""}};
  std::get<screen::Choose>(view.screen).choices.others = {{2, "a", "b", ""}, {3, "c", "", ""}, {4, "d", "e", ""}};
  SheetView sheet = render(view);
  EXPECT_EQ(sheet.lines[0], "Fill a password");
  EXPECT_EQ(sheet.sections[0].header, "For this website");
  EXPECT_EQ(sheet.sections[0].rows[0].detail, "");  // a user name equal to the title shows once
  EXPECT_EQ(sheet.sections[1].controls[0].label, "Show all logins (3)");
  view.show_all_logins = true;
  EXPECT_EQ(render(view).sections[1].rows.size(), 3u);
  view.screen = screen::Register{{"a.b", "", {{9, 1, "Mail", "ann"}}}};
  sheet = render(view);
  EXPECT_EQ(sheet.lines[0], "Save a passkey for this account on a.b?");
  EXPECT_EQ(sheet.picker, (std::vector<std::string>{"A new login", "Mail (ann)"}));
  EXPECT_TRUE(sheet.name_field);
  view.attach_target = 9;
  EXPECT_FALSE(render(view).name_field);
  view.screen = screen::Connecting{};
  EXPECT_EQ(render(view).lines[0], "Connecting to Tovrel\u2026");
  EXPECT_EQ(render(view).buttons[0].role, "cancel");
}

TEST(IdentitySync, ServiceIdentifiersAndAPasskeyPublishedDuringARefreshAreKept) {
  EXPECT_EQ(service_identifier("a.b")->type, 0);
  EXPECT_EQ(service_identifier("a.b:8443")->identifier, "https://a.b:8443");
  for (const char* bad : {"a.b:0", "a.b:", "a.b:99999", ".a.b", "a:b:c"}) EXPECT_FALSE(service_identifier(bad)) << bad;

  MemoryStore store;
  IdentityCoordinator coordinator(store);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> asked{0};
  IdentitySend slow = [&](const std::string&) -> Provided<std::string> {
    if (asked++ == 0) released.wait();  // the first refresh's answer is slow
    return std::string(R"({"ok":true,"result":{"identities":[{"id":1,"username":"ann","host":"a.b"}],"passkeys":[],"totp":[]}})");
  };
  auto first = std::async(std::launch::async, [&] { return coordinator.refresh(slow); });
  while (asked == 0) std::this_thread::sleep_for(1ms);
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
  std::string id = "AQIDBA";
  id += kDigits[(n / kDigits.size()) % kDigits.size()];
  id += kDigits[n % kDigits.size()];
  return {1000 + n, "New", "a.b", "ann", "Ann", id, "dQ=="};
}

std::size_t passkeys_in(const std::vector<CredentialIdentity>& list) {
  return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [](const CredentialIdentity& i) {
    return i.kind == CredentialIdentity::Kind::passkey;
  }));
}

// An app whose answers wait, each for its own release, in the order they were asked.
class HeldAnswers {
 public:
  explicit HeldAnswers(std::vector<std::string> answers) : answers_(std::move(answers)), gates_(answers_.size()) {
    for (auto& g : gates_) released_.push_back(g.get_future().share());
  }
  IdentitySend send() {
    return [this](const std::string&) -> Provided<std::string> {
      const std::size_t n = asked_++;
      if (n >= answers_.size()) return answers_.back();
      released_[n].wait();
      return answers_[n];
    };
  }
  void release(std::size_t n) { gates_[n].set_value(); }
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
  app.release(0);
  const auto count = coordinator.refresh(app.send());
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0u);
  EXPECT_EQ(app.asked(), 1u) << "the app is asked all the same";
  EXPECT_EQ(store.replaces, 0);
}

TEST(IdentitySync, OfTwoRefreshesAnsweredInReverseOrderOnlyTheNewerIsWritten) {
  MemoryStore store;
  IdentityCoordinator coordinator(store);
  HeldAnswers app({identities_answer(1), identities_answer(3, 10)});
  auto older = std::async(std::launch::async, [&] { return coordinator.refresh(app.send()); });
  app.wait_asked(1);
  auto newer = std::async(std::launch::async, [&] { return coordinator.refresh(app.send()); });
  app.wait_asked(2);
  app.release(1);
  ASSERT_TRUE(newer.get());
  app.release(0);
  const auto old_count = older.get();
  ASSERT_TRUE(old_count) << "the stale refresh ends with success";
  EXPECT_EQ(*old_count, 1u) << "and its own count";
  std::lock_guard lock(store.mutex);
  EXPECT_EQ(store.replaces, 1);
  ASSERT_EQ(store.identities.size(), 3u);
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
    Expected<void, ProviderFailure> save(const std::vector<CredentialIdentity>& list) override {
      (void)released.wait_for(60s);
      saved += list.size();
      return {};
    }
    std::promise<void> gate;
    std::shared_future<void> released = gate.get_future().share();
    std::atomic<std::size_t> saved{0};
  } store;
  {
    IdentityCoordinator coordinator(store);
    HeldAnswers app({identities_answer(0)});
    coordinator.publish(new_passkey(7), app.send(), 100ms);
    EXPECT_EQ(store.saved.load(), 0u) << "the registration went on while the save was held";
    store.gate.set_value();
  }  // the coordinator ends its work first
  EXPECT_EQ(store.saved.load(), 1u);
}

}  // namespace
}  // namespace tovrel::helpers::autofill
