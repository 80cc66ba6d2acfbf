// Browser fill against a real vault: the extension's polls (targets, hand-out, receipts,
// trust), choosing a target, the site check and the delivery of a job.
#include "broker/run/browser_fill.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "broker/decision_log/route_diagnostics.hpp"
#include "broker/run/question.hpp"
#include "broker/testing/server_fixture.hpp"
#include "vault/items_store/history.hpp"
#include "vault/items_store/totp.hpp"
#include "vault/testing/agents_fixture.hpp"

namespace tovrel::broker::browser_fill {
namespace {

using namespace std::chrono_literals;
using vault::testing::count;
namespace bwire = browser::wire;

// Pads the decimal number with leading zeros to 32 characters, so instance(17) is thirty zeros and
// then 17. Distinct numbers give distinct keys of the target table.
std::string instance(int n) {
  std::string id = std::to_string(n);
  return std::string(32 - id.size(), '0') + id;
}

// Only the generation varies between calls, so document("g2") differs from the default in that
// single field and stands for the same tab after its page changed.
BrowserDocument document(std::string generation = "g1") { return {1, 7, 0, "doc-1", std::move(generation)}; }

bwire::command::AgentPoll poll_of(int n, std::string url = "https://example.com/login", bool focused = true) {
  bwire::command::AgentPoll p;
  p.instance = instance(n);
  p.url = std::move(url);
  p.document = document();
  p.focused = focused;
  return p;
}

// Each call builds an equal value, so a trust check can recognise this instance by comparing with
// a second call.
InstanceIdentity unsafe_identity() {
  return {"com.google.Chrome", "EQHXZ8M8AV", "/home/o/.config/google-chrome", "9222", {"remote-debugging-port"}};
}

// The vault is built once per test suite and shared by its tests, so rows and items pile up from
// test to test; the queries below therefore filter by item id or look for rows only one test
// writes. The target table and the trust check are reset around each test.
class BrowserFill : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vault_ = std::make_unique<testing::BrokerVault>(); }
  static void TearDownTestSuite() { vault_.reset(); }
  // The target table and the trust check belong to the process, not to the fixture, so without
  // this reset the tabs of one test would count as fresh targets in the next.
  void SetUp() override {
    std::lock_guard lock(targets().mutex);
    targets().by_key.clear();
    set_trust_check({});
  }
  // SetUp is virtual, so for a derived fixture this runs the derived override, vault access
  // included. The reset also drops a trust check whose lambda refers to local variables of the
  // test that just ended.
  void TearDown() override { SetUp(); }

  // Returns the id of a new login item. The website is what the site check compares with the page,
  // so a test passes another one to provoke a mismatch.
  static std::int64_t login(std::string website = "https://example.com") {
    std::lock_guard lock(vault_->slot()->mutex);
    auto conn = vault_->slot()->vault->connection();
    return vault::testing::insert_item(**conn, "login",
                                       {{"username", "alice", false}, {"password", "pw-1", true}, {"website", website, false}},
                                       "Example");
  }
  // A job for instance 1 made `age` ago, as a delivery would store it.
  static void store_job(std::int64_t item, Clock::time_point now, Clock::duration age, std::string receipt) {
    std::lock_guard lock(targets().mutex);
    Job job;
    job.document = document();
    job.receipt = std::move(receipt);
    job.origin = "https://example.com";
    job.payload = bwire::shape::AgentFill{job.receipt, job.origin, job.document, agent::wire::AgentSecret("alice"),
                                          agent::wire::AgentSecret("pw-1"), agent::wire::AgentSecret("")};
    // Back-dating the job replaces sleeping: with an age of 10s the job looks ten seconds old to a
    // poll made at `now`.
    job.created = now - age;
    job.vault_slot = vault_->slot();
    {
      std::lock_guard vault_lock(vault_->slot()->mutex);
      // The job carries the epoch of the currently open vault session, the one its values count as
      // read in.
      job.vault_id = vault_->slot()->vault->epoch();
    }
    job.item = item;
    // The lookup throws when instance 1 has no entry, so a test must poll once before it stores a
    // job. A job already there is replaced.
    targets().by_key.at(instance(1)).job = std::move(job);
  }

