// This computer's feed between the questions worker and the owner's iPhone, over the relay
// in-process on loopback. The Mac is the worker over a real vault file; the iPhone is an
// independent Python client (tests/e2e/phone) that knows only the wire formats and holds
// its own keys, and the test carries the relay's records to it as the phone's relay device.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "broker/approval_queue/owner_gate.hpp"
#include "broker/approval_queue/queue.hpp"
#include "common/codec.hpp"
#include "common/json.hpp"
#include "desktop/questions_worker/questions_worker.hpp"
#include "relay/hub/team_creation.hpp"
#include "relay/serving/relay.hpp"
#include "sync/relay_client/member.hpp"
#include "sync/relay_crypto/head.hpp"
#include "sync/relay_http/url.hpp"
#include "tests/e2e/relay_team_fixture.hpp"
#include "tests/support/process.hpp"
#include "vault/agent_records/agents.hpp"
#include "vault/agent_records/exceptions.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/device_records/trusted_device_membership.hpp"
#include "vault/records_usage/usage.hpp"
#include "vault/storage/slot.hpp"
#include "questions/envelope.hpp"
#include "vault/access/access_once.hpp"
#include "vault/items_store/items.hpp"
#include "vault/sync_copies/sync_meta.hpp"
#include "vault/testing/access_card_fixture.hpp"
#include "vault/testing/items_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace tovrel::questions::worker {
namespace {

using json::Json;
using namespace std::chrono_literals;
using tovrel::sync::relay::member::Member;
using tovrel::sync::relay_crypto::DeviceKey;
using vault::trusted_device::TrustedDeviceKind;

// Runs the Mac's QuestionsWorker against a relay that already holds a team of two devices, with
// the test carrying JSON between the relay and the phone script. The worker posts feeds and cards;
// the test polls for them as the phone's Member, has run_phone open them or build a reply, posts
// the reply and waits for the worker to settle it. The question key is read from the vault and
// passed to the script in the requests that need it. slot_ is shared with the worker, so the test
// takes its mutex around vault access and lets go before it waits.
constexpr std::string_view kMacUuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kMacName = "Studio";
constexpr std::string_view kPhoneUuid = "5e7d1c2a-9b4f-4e21-a3c8-0d6f2b1e9a47";
// The longest that eventually keeps asking before it gives up.
constexpr auto kPatience = 40s;

std::uint64_t unix_now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// Each call is a new process that reads its request as JSON on stdin and prints its result as
// JSON; dir is passed on each run so the phone's keys from "keygen" can be found again. A failed
// exit is only an EXPECT because ASSERT cannot be used in a function that returns a value. Output
// that is not JSON gives a discarded value instead of an exception, so callers check is_object
// where they rely on it.
Json run_phone(const std::filesystem::path& dir, std::string_view command, const Json& request) {
  const std::string script = std::string(TOVREL_E2E_SOURCE_DIR) + "/phone/feed_phone.py";
  const auto result =
      tovrel::testing::run_process("/usr/bin/python3", {script, dir.string(), std::string(command)}, request.dump(), 60s);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  return Json::parse(result.out, nullptr, false);
}

// Waits until `ready` gives a value, asking again every 200 ms.
template <class F>
auto eventually(F ready) -> decltype(ready()) {
  // The deadline is tested after the call, so ready runs at least once and its last result is
  // returned even when time is up: an empty optional or false then means a timeout. ready must not
  // keep the vault's mutex between calls, or the worker could not make progress.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (true) {
    auto got = ready();
    if (got || std::chrono::steady_clock::now() > until) return got;
    std::this_thread::sleep_for(200ms);
  }
}

class FeedOverRelay : public tovrel_relay::cli::testing::LoopbackRelayTest {
 protected:
  void SetUp() override {
    auto config = settings();
    // The Mac's key becomes the owner's device key, so owner_device below gives the relay id of
    // the Mac.
    auto team = tovrel_relay::server::testing::new_relay_with_team(
        config, std::vector<std::uint8_t>(mac_key_.public_key().begin(), mac_key_.public_key().end()));
    ASSERT_TRUE(team) << team.error().message;
    team_id_ = team->id.str();
    auto mac_device = tovrel_relay::server::hub::owner_device(*team->store, team->owner);
    ASSERT_TRUE(mac_device);
    mac_relay_id_ = mac_device->value;
    // The phone is written straight into the store, with no link to confirm. phone_relay_key_ is
    // its key towards the relay, apart from the signing and answer keys that the script makes.
    auto phone_device = tovrel_relay::server::hub::add_store_device(
        *team->store, *team->audit, phone_relay_key_.public_key(), "ada", "Ada's iPhone", unix_now());
    ASSERT_TRUE(phone_device) << phone_device.error().message;
    phone_relay_id_ = *phone_device;
    // Lets go of the team's store before the relay starts on the same data.
    team.value().store.reset();
    auto started = tovrel_relay::server::Relay::start(std::move(config));
    ASSERT_TRUE(started) << started.error().message;
    relay_.emplace(std::move(*started));

    // The order matters: fill_vault registers the public keys that "keygen" returns, and the
    // worker needs a vault with a team, a question key and a membership.
    phone_keys_ = run_phone(phone_dir_.path(), "keygen", Json::object());
    fill_vault();
    start_worker();
  }

