// Measuring a vault operation against its floor in one run: the bare statements that read
// or write the same rows through the same connection, prepared once. Each iteration runs
// the operation and then the floor on the monotonic clock; the benchmark's time is the
// operation's (register with UseManualTime), and its counters give the floor, the ratio
// of the two and the goal for that ratio.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "common/sqlite.hpp"

namespace tovrel::bench {

// The floor's mean time, the ratio of the two totals and the goal, as counters.
inline void report(benchmark::State& state, double goal, double op_seconds, double floor_seconds, double floor_runs) {
  if (floor_runs == 0 || floor_seconds <= 0) return;
  state.counters["floor_us"] = floor_seconds / floor_runs * 1e6;
  state.counters["ratio"] = op_seconds / floor_seconds;
  state.counters["goal"] = goal;
}

// `after` runs untimed after each iteration (a lock after a measured unlock, say).
template <class Op, class Floor, class After = void (*)()>
void against_floor(benchmark::State& state, double goal, Op&& op, Floor&& floor, After&& after = [] {}) {
  using Clock = std::chrono::steady_clock;
  double op_seconds = 0;
  double floor_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    op();
    const auto middle = Clock::now();
    floor();
    const auto end = Clock::now();
    after();
    const double spent = std::chrono::duration<double>(middle - start).count();
    state.SetIterationTime(spent);
    op_seconds += spent;
    floor_seconds += std::chrono::duration<double>(end - middle).count();
  }
  report(state, goal, op_seconds, floor_seconds, static_cast<double>(state.iterations()));
}

// The same with the floor run `floor_runs` times in each iteration and counted once per
// run, for writes where one floor run between the measured ones would change what they do
// (which of their ids reach a pruning step, say).
template <class Op, class Floor>
void against_repeated_floor(benchmark::State& state, double goal, int floor_runs, Op&& op, Floor&& floor) {
  using Clock = std::chrono::steady_clock;
  double op_seconds = 0;
  double floor_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    op();
    const auto middle = Clock::now();
    for (int n = 0; n < floor_runs; ++n) floor();
    const auto end = Clock::now();
    const double spent = std::chrono::duration<double>(middle - start).count();
    state.SetIterationTime(spent);
    op_seconds += spent;
    floor_seconds += std::chrono::duration<double>(end - middle).count();
  }
  report(state, goal, op_seconds * floor_runs, floor_seconds, static_cast<double>(state.iterations()) * floor_runs);
}

// Steps a read to its end, touching every column of every row the way the cheapest
// reader would (no copies); the sum only keeps the work from being optimised away.
inline std::uint64_t drain(sql::Statement& stmt) {
  std::uint64_t sum = 0;
  sqlite3_stmt* raw = stmt.handle();
  sqlite3_reset(raw);
  const int columns = sqlite3_column_count(raw);
  int rc = 0;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    for (int col = 0; col < columns; ++col) {
      if (sqlite3_column_type(raw, col) == SQLITE_INTEGER) {
        sum += static_cast<std::uint64_t>(sqlite3_column_int64(raw, col));
      } else {
        const unsigned char* text = sqlite3_column_text(raw, col);
        sum += static_cast<std::uint64_t>(sqlite3_column_bytes(raw, col)) + (text != nullptr ? text[0] : 0);
      }
    }
  }
  if (rc != SQLITE_DONE) throw std::runtime_error("floor read failed");
  sqlite3_reset(raw);
  return sum;
}

// A statement of the floor, prepared once.
inline sql::Statement floor_statement(sql::Connection& conn, std::string_view text) {
  auto stmt = conn.prepare(text);
  if (!stmt) throw std::runtime_error("floor statement does not prepare");
  return std::move(*stmt);
}

// Runs a floor write statement with its parameters already bound, then resets it.
inline void floor_run(sql::Statement& stmt) {
  if (!stmt.run() || !stmt.reset()) throw std::runtime_error("floor write failed");
}

}  // namespace tovrel::bench