  static inline std::unique_ptr<testing::BrokerVault> vault_;
};

TEST_F(BrowserFill, TheTableHoldsSixteenTabsAndForgetsIdleOnes) {
  const auto t0 = Clock::now();
  // All sixteen polls carry the same time, so the table is exactly full and no entry is idle yet
  // when the seventeenth arrives.
  for (int n = 1; n <= 16; ++n) EXPECT_TRUE(poll(poll_of(n), std::nullopt, t0).ok);
  const auto seventeenth = poll(poll_of(17), std::nullopt, t0);
  EXPECT_FALSE(seventeenth.ok);
  EXPECT_EQ(seventeenth.code, "busy");
  EXPECT_EQ(seventeenth.message, "Open the login page in the browser first");
  // A known tab keeps polling; after 150 s the others go and the new one gets in.
  EXPECT_TRUE(poll(poll_of(1), std::nullopt, t0 + 150s).ok);
  // Tabs 2 to 16 were last seen exactly 150 s ago, which already counts as idle, while tab 1 has
  // just renewed its time. That leaves tab 1 and the newcomer, hence the size of two below.
  const auto later = poll(poll_of(17), std::nullopt, t0 + 150s);
  EXPECT_TRUE(later.ok);
  EXPECT_EQ(later.message, "Waiting for an agent fill");
  std::lock_guard lock(targets().mutex);
  EXPECT_EQ(targets().by_key.size(), 2u);
}

TEST_F(BrowserFill, AnUnsafeBrowserNeedsTheOwnersTrust) {
  const auto now = Clock::now();
  // No poll came before this, so the report itself has to create the table entry that is looked up
  // next.
  EXPECT_EQ(blocked({instance(1), "https://example.com/login"}, now).message, "Browser cannot receive agent fills");
  {
    std::lock_guard lock(targets().mutex);
    EXPECT_TRUE(targets().by_key.at(instance(1)).unsafe_browser);
  }
  // The next poll without an identity rewrites the binding.
  EXPECT_EQ(poll(poll_of(1), std::nullopt, now).message, "Waiting for an agent fill");
  // No check is installed at this point, and an instance that polls with an identity is then
  // refused.
  const auto untrusted = poll(poll_of(1), unsafe_identity(), now);
  EXPECT_EQ(untrusted.code, "unsafe_browser");
  EXPECT_EQ(untrusted.message, std::string(kUntrusted));
  // Installing a check forgets the kept answers. Otherwise the refusal just given to this identity
  // would still answer the next poll.
  set_trust_check([](const InstanceIdentity& identity) { return identity == unsafe_identity(); });
  EXPECT_TRUE(poll(poll_of(1), unsafe_identity(), now).ok);
}

TEST_F(BrowserFill, OneFreshTabPerOriginIsChosen) {
  const auto now = Clock::now();
  (void)poll(poll_of(1), std::nullopt, now);
  auto& table = targets();
  {
    std::lock_guard lock(table.mutex);
    // Ages are compared in whole seconds: 3900 ms counts as 3 and is still fresh, while 4 s is
    // over the limit of 3.
    EXPECT_EQ(select_target(table.by_key, "https://example.com", now + 3900ms), instance(1));
    EXPECT_FALSE(select_target(table.by_key, "https://example.com", now + 4s));
    // The port is part of the origin, so a tab on the default port does not serve a request for
    // port 8443.
    EXPECT_FALSE(select_target(table.by_key, "https://example.com:8443", now));
  }
  (void)poll(poll_of(2, "https://example.com/other"), std::nullopt, now);
  std::lock_guard lock(table.mutex);
  // Both tabs are fresh and share the origin although their paths differ. The choice is then
  // ambiguous, and the result is a refusal rather than a pick of one of them.
  const auto two = select_target(table.by_key, "https://example.com", now);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), "Open the login page in the browser first");
}