  void TearDown() override {
    // TearDown also runs when an ASSERT in SetUp returned early, so either may be empty. The
    // worker stops first because its threads call the relay.
    if (worker_) worker_->stop();
    if (relay_) relay_->stop();
  }

  void fill_vault() {
    std::lock_guard lock(slot_->mutex);
    slot_->vault.emplace(std::move(file_.vault()));
    auto& v = *slot_->vault;
    // The Mac is registered with the same key it has on the relay and with no separate answer key;
    // the phone below brings one of each.
    ASSERT_TRUE(v.register_trusted_device(kMacUuid, kMacName, TrustedDeviceKind::Mac,
                                          std::vector<std::uint8_t>(mac_key_.public_key().begin(),
                                                                    mac_key_.public_key().end()),
                                          std::nullopt));
    ASSERT_TRUE(v.set_trusted_device_relay_id(kMacUuid, team_id_, mac_relay_id_));
    ASSERT_TRUE(v.register_trusted_device(kPhoneUuid, "Ada's iPhone", TrustedDeviceKind::Iphone,
                                          *codec::hex_decode(phone_keys_["sign"].get<std::string>()),
                                          *codec::hex_decode(phone_keys_["answer"].get<std::string>())));
    ASSERT_TRUE(v.set_trusted_device_relay_id(kPhoneUuid, team_id_, phone_relay_id_));
    ASSERT_TRUE(v.ensure_question_key());
    ASSERT_TRUE(v.set_questions_team(team_id_));
    // The membership repeats the team, device id and key that the relay's store already holds for
    // the Mac. If one of them differed, the worker would act as a device the relay does not know.
    vault::trusted_device::RelayMembership membership;
    membership.team_id = team_id_;
    membership.relay_url = origin_;
    membership.device_id = static_cast<std::int64_t>(mac_relay_id_);
    membership.public_key.assign(mac_key_.public_key().begin(), mac_key_.public_key().end());
    membership.key_pkcs8 = mac_key_.pkcs8().clone();
    membership.purposes = {vault::trusted_device::MembershipPurpose::Questions};
    ASSERT_TRUE(v.add_relay_membership(membership));

    // An agent with a week of credential use and one standing exception.
    auto agent = v.register_agent("Claude Code");
    ASSERT_TRUE(agent);
    agent_ = static_cast<std::int64_t>(agent->agent.id);
    item_ = vault::testing::add_custom(v, "Stripe key");
    // Seven uses are recorded in one go; the UPDATE below then spreads them over the week.
    for (int day = 0; day < 7; ++day) {
      vault::usage::NewItemUse use;
      use.item_id = item_;
      use.agent_id = agent_;
      use.agent_name = "Claude Code";
      use.project_key = "/home/ada/shop";
      use.project_label = "shop";
      use.command = "npm test";
      ASSERT_TRUE(v.record_item_use(use));
    }
    auto conn = v.connection();
    // Moves each use back by its id modulo 7 days of 86400 seconds. Seven consecutive ids give
    // each remainder once: ids 1 to 7 go back 1, 2, 3, 4, 5, 6 and 0 days. The oldest is then six
    // days old, so the feed should still count 7 uses this week.
    ASSERT_TRUE((*conn)->exec("UPDATE item_use SET at = at - (id % 7) * 86400"));
    // The exception that the first test removes through the phone and the access test removes
    // directly.
    ASSERT_TRUE(v.add_agent_exception(agent_, item_, vault::exceptions::ExceptionKind::Never));
  }

