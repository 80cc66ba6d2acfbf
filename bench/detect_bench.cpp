// Secret detection of pasted text, which the paste sheet runs on the GUI thread: typical
// pastes, and dotenv files of 16, 256 and 1024 KiB (the largest text detection reads),
// whose time per byte must stay flat. Dotenv pastes of short lines, where every line is a
// result, are measured beside the dotenv reader alone on the same text: detection should
// cost at most three times the reading, at every size. BM_DetectAgainstDotenvParse runs
// the two in turns on the thread's CPU clock, so that the machine's load meets both alike,
// and reports their ratio and detection's time per byte.
#include <benchmark/benchmark.h>

#include <time.h>

#include <string>
#include <vector>

#include "vault/detect/detect.hpp"
#include "vault/detect/dotenv.hpp"

namespace {

namespace detect = tovrel::vault::detect;

const std::vector<std::string>& typical_pastes() {
  static const std::vector<std::string> pastes = {
      "sk_live_51Habcdefghijklmnopqrstuvwxyz0123",
      "postgresql://app:s3cret@db.example.com:5432/orders?sslmode=require",
      "otpauth://totp/Shop:alice?secret=JBSWY3DPEHPK3PXP&issuer=Shop",
      "AKIAIOSFODNN7EXAMPLE wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
      "export GITHUB_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123456789\nDATABASE_URL=postgres://u:p@h/db\n",
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----",
  };
  return pastes;
}

void BM_DetectTypicalPastes(benchmark::State& state) {
  const auto& pastes = typical_pastes();
  for (auto _ : state) {
    for (const std::string& text : pastes) benchmark::DoNotOptimize(detect::detect(text));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pastes.size()));
}
BENCHMARK(BM_DetectTypicalPastes);

void BM_DetectDotenvFile(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::string text;
  for (int n = 0; text.size() < size; ++n) {
    text += "SERVICE_" + std::to_string(n) + "_TOKEN=tok_" + std::to_string(n * 7919) + "abcdefghijklmnop\n";
  }
  text.resize(size);
  for (auto _ : state) benchmark::DoNotOptimize(detect::detect(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_DetectDotenvFile)->Arg(16 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// "K<n>=v<n>" lines, about 8 bytes each, cut at a line end near `size`.
std::string short_dotenv_lines(std::size_t size) {
  std::string text;
  for (int n = 0; text.size() < size; ++n) text += "K" + std::to_string(n) + "=v" + std::to_string(n % 1000) + "\n";
  text.resize(text.rfind('\n', size) + 1);
  return text;
}

void BM_DetectShortDotenvLines(benchmark::State& state) {
  const std::string text = short_dotenv_lines(static_cast<std::size_t>(state.range(0)));
  std::size_t results = 0;
  for (auto _ : state) {
    auto found = detect::detect(text);
    results = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["results"] = static_cast<double>(results);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DetectShortDotenvLines)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Unit(benchmark::kMillisecond);

void BM_DotenvParseShortLines(benchmark::State& state) {
  const std::string text = short_dotenv_lines(static_cast<std::size_t>(state.range(0)));
  std::size_t lines = 0;
  for (auto _ : state) {
    auto parsed = detect::dotenv::parse(text);
    lines = parsed.lines.size();
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["results"] = static_cast<double>(lines);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DotenvParseShortLines)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Unit(benchmark::kMillisecond);

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void BM_DetectAgainstDotenvParse(benchmark::State& state) {
  const std::string text = short_dotenv_lines(static_cast<std::size_t>(state.range(0)));
  double detect_seconds = 0;
  double parse_seconds = 0;
  for (auto _ : state) {
    const double start = thread_seconds();
    benchmark::DoNotOptimize(detect::detect(text));
    const double middle = thread_seconds();
    benchmark::DoNotOptimize(detect::dotenv::parse(text));
    const double end = thread_seconds();
    state.SetIterationTime(middle - start);
    detect_seconds += middle - start;
    parse_seconds += end - middle;
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["parse_ms"] = parse_seconds / runs * 1e3;
  state.counters["ratio"] = detect_seconds / parse_seconds;
  state.counters["goal"] = 3.0;
  state.counters["ns_per_byte"] = detect_seconds / runs / static_cast<double>(text.size()) * 1e9;
}
BENCHMARK(BM_DetectAgainstDotenvParse)
    ->RangeMultiplier(4)
    ->Range(16 << 10, 1 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