TEST_F(BrowserFill, FillDataGoesOutOnceToTheMatchingFocusedTabWithinTenSeconds) {
  const auto item = login();
  const auto now = Clock::now();
  (void)poll(poll_of(1), std::nullopt, now);

  store_job(item, now, 0s, std::string(32, 'a'));
  // A poll that does not qualify must leave the payload in place. This one is unfocused and the
  // next has another generation, yet the matching poll after them still receives the values.
  EXPECT_EQ(poll(poll_of(1, "https://example.com/login", false), std::nullopt, now).message,
            "Waiting for an agent fill");
  auto other_generation = poll_of(1);
  other_generation.document = document("g2");
  EXPECT_EQ(poll(other_generation, std::nullopt, now).message, "Waiting for an agent fill");
  const auto filled = poll(poll_of(1), std::nullopt, now);
  EXPECT_EQ(filled.message, "Fill this tab");
  const auto* data = std::get_if<bwire::shape::AgentFill>(&filled.data);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->username.view(), "alice");
  EXPECT_EQ(data->password.view(), "pw-1");
  // The same poll again gets nothing, because the payload left the job when it was handed out.
  EXPECT_EQ(poll(poll_of(1), std::nullopt, now).message, "Waiting for an agent fill");

  // This fresh job replaces the spent one, so its age alone keeps it back: 10 whole seconds
  // against a limit of 9.
  store_job(item, now, 10s, std::string(32, 'b'));
  EXPECT_EQ(poll(poll_of(1), std::nullopt, now).message, "Waiting for an agent fill");
}

TEST_F(BrowserFill, AReceiptRecordsTheFillOrTheExposedField) {
  const auto item = login();
  const auto now = Clock::now();
  (void)poll(poll_of(1), std::nullopt, now);
  store_job(item, now, 0s, std::string(32, 'c'));
  auto report = poll_of(1);
  // The report is tied to the job by this receipt, the same 32 characters the job was stored with.
  report.receipt = std::string(32, 'c');
  report.filled = {"username", "password"};
  EXPECT_TRUE(poll(report, std::nullopt, now).ok);
  // The second report repeats the receipt and the filled fields, and only the exposed flag
  // differs. It has to be logged as a denial and must not count as another fill.
  report.exposed = true;
  EXPECT_TRUE(poll(report, std::nullopt, now).ok);

  std::lock_guard lock(vault_->slot()->mutex);
  auto& vault = *vault_->slot()->vault;
  auto events = vault.item_events(item, 10);
  ASSERT_TRUE(events);
  std::size_t fills = 0;
  for (const auto& e : *events) fills += e.detail == "browser https://example.com" ? 1 : 0;
  EXPECT_EQ(fills, 1u);  // the exposed report records no fill
  auto conn = vault.connection();
  // Filtering by item id keeps rows from other tests in the shared vault out of the count.
  EXPECT_EQ(vault::testing::count(**conn, "activity WHERE item_id = " + std::to_string(item) +
                                              " AND reason = 'The filled password field became visible. Tovrel "
                                              "cleared it.' AND decision = 'deny'"),
            1);
  EXPECT_EQ(vault::testing::count(**conn, "activity WHERE item_id = " + std::to_string(item) +
                                              " AND agent_name = 'Browser extension' AND decision = 'allow'"),
            1);
  // The vault lock is already held here, which keeps the order of vault first and table second.
  // The exposed report has not erased the fields that the first report stored in the job.
  std::lock_guard table_lock(targets().mutex);
  EXPECT_EQ(targets().by_key.at(instance(1)).job->filled, (std::vector<std::string>{"username", "password"}));
}

