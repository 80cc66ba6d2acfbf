// The road of one owner question through the in-process relay on loopback, with the
// questions worker on a real vault file, the approval queue and a phone that is a second
// relay member of the team:
// - CardOnRelay: from a run that starts to wait to its sealed card listed on the relay.
//   Goal: at most the post pause (250 ms) plus 400 ms.
// - AnswerApplied: from the phone's answer on the relay to the run that ends. The worker's
//   long poll returns at once for a new answer; goal: at most 100 ms.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "questions/approval_records/digest.hpp"
#include "questions/card.hpp"
#include "questions/choice.hpp"
#include "desktop/questions_worker/questions_worker.hpp"
#include "relay/directory/directory.hpp"
#include "relay/hub/team_creation.hpp"
#include "relay/serving/relay.hpp"
#include "sync/relay_crypto/head.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/device_records/trusted_device.hpp"
#include "vault/device_records/trusted_device_membership.hpp"
#include "vault/vault.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tovrel;
using namespace tovrel::questions;
using broker::approvals::Settled;

constexpr std::string_view kPhone = "phone-1";
constexpr std::string_view kPassphrase = "correct horse battery staple";

struct Road {
  testing::TempHome home;
  testing::TempDir dir;
  sync::relay_crypto::DeviceKey mac = *sync::relay_crypto::DeviceKey::generate();
  sync::relay_crypto::DeviceKey phone = *sync::relay_crypto::DeviceKey::generate();
  std::optional<tovrel_relay::server::RunningRelay> relay;
  std::string team;
  std::string origin;
  vault::SharedVaultSlot slot = std::make_shared<vault::VaultSlot>();
  std::shared_ptr<broker::approvals::ApprovalQueue> queue = std::make_shared<broker::approvals::ApprovalQueue>();
  std::optional<vault::questions::QuestionKey> key;
  std::shared_ptr<sync::relay::member::Member> phone_member;
  std::optional<worker::QuestionsWorker> questions;

  Road() {
    const std::uint16_t port = testing::free_port();
    tovrel_relay::config::RelayConfig config;
    config.data_dir = dir.path() / "relay";
    config.backups_dir = dir.path() / "backups";
    config.public_url = origin = fmt::format("http://127.0.0.1:{}", port);
    config.master_key = SecretText(std::string_view("the relay's master key, long enough"));
    config.listen = io::SocketAddr::loopback_v4(port);
    if (!tovrel_relay::server::Relay::init_empty(config)) throw std::runtime_error("relay init");
    const std::uint64_t now = tovrel_relay::now_unix();
    auto directory = tovrel_relay::server::directory::Directory::open(config);
    auto code = directory->insert_code(false, now + 3600, now);
    std::optional<tovrel_relay::ids::TeamId> made;
    const std::vector<std::uint8_t> mac_public(mac.public_key().begin(), mac.public_key().end());
    auto created = tovrel_relay::server::hub::create_from_code(*directory, config, code->view(), "Platform", "ada",
                                                               {"Mac", mac_public}, now, made);
    if (!created) throw std::runtime_error("team");
    team = created->id.str();
    const auto sql = fmt::format(
        "INSERT INTO device (member_id, name, public_key, created_at) VALUES (1, 'phone', x'{}', 1)",
        codec::hex_encode(phone.public_key()));
    (void)created->store->with([&](sql::Connection& conn) -> tovrel_relay::error::RelayStatus {
      (void)conn.exec(sql.c_str());
      return {};
    });
    auto running = tovrel_relay::server::Relay::start(std::move(config), {});
    if (!running) throw std::runtime_error("relay start");
    relay.emplace(std::move(*running));

    const auto path = dir.path() / "bench.db";
    auto v = vault::Vault::create(path, kPassphrase);
    if (!v || !v->unlock(kPassphrase)) throw std::runtime_error("vault");
    vault::trusted_device::RelayMembership membership;
    membership.team_id = team;
    membership.relay_url = origin;
    membership.device_id = 1;
    membership.public_key = mac_public;
    membership.key_pkcs8 = mac.pkcs8().clone();
    membership.purposes = {vault::trusted_device::MembershipPurpose::Questions};
    (void)v->add_relay_membership(membership);
    (void)v->register_trusted_device("mac-1", "Mac", vault::trusted_device::TrustedDeviceKind::Mac, mac.public_key(), std::nullopt);
    (void)v->register_trusted_device(kPhone, "phone", vault::trusted_device::TrustedDeviceKind::Iphone, phone.public_key(),
                                     phone.public_key());
    (void)v->set_trusted_device_relay_id(kPhone, team, 2);
    key.emplace(std::move(*v->ensure_question_key()));
    {
      std::lock_guard lock(slot->mutex);
      slot->vault.emplace(std::move(*v));
    }
    phone_member = *sync::relay::member::Member::with_url(
        *sync::relay::member::membership_relay_url(membership), team, 2, phone.pkcs8().clone());
    auto gate = std::make_shared<const broker::approvals::owner_auth::OwnerGate>(slot, platform::system_presence_check());
    questions.emplace(worker::QuestionsWorker::start(queue, slot, gate, worker::WorkerSettings::for_device("Mac")));
  }