  void start_worker() {
    auto gate = std::make_shared<const broker::approvals::owner_auth::OwnerGate>(slot_, nullptr);
    worker_.emplace(QuestionsWorker::start(std::make_shared<ApprovalQueue>(), slot_, gate,
                                           WorkerSettings::for_device(std::string(kMacName))));
    // The feed is switched on separately, after the start; the first test waits for what it
    // publishes.
    worker_->set_feed(true);
  }

  // Signs in with the phone's relay id and key, which lets the test fetch and post as the phone.
  // The key is cloned so that the fixture keeps its own.
  std::shared_ptr<Member> phone_member() {
    auto url = sync::relay_http::RelayUrl::parse(origin_);
    auto made = Member::with_url(*url, team_id_, phone_relay_id_, phone_relay_key_.pkcs8().clone());
    EXPECT_TRUE(made);
    return *made;
  }

  // Copies the key out as hex under the lock, which ends on return, so callers can go on to wait
  // for the worker.
  std::string question_key_hex() {
    std::lock_guard lock(slot_->mutex);
    auto key = slot_->vault->question_key();
    return codec::hex_encode((*key)->bytes());
  }

  std::int64_t exceptions_left() {
    std::lock_guard lock(slot_->mutex);
    auto conn = slot_->vault->connection();
    // Rows with item_id 0 are not counted, so the single exception from fill_vault gives 1 and its
    // removal gives 0.
    return vault::testing::query_int(**conn, "SELECT count(*) FROM agent_exception WHERE item_id <> 0");
  }

  DeviceKey mac_key_ = *DeviceKey::generate();
  DeviceKey phone_relay_key_ = *DeviceKey::generate();
  std::string team_id_;
  std::uint64_t mac_relay_id_ = 0;
  std::uint64_t phone_relay_id_ = 0;
  std::optional<tovrel_relay::server::RunningRelay> relay_;
  vault::testing::TestVault file_;
  vault::SharedVaultSlot slot_ = std::make_shared<vault::VaultSlot>();
  tovrel::testing::TempDir phone_dir_;
  Json phone_keys_;
  std::int64_t agent_ = 0;
  std::int64_t item_ = 0;
  // Declared last and so destroyed first, while the slot, the vault file and the relay still
  // exist.
  std::optional<QuestionsWorker> worker_;
};

TEST_F(FeedOverRelay, ThePhoneReadsTheWeekAndRemovesAnExceptionThatTheMacChecksAndSettles) {
  auto phone = phone_member();
  const auto record = eventually([&]() -> std::optional<Json> {
    // since=0 asks from the start and wait=0 returns at once, so the waiting is left to
    // eventually. The device id picks the Mac's feed out of the list.
    auto list = phone->call_until("GET", "/v1/feed?since=0&wait=0", std::nullopt, 0s, nullptr);
    if (!list) return std::nullopt;
    for (const auto& r : (*list)["feeds"]) {
      if (r["device_id"] == mac_relay_id_) return r;
    }
    return std::nullopt;
  });
  ASSERT_TRUE(record) << "the Mac's feed never reached the relay";

  const std::string key = question_key_hex();
  const Json feed = run_phone(phone_dir_.path(), "open-feed", Json{{"key", key}, {"team", team_id_}, {"record", *record}});
  ASSERT_TRUE(feed.is_object());
  EXPECT_EQ(feed["mac"]["device"], kMacUuid);
  EXPECT_EQ(feed["mac"]["name"], kMacName);
  ASSERT_EQ(feed["agents"].size(), 1u);
  const Json& agent = feed["agents"][0];
  EXPECT_EQ(agent["name"], "Claude Code");
  EXPECT_EQ(agent["uses_this_week"], 7);
  ASSERT_EQ(agent["exceptions"].size(), 1u);
  EXPECT_EQ(agent["exceptions"][0]["kind"], "never");

  // "agent" and "exception" are positions in the feed just opened, both 0 because it holds one of
  // each. "self" is the phone's uuid in the vault, while from_device and to_device are relay ids.
  const Json post = run_phone(phone_dir_.path(), "remove",
                              Json{{"key", key}, {"team", team_id_}, {"self", kPhoneUuid}, {"feed", feed},
                                   {"agent", 0}, {"exception", 0}, {"time", unix_now()},
                                   {"from_device", phone_relay_id_}, {"to_device", mac_relay_id_}});
  ASSERT_TRUE(phone->call_until("POST", "/v1/feed/actions", post, 0s, nullptr));

  // Reads the Mac's own table, so it shows that the removal was applied there and not merely
  // accepted by the relay.
  EXPECT_TRUE(eventually([&] { return exceptions_left() == 0; })) << "the Mac never applied the removal";
  const std::string action_id = post["action_id"];
  const auto status = eventually([&]() -> std::optional<Json> {
    auto got = phone->call_until("GET", "/v1/feed/actions/" + action_id, std::nullopt, 0s, nullptr);
    if (!got || (*got)["state"] != "settled") return std::nullopt;
    return *got;
  });
  ASSERT_TRUE(status) << "the Mac never settled the action";
  EXPECT_EQ((*status)["outcome"], "applied");
  // The outcome is checked twice: in the relay's readable status above and inside the sealed
  // settlement, which needs the question key to open.
  const Json settle = run_phone(phone_dir_.path(), "open-settle",
                                Json{{"key", key}, {"team", team_id_}, {"action_id", action_id},
                                     {"outcome", "applied"}, {"settle", (*status)["settle"]}});
  EXPECT_EQ(settle["outcome"], "applied");
  EXPECT_EQ(settle["action_id"], action_id);
  EXPECT_TRUE(settle["feed_seq"].is_number()) << "the Mac published the feed without the exception first";
}