TEST_F(BrowserFill, SiteBindingNeedsAWebsiteMatchingBothPages) {
  const auto page = browser::site::Page::parse("https://login.example.com/a");
  const auto other = browser::site::Page::parse("https://other.test/");
  ASSERT_TRUE(page && other);
  // The saved website is the parent domain, and it also matches the page on its login subdomain
  // used below.
  const auto website = browser::site::Website::parse("https://example.com");
  ASSERT_TRUE(website);
  EXPECT_EQ(site_binding({}, *page, *page), "Save the website on the credential first");
  // The agent's page matches the website but the tab's page does not; one matching side is not
  // enough.
  EXPECT_EQ(site_binding({*website}, *page, *other), "The page does not match the credential's saved website");
  EXPECT_EQ(site_binding({*website}, *page, *page), std::nullopt);
}

TEST_F(BrowserFill, DeliveryWaitsForAFreshPollAndStoresOneJob) {
  const auto item = login();
  (void)poll(poll_of(1), std::nullopt, Clock::now());
  // The fill is put together by hand, so this test exercises waiting, site check and delivery
  // without authentication or an owner's approval.
  Fill fill;
  fill.target_key = instance(1);
  fill.document = document();
  fill.fields = {"username", "password"};
  fill.page = *browser::site::Page::parse("https://example.com/login");
  fill.item = item;

  std::atomic<bool> done = false;
  std::vector<std::string> handed;  // what the polling extension received
  // With 0 rounds the loop runs until `done` is set; otherwise it also ends after that many polls.
  // The loops never overlap, since each thread is joined before the next one starts, so `handed`
  // needs no lock.
  auto extension = [&](int rounds) {
    for (int i = 0; !done && (rounds == 0 || i < rounds); ++i) {
      auto answer = poll(poll_of(1), std::nullopt, Clock::now());
      if (const auto* data = std::get_if<bwire::shape::AgentFill>(&answer.data)) {
        handed.emplace_back(data->password.view());
      }
      std::this_thread::sleep_for(20ms);
    }
  };
  // The polling must go on during the wait, because only a poll made after await_fresh_poll was
  // called counts. The poll at the start of the test is too early, and without this thread the
  // wait would run out in a refusal.
  std::thread first(extension, 0);
  agent::wire::WireResponse answer;
  EXPECT_EQ(fill.await_fresh_poll(), std::nullopt);
  {
    // The vault lock is taken only after the wait has ended, and it is held across both the site
    // check and the delivery, so the item cannot change between them.
    std::lock_guard lock(vault_->slot()->mutex);
    EXPECT_EQ(fill.validate_site(*vault_->slot()->vault), std::nullopt);
    answer = fill.deliver(*vault_->slot()->vault, vault_->slot());
  }
  // The thread may stop before or after it picked up the values, since deliver returns as soon as
  // the job is stored. The later polls collect them if they were still waiting.
  done = true;
  first.join();
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.result->at("status"), "waiting");
  // A second delivery while the first job is not taken finds the tab busy.
  done = false;
  // Ten rounds with 20 ms pauses keep the tab fresh for the second wait and end by themselves, so
  // the join below returns although `done` stays false.
  std::thread again(extension, 10);
  EXPECT_EQ(fill.await_fresh_poll(), std::nullopt);
  {
    std::lock_guard lock(vault_->slot()->mutex);
    auto second = fill.deliver(*vault_->slot()->vault, vault_->slot());
    EXPECT_EQ(second.result->at("reason"), "Open the login page in the browser first");
  }
  again.join();
  extension(3);
  // Exactly one password over all three polling phases: the first job was handed out once, and the
  // refused second delivery added none.
  EXPECT_EQ(handed, std::vector<std::string>{"pw-1"});
}