  ~Road() {
    questions.reset();
    relay->stop();
  }

  std::future<Settled> wait_for_owner(int n) {
    return std::async(std::launch::async, [q = queue, n] {
      broker::approvals::PendingRun run;
      run.agent = "claude";
      run.command = {"npm", "test", std::to_string(n)};
      broker::approvals::Digest digest{static_cast<std::uint8_t>(n)};
      const auto outcome = q->wait_for_question(run, static_cast<std::uint64_t>(n), digest, digest, 60s, [] { return true; });
      const auto* settled = std::get_if<Settled>(&outcome);
      return settled ? *settled : Settled{};
    });
  }

  // The phone's view of the newest open question after `since`.
  std::optional<client::QuestionRecord> listed(std::uint64_t& since) {
    const client::QuestionsClient phone_client(phone_member);
    auto list = phone_client.list(since, 0s);
    if (!list) return std::nullopt;
    since = std::max(since, list->seq);
    for (auto& record : list->questions) {
      if (record.state == "open") return record;
    }
    return std::nullopt;
  }

  void deny_from_phone(const client::QuestionRecord& record) {
    auto card = envelope::Card::parse(
        record.card().open(key->bytes(), envelope::card_aad(team, record.qid, key->key_id(), record.to, record.expires_at))
            ->bytes());
    const envelope::Choice deny = envelope::choice::Deny{};
    const std::uint64_t now = worker::unix_now();
    const auto text = envelope::answer_string(kPhone, team, record.qid, deny, card->digest, now);
    auto signer = crypto::P256Key::from_pkcs8_der(phone.pkcs8().bytes());
    const auto signature = signer->sign_der(codec::as_bytes(*text));
    const auto body = envelope::AnswerBody::make(record.qid, std::string(kPhone), deny, card->digest, now, *signature);
    const auto sealed = envelope::Sealed::make(key->bytes(), envelope::answer_aad(team, record.qid, key->key_id(), 2),
                                               body.to_plaintext()->bytes());
    (void)client::QuestionsClient(phone_member).post_answer(record.qid, *sealed);
  }
};

Road* the_road = nullptr;

// Made once for both benchmarks; its threads stop before the program's own statics go.
Road& road() {
  if (!the_road) {
    the_road = new Road();
    std::atexit([] { delete the_road; });
  }
  return *the_road;
}

void CardOnRelay(benchmark::State& state) {
  Road& r = road();
  std::uint64_t since = 0;
  (void)r.listed(since);
  int n = 0;
  for (auto _ : state) {
    auto settled = r.wait_for_owner(++n);
    std::optional<client::QuestionRecord> record;
    while (!(record = r.listed(since))) std::this_thread::sleep_for(2ms);
    state.PauseTiming();
    r.queue->invalidate_all();
    settled.wait();
    state.ResumeTiming();
  }
}
BENCHMARK(CardOnRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void AnswerApplied(benchmark::State& state) {
  Road& r = road();
  std::uint64_t since = 0;
  (void)r.listed(since);
  int n = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    auto settled = r.wait_for_owner(++n);
    std::optional<client::QuestionRecord> record;
    while (!(record = r.listed(since))) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(50ms);  // the worker's long poll is waiting on this question
    state.ResumeTiming();
    r.deny_from_phone(*record);
    settled.wait();
  }
}
BENCHMARK(AnswerApplied)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