TEST_F(FeedOverRelay, AnOpenAccessRequestReachesThePhoneSealedAndItsAnswerIsVerifiedAndCommitted) {
  std::uint64_t request_id = 0;
  std::string qid;
  {
    // The block ends the lock before wake, so the worker can take the mutex as soon as it is told
    // to look.
    std::lock_guard lock(slot_->mutex);
    auto& v = *slot_->vault;
    // fill_vault left a Never exception for this same agent and item; it is removed before a
    // request is made for the pair.
    ASSERT_TRUE(v.remove_agent_exception(agent_, item_, vault::exceptions::ExceptionKind::Never));
    ASSERT_TRUE(v.set_agent_sees_all(agent_, true));
    auto card = vault::testing::sample_card(unix_now());
    // The sample card's identifiers are replaced with those of this vault, team, agent and item,
    // so that the card matches the records it is checked against.
    card.vault_id = v.sync_identity()->vault_id;
    card.team_id = team_id_;
    card.qid = *envelope::new_qid();
    card.key_id = (*v.question_key())->key_id();
    card.asker = {std::string(kMacUuid), mac_relay_id_, std::string(kMacName)};
    card.agent.id = std::to_string(agent_);
    card.agent.name = "Claude Code";
    card.item.local_id = std::to_string(item_);
    card.item.uuid = v.item_refs()->at(item_).uuid;
    card.item.name = "Stripe key";
    // Allowing would also need the broker's project lookup for the card's folder; a denial
    // takes the same road through the relay.
    card.valid_answers = {vault::access_request::Choice::Deny};
    card.local_review_reason = "the folder is not a known project";
    // Taken after the exception and the sees-all setting were changed, so the digest describes the
    // policy in force when the request is created.
    card.policy_digest = *v.access_policy_digest(static_cast<std::uint64_t>(agent_), static_cast<std::uint64_t>(item_),
                                                 card.cwd, card.project->key);
    qid = card.qid;
    auto made = v.create_scoped_access_request(card);
    ASSERT_TRUE(made) << made.error().to_string();
    request_id = made->first;
  }
  // The request was written straight into the vault, so the worker is prompted to look for it.
  worker_->wake();

  auto phone = phone_member();
  // Matches both the qid and the state, so the same lookup first waits for "open" and later for
  // "settled"; a question in another state counts as not found.
  const auto find_question = [&](std::string_view state) -> std::optional<Json> {
    auto list = phone->call_until("GET", "/v1/questions?since=0&wait=0", std::nullopt, 0s, nullptr);
    if (!list) return std::nullopt;
    for (const auto& q : (*list)["questions"]) {
      if (q["qid"] == qid && q["state"] == state) return q;
    }
    return std::nullopt;
  };
  const auto question = eventually([&] { return find_question("open"); });
  ASSERT_TRUE(question) << "the access-request card never reached the relay: "
                        << Json(worker_->view().access_runs).dump();
  EXPECT_EQ((*question)["to"], "member");

  const std::string key = question_key_hex();
  const Json opened = run_phone(phone_dir_.path(), "open-card",
                                Json{{"key", key}, {"team", team_id_}, {"question", *question}});
  ASSERT_TRUE(opened.is_object());
  EXPECT_EQ(opened["body"]["request_id"], std::to_string(request_id));
  EXPECT_EQ(opened["body"]["agent"]["name"], "Claude Code");

  // The digest that the script computed on opening the card goes into the answer, tying the denial
  // to the card the phone read. "deny" is the one choice the card accepts.
  const Json answer = run_phone(phone_dir_.path(), "answer-access",
                                Json{{"key", key}, {"team", team_id_}, {"card", opened["body"]},
                                     {"digest", opened["digest"]}, {"kind", "deny"}, {"self", kPhoneUuid},
                                     {"time", unix_now()}, {"from_device", phone_relay_id_}});
  ASSERT_TRUE(phone->call_until("POST", "/v1/questions/" + qid + "/answers", answer, 0s, nullptr));

  // The lock is taken anew in each round and is free during the 200 ms sleep, which gives the
  // worker its chance to commit the answer.
  const auto decided = eventually([&]() -> std::optional<std::string> {
    std::lock_guard lock(slot_->mutex);
    auto found = slot_->vault->query_scoped_access(request_id);
    if (!found || found->empty() || found->front().state == "open") return std::nullopt;
    return found->front().state;
  });
  ASSERT_TRUE(decided) << "the Mac never committed the phone's answer";
  const auto settled = eventually([&] { return find_question("settled"); });
  ASSERT_TRUE(settled) << "the Mac never settled the question";
  // The receipt must agree with the state read from the vault and name the phone as the one who
  // answered.
  const Json receipt = run_phone(phone_dir_.path(), "open-access-settle",
                                 Json{{"key", key}, {"team", team_id_}, {"question", *settled}});
  EXPECT_EQ(*decided, "denied");
  EXPECT_EQ(receipt["body"]["outcome"], "denied");
  EXPECT_EQ(receipt["body"]["answered_by"], kPhoneUuid);
}

