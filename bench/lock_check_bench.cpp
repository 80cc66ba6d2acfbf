// The lock check that every thread runs inside Vault::is_locked while auto-lock is on,
// against its yardstick: one uncontended mutex lock and unlock plus one clock read.
#include <benchmark/benchmark.h>

#include <mutex>

#include "app/desktop_app/auto_lock.hpp"

namespace {

using namespace tovrel::desktop;
using namespace tovrel::desktop::auto_lock;

void BM_MutexAndClock(benchmark::State& state) {
  std::mutex mutex;  // one per thread: uncontended
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    benchmark::DoNotOptimize(tovrel::BootClock::now());
  }
}
BENCHMARK(BM_MutexAndClock)->Threads(1)->Threads(16)->UseRealTime();

void run_check(benchmark::State& state, LockPolicy policy) {
  static IdleSource* idle = nullptr;
  static tovrel::vault::LockProbe check;
  if (state.thread_index() == 0) {
    idle = new IdleSource(Clocks::system());
    (void)idle->record(true, 3, false);
    check = make_lock_check(Clocks::system()->boot(), *idle, 0, policy);
  }
  for (auto _ : state) benchmark::DoNotOptimize((*check)());
  if (state.thread_index() == 0) {
    check.reset();
    delete idle;
    idle = nullptr;
  }
}

void BM_LockCheckTimed(benchmark::State& state) { run_check(state, LockPolicy::FifteenMinutes); }
BENCHMARK(BM_LockCheckTimed)->Threads(1)->Threads(16)->UseRealTime();

void BM_LockCheckSession(benchmark::State& state) { run_check(state, LockPolicy::Session); }
BENCHMARK(BM_LockCheckSession)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