TEST_F(BrowserFill, AgentRequestsAreCheckedBeforeAnyTabIsSought) {
  decide::BrokerContext context;
  context.vault = vault_->slot();
  agent::wire::FillInBrowser action;
  action.item_id = 1;
  action.url = "https://example.com/login";
  action.purpose = "log in";
  action.user_request = "log me in";
  // One case for each rule: no field, a repeated field, more than the three known fields, and an
  // unknown field name.
  for (const auto& fields : std::vector<std::vector<std::string>>{
           {}, {"username", "username"}, {"username", "password", "code", "username"}, {"pin"}}) {
    action.fields = fields;
    auto answer = run(context, SecretText(vault_->token()), action, std::nullopt);
    // A refusal is a successful answer with a reason in its result, so `ok` is true here; compare
    // the locked vault at the end, which gives an error.
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.result->at("reason"), "Invalid browser fill arguments");
  }
  action.fields = {"password"};
  action.url = "http://example.com/";
  EXPECT_EQ(run(context, SecretText(vault_->token()), action, std::nullopt).result->at("reason"),
            "Tovrel fills logins on https pages only. http works only for localhost.");
  action.url = "https://example.com/";
  // With valid arguments and no tab in the table, the request keeps looking for about 3 s before
  // it gives up. The bound of 2900 ms leaves a little slack.
  const auto start = Clock::now();
  EXPECT_EQ(run(context, SecretText(vault_->token()), action, std::nullopt).result->at("reason"),
            "Open the login page in the browser first");
  EXPECT_GE(Clock::now() - start, 2900ms);
  // The refused request has to give its count back, or demand would stay raised after the fill has
  // ended.
  EXPECT_EQ(demand().load(), 0u);

  vault_->lock();
  const auto locked = run(context, SecretText(vault_->token()), action, std::nullopt);
  // The vault is opened again before the results are checked, because the other tests of the suite
  // share it.
  vault_->unlock();
  EXPECT_FALSE(locked.ok);
  EXPECT_EQ(locked.error->code, "vault_locked");
}


// A fill through the whole agent request: the run road judges it, a scripted owner answers,
// and a polling extension receives the values and reports what it filled.
class FillRoad : public BrowserFill {
 protected:
  void SetUp() override {
    BrowserFill::SetUp();
    context_.vault = vault_->slot();
    // Each test gets its own queue, so a question left over from one test cannot be answered or
    // counted in another.
    context_.approvals = std::make_shared<approvals::ApprovalQueue>();
    context_.question_timeout = 5s;
    std::lock_guard lock(vault_->slot()->mutex);
    // The items are inserted directly into the vault, so the agent needs this setting to be
    // allowed to see them.
    ASSERT_TRUE(vault_->slot()->vault->set_agent_sees_all(static_cast<std::int64_t>(vault_->agent_id()), true));
  }
  // Both threads use members of the fixture and the process-wide table, so they are stopped and
  // joined before the base class resets anything. The joinable checks cover tests that started no
  // thread or joined the owner themselves.
  void TearDown() override {
    stop_ = true;
    if (owner_.joinable()) owner_.join();
    if (extension_.joinable()) extension_.join();
    BrowserFill::TearDown();
  }

  agent::wire::FillInBrowser action(std::int64_t item) const {
    agent::wire::FillInBrowser a;
    a.item_id = static_cast<std::uint64_t>(item);
    // The address has the origin that poll_of uses by default, so the polling tab is found as the
    // target.
    a.url = "https://example.com/login";
    a.fields = {"username", "password"};
    a.purpose = "log in to the dashboard";
    a.user_request = "log me in to example.com";
    a.cwd = work_.path().string();
    return a;
  }