TEST_F(FeedOverRelay, AConnectRequestAllowedOnThisMacTakesItsCardOffThePhone) {
  connect::PendingConnectCard request{"req-1", "Claude on the VPS", std::string(kMacName), "K7Q2", "vps.example",
                                      unix_now() + 120};
  EXPECT_EQ(worker_->post_connect(request), connect::Posted::Queued);
  // The same request is reused with a new id and less time: 120 seconds left was queued, 8 seconds
  // left is refused as too late.
  request.id = "req-2";
  request.expires_at = unix_now() + 8;
  EXPECT_EQ(worker_->post_connect(request), connect::Posted::TooLate);

  const auto qid = eventually([&]() -> std::optional<std::string> {
    // The view maps a request id to the qid of its card. It is kept in a local so that the
    // iterator stays valid.
    const auto cards = worker_->view().connect_cards;
    const auto it = cards.find("req-1");
    if (it == cards.end()) return std::nullopt;
    return it->second;
  });
  ASSERT_TRUE(qid) << "the connect card never reached the relay";
  auto phone = phone_member();
  const auto find_question = [&](std::string_view state) -> std::optional<Json> {
    auto list = phone->call_until("GET", "/v1/questions?since=0&wait=0", std::nullopt, 0s, nullptr);
    if (!list) return std::nullopt;
    for (const auto& q : (*list)["questions"]) {
      if (q["qid"] == *qid && q["state"] == state) return q;
    }
    return std::nullopt;
  };
  // Asked once without polling: the qid in the worker's view means the card is already on the
  // relay.
  ASSERT_TRUE(find_question("open"));

  // Two ends are reported for one request, allowed and then denied. The first one stands, so the
  // settlement must say "approved" although the denial came last.
  worker_->end_connect("req-1", connect::kAllowedHere);
  worker_->end_connect("req-1", connect::kDeniedHere);
  const auto settled = eventually([&] { return find_question("settled"); });
  ASSERT_TRUE(settled) << "the card stayed on the phone";
  const Json body = run_phone(phone_dir_.path(), "open-question-settle",
                              Json{{"key", question_key_hex()}, {"team", team_id_}, {"question", *settled}});
  EXPECT_EQ(body["outcome"], "approved") << "the first end reported counts";
  // The decision was made on this computer, so the settlement names the Mac and not the phone that
  // was shown the card.
  EXPECT_EQ(body["answered_by"], kMacUuid);
  EXPECT_EQ(body["device_kind"], "mac");
  EXPECT_EQ(body["kind"], "allow_connect");
  // Polled because the worker clears its own entry on its thread, possibly after the relay already
  // shows the question as settled.
  EXPECT_TRUE(eventually([&] { return worker_->view().connect_cards.empty(); }));
}

}  // namespace
}  // namespace tovrel::questions::worker
