// What the questions worker's eight threads cost while nothing changes: the process's CPU
// time per second of wall time, against the same stretch without the worker. The worker runs
// on an open vault, once without a relay binding and once bound to a questions team whose
// vault has no other device, so that the feed publisher's pass is its change-counter read and
// the other loops wait on their wake-up. All three rows should read close to zero.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <thread>

#include "broker/approval_queue/owner_gate.hpp"
#include "broker/approval_queue/queue.hpp"
#include "desktop/questions_worker/questions_worker.hpp"
#include "sync/relay_client/member.hpp"
#include "sync/relay_crypto/head.hpp"
#include "sync/relay_http/url.hpp"
#include "vault/storage/slot.hpp"
#include "vault/testing/vault_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::questions::worker::Active;
using tovrel::questions::worker::QuestionsWorker;
using tovrel::questions::worker::WorkerSettings;

constexpr auto kStretch = 3s;

std::chrono::nanoseconds process_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// CPU milliseconds spent per second of wall time while the benchmark itself only sleeps.
void measure(benchmark::State& state) {
  for (auto _ : state) {
    const auto before = process_cpu();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kStretch);
    const auto wall = std::chrono::steady_clock::now() - start;
    const auto cpu = process_cpu() - before;
    state.SetIterationTime(std::chrono::duration<double>(wall).count());
    state.counters["cpu_ms_per_s"] =
        std::chrono::duration<double, std::milli>(cpu).count() / std::chrono::duration<double>(wall).count();
  }
}

struct Running {
  tovrel::vault::testing::TestVault file;
  tovrel::vault::SharedVaultSlot slot = std::make_shared<tovrel::vault::VaultSlot>();
  std::optional<QuestionsWorker> worker;

  explicit Running(bool bound) {
    {
      std::lock_guard lock(slot->mutex);
      slot->vault.emplace(std::move(file.vault()));
    }
    auto gate = std::make_shared<const tovrel::broker::approvals::owner_auth::OwnerGate>(slot, nullptr);
    worker.emplace(QuestionsWorker::start(std::make_shared<tovrel::broker::approvals::ApprovalQueue>(), slot, gate,
                                          WorkerSettings::for_device("Studio")));
    worker->set_feed(true);
    if (bound) bind();
    std::this_thread::sleep_for(500ms);  // the threads settle into their waits
  }
  ~Running() { worker->stop(); }

  // A binding whose relay is never called: nobody else can read the feed or send actions.
  void bind() {
    auto key = tovrel::sync::relay_crypto::DeviceKey::generate();
    auto member = tovrel::sync::relay::member::Member::with_url(
        *tovrel::sync::relay_http::RelayUrl::parse("http://127.0.0.1:9"), "t_abcdefghij", 1, key->pkcs8().clone());
    Active active;
    active.member = *member;
    active.team_id = "t_abcdefghij";
    active.device.uuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    active.device.name = "Studio";
    {
      std::lock_guard lock(slot->mutex);
      active.vault_path = slot->vault->path();
      active.vault_id = slot->vault->epoch();
    }
    auto& shared = *worker->shared();
    std::lock_guard lock(shared.state_mutex);
    shared.state.active = std::move(active);
  }
};

void BM_IdleProcess(benchmark::State& state) { measure(state); }

void BM_IdleQuestionsWorker(benchmark::State& state) {
  Running running(false);
  measure(state);
}

void BM_IdleBoundQuestionsWorker(benchmark::State& state) {
  Running running(true);
  measure(state);
}

BENCHMARK(BM_IdleProcess)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleQuestionsWorker)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleBoundQuestionsWorker)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