  // The extension: polls like a focused tab and reports every fill it receives as done.
  void extension_polls(std::optional<InstanceIdentity> identity = std::nullopt) {
    // The identity is copied into the thread, which outlives this call. If a fill held the vault
    // lock while waiting for a poll, this loop would stall at its own vault lock and no poll would
    // arrive.
    extension_ = std::thread([this, identity] {
      std::optional<std::string> receipt;
      while (!stop_) {
        auto p = poll_of(1);
        if (receipt) {
          p.receipt = receipt;
          p.filled = {"username", "password"};
        }
        // The window answers the polls and takes the vault lock as it draws each frame.
        { std::lock_guard drawing(vault_->slot()->mutex); }
        auto answer = poll(p, identity, Clock::now());
        if (auto* data = std::get_if<bwire::shape::AgentFill>(&answer.data)) {
          std::lock_guard lock(mutex_);
          handed_.emplace_back(data->password.view());
          codes_.emplace_back(data->code.view());
          // From the next round on, each poll carries this receipt, which is how the waiting
          // request learns that the fields were filled.
          receipt = data->receipt;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }

  // The owner: answers the first question with `answer` and keeps what was asked.
  void owner_answers(std::function<void(approvals::ApprovalQueue&, const approvals::PendingRun&)> answer) {
    owner_ = std::thread([this, answer = std::move(answer)] {
      while (!stop_) {
        auto pending = context_.approvals->pending();
        if (!pending.empty()) {
          {
            // The question is saved before it is answered, so it is complete once the owner thread
            // has been joined. The answer itself is given without holding this lock.
            std::lock_guard lock(mutex_);
            asked_ = pending.front();
          }
          answer(*context_.approvals, pending.front());
          return;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }

  // The proof is built from the very run that is pending, and its digest is computed over that
  // same run, so it approves this request only.
  static void approve(approvals::ApprovalQueue& queue, const approvals::PendingRun& run) {
    approvals::ApprovalProof proof;
    proof.action = approvals::actions::ApproveRun{run};
    proof.issued_at = BootClock::now();
    proof.request_digest = run::request_digest(run);
    proof.channel = 0;
    ASSERT_TRUE(queue.approve(std::move(proof)).has_value());
  }

  // Takes the vault lock itself, so callers must not hold it.
  std::int64_t rows(const std::string& where) {
    std::lock_guard lock(vault_->slot()->mutex);
    auto conn = vault_->slot()->vault->connection();
    return count(**conn, where);
  }
  // Returns a copy made under the lock, since the extension thread may still be adding to the
  // list.
  std::vector<std::string> handed() {
    std::lock_guard lock(mutex_);
    return handed_;
  }
  std::vector<std::string> codes() {
    std::lock_guard lock(mutex_);
    return codes_;
  }

  tovrel::testing::TempDir work_;
  decide::BrokerContext context_;
  std::atomic<bool> stop_ = false;
  std::thread owner_;
  std::thread extension_;
  // Guards handed_, codes_ and asked_, which the helper threads write and the test thread reads.
  std::mutex mutex_;
  std::vector<std::string> handed_;
  std::vector<std::string> codes_;
  std::optional<approvals::PendingRun> asked_;
};

TEST_F(FillRoad, AnApprovedFillIsDeliveredToThePollingTab) {
  const auto item = login();
  // Both helpers must be running before `run`, which blocks this thread until the owner has
  // answered and the extension has reported.
  extension_polls();
  owner_answers(approve);
  const auto answer = run(context_, SecretText(vault_->token()), action(item), std::nullopt);
  ASSERT_TRUE(answer.ok) << answer.error->message;
  EXPECT_EQ(answer.result->at("status"), "filled");
  EXPECT_EQ(answer.result->at("fields"), json::Json::array({"username", "password"}));
  // The agent learns which fields were filled, but the password must not appear anywhere in its
  // answer.
  EXPECT_EQ(answer.result->dump().find("pw-1"), std::string::npos);
  EXPECT_EQ(handed(), std::vector<std::string>{"pw-1"});
  // After the join no thread writes asked_ any more, so it can be read without the lock.
  owner_.join();
  ASSERT_TRUE(asked_.has_value());
  EXPECT_EQ(asked_->purpose,
            "test agent wants to fill Example on example.com in the connected browser. log in to the dashboard");
  EXPECT_EQ(asked_->question.headline, static_cast<std::uint8_t>(route_diagnostics::ReasonKind::BrowserFill));
  EXPECT_EQ(rows("activity WHERE decision = 'allow' AND reason LIKE 'Browser fill delivery requested; extension "
                 "acknowledgement determines completion.%'"),
            1);
  EXPECT_EQ(rows("decision_log WHERE request = 'browser_fill' AND decided_by = 'owner' AND decision = 'allow'"), 1);
}

TEST_F(FillRoad, ACodeFieldIsFilledWithTheCurrentCodeOfTheItem) {
  // RFC 6238's SHA-1 secret with eight digits.
  constexpr std::string_view kSetup =
      "otpauth://totp/Example:alice?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8";
  std::int64_t item = 0;
  {
    std::lock_guard lock(vault_->slot()->mutex);
    auto conn = vault_->slot()->vault->connection();
    item = vault::testing::insert_item(**conn, "login",
                                       {{"username", "alice", false},
                                        {"password", "pw-1", true},
                                        {"website", "https://example.com", false},
                                        {"otp", std::string(kSetup), true}},
                                       "Example");
  }
  auto totp = vault::otp::Totp::parse(kSetup);
  ASSERT_TRUE(totp);
  const auto code_now = [&] { return std::string(totp->code_now().digits.view()); };
  // The code is read before and after the fill because it changes with time: the one delivered
  // must equal one of the two, even when a period ends in between.
  const std::string before = code_now();
  extension_polls();
  owner_answers(approve);
  auto a = action(item);
  a.fields = {"username", "password", "code"};
  const auto answer = run(context_, SecretText(vault_->token()), a, std::nullopt);
  const std::string after = code_now();
  ASSERT_TRUE(answer.ok) << answer.error->message;
  ASSERT_EQ(codes().size(), 1u);
  // Eight digits show that the item's own setting was used, as a code has six by default.
  EXPECT_EQ(codes()[0].size(), 8u);
  EXPECT_TRUE(codes()[0] == before || codes()[0] == after) << "a period may end during the fill";
  EXPECT_EQ(answer.result->dump().find(codes()[0]), std::string::npos);
}

// Whether another thread can take `mutex` within a generous bound: never while the
// calling thread holds it.
bool free_elsewhere(std::mutex& mutex) {
  // The attempt runs on another thread because a thread must not call try_lock on a std::mutex it
  // already owns. Retrying for 10 s keeps a short hold by the polling thread from being taken for
  // a held lock.
  return std::async(std::launch::async, [&] {
           const auto end = std::chrono::steady_clock::now() + 10s;
           while (std::chrono::steady_clock::now() < end) {
             if (mutex.try_lock()) {
               mutex.unlock();
               return true;
             }
             std::this_thread::sleep_for(1ms);
           }
           return false;
         }).get();
}

TEST_F(FillRoad, TheOwnerIsToldWhenTheAgentCanReadThePageThroughRemoteDebugging) {
  // Each check stands for a start of the helper program that reads the owner's list.
  std::atomic<int> reads = 0;
  std::atomic<int> under_lock = 0;
  set_trust_check([&](const InstanceIdentity& identity) {
    ++reads;
    // The probe is skipped once a violation was counted, so a failing run does not wait out the
    // long bound at every further check.
    if (under_lock == 0 && !(free_elsewhere(targets().mutex) && free_elsewhere(vault_->slot()->mutex))) ++under_lock;
    return identity == unsafe_identity();
  });
  const auto item = login();
  extension_polls(unsafe_identity());
  owner_answers(approve);
  const auto answer = run(context_, SecretText(vault_->token()), action(item), std::nullopt);
  ASSERT_TRUE(answer.ok) << answer.error->message;
  EXPECT_EQ(answer.result->at("status"), "filled");
  EXPECT_EQ(handed(), std::vector<std::string>{"pw-1"});
  // The instance's first poll asked once and the fill once; every other poll and check of
  // the fill, its wait for a fresh poll included, used those answers.
  EXPECT_EQ(reads.load(), 2);
  EXPECT_EQ(under_lock.load(), 0) << "the trust was read under the table's lock or the vault's";
  owner_.join();
  ASSERT_TRUE(asked_.has_value());
  EXPECT_EQ(asked_->purpose,
            "test agent wants to fill Example on example.com in the connected browser. log in to the dashboard test "
            "agent can read this page through remote debugging.");
}

TEST_F(FillRoad, TheOwnersChangesToTheListReachTheInstancesPolls) {
  set_trust_check([](const InstanceIdentity&) { return false; });
  const auto now = Clock::now();
  EXPECT_EQ(poll(poll_of(1), unsafe_identity(), now).code, "unsafe_browser");
  // The installed check still answers false, so the poll that now succeeds must have used the
  // answer kept from the new list.
  trust_changed({unsafe_identity()});
  EXPECT_TRUE(poll(poll_of(1), unsafe_identity(), now).ok);
  trust_changed({});
  EXPECT_EQ(poll(poll_of(1), unsafe_identity(), now).code, "unsafe_browser");
}

// A fill reads the owner's list (a helper program, slow) while the owner removes the trust
// on the window's thread: the removal stays, whichever of the two finishes last.
TEST_F(FillRoad, ARemovalMadeWhileAFillReadsTheOldTrustWins) {
  std::atomic<bool> listed = true;
  std::promise<void> read_started, removed;
  auto removed_done = removed.get_future().share();
  std::atomic<int> reads = 0;
  set_trust_check([&](const InstanceIdentity& identity) {
    // The answer is fixed before the wait below, so the first read returns true although the trust
    // is gone by then.
    const bool answer = listed.load() && identity == unsafe_identity();
    // Only the first read is held back. A later one passes straight through and sees the emptied
    // list.
    if (reads.fetch_add(1) == 0) {
      read_started.set_value();
      removed_done.wait();  // the list this read saw is already gone
    }
    return answer;
  });
  std::future<bool> fill = std::async(std::launch::async, [] { return trusted_for_agent_fill(unsafe_identity()); });
  // The removal may start only after the read has taken its old answer; otherwise the read would
  // see the new list and there would be no race to test.
  read_started.get_future().wait();
  std::thread owner([&] {
    listed = false;
    trust_changed({});
    removed.set_value();
  });
  // The removal must finish while the check is still waiting, since the check is released only
  // after trust_changed has returned.
  owner.join();
  EXPECT_FALSE(fill.get()) << "the fill went on with the trust the owner had removed";
  EXPECT_EQ(poll(poll_of(1), unsafe_identity(), Clock::now()).code, "unsafe_browser");
}

TEST_F(FillRoad, ADeniedFillReachesNoTab) {
  const auto item = login();
  extension_polls();
  owner_answers([](approvals::ApprovalQueue& queue, const approvals::PendingRun& run) {
    ASSERT_TRUE(queue.deny_with_comment(run.id, "not now"));
  });
  const auto answer = run(context_, SecretText(vault_->token()), action(item), std::nullopt);
  ASSERT_FALSE(answer.ok);
  // The owner's denial reaches the agent as an error, unlike a fill refused for its arguments or
  // for lack of a tab.
  EXPECT_EQ(answer.error->code, "approval_denied");
  EXPECT_TRUE(handed().empty());
  std::lock_guard lock(targets().mutex);
  // The entry exists because the tab has polled, but no job was ever stored in it, so there are no
  // values a later poll could receive.
  EXPECT_FALSE(targets().by_key.at(instance(1)).job.has_value());
}

TEST_F(FillRoad, APageThatIsNotTheItemsWebsiteIsRefusedBeforeTheOwnerIsAsked) {
  const auto item = login("https://other.test");
  extension_polls();
  // No owner thread is started here, so the request can end with this reason only if the site
  // check comes before the question.
  const auto answer = run(context_, SecretText(vault_->token()), action(item), std::nullopt);
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.error->code, "refused");
  EXPECT_EQ(answer.error->message, "The page does not match the credential's saved website");
  EXPECT_TRUE(context_.approvals->pending().empty());
  EXPECT_TRUE(handed().empty());
  EXPECT_EQ(rows("decision_log WHERE request = 'browser_fill' AND decision = 'deny' AND decided_by = 'rule'"), 1);
}

}  // namespace
}  // namespace tovrel::broker::browser_fill
