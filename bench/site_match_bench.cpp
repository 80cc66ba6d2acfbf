// Website matching as the AutoFill list does it: 10,000 item websites parsed and matched
// against one page, beside the IDNA and public-suffix library lookups of the same hosts
// that the matching cannot do without. The goal is at most 1.5 times the lookups.
#include <benchmark/benchmark.h>
#include <idn2.h>
#include <libpsl.h>

#include <string>
#include <vector>

#include "browser/site.hpp"

namespace {

using tovrel::browser::site::Page;
using tovrel::browser::site::Website;

constexpr int kWebsites = 10000;

std::vector<std::string> hosts() {
  std::vector<std::string> out;
  out.reserve(kWebsites);
  for (int i = 0; i < kWebsites; ++i) out.push_back("login" + std::to_string(i) + ".shop" + std::to_string(i % 100) + ".example.com");
  return out;
}

void BM_MatchWebsitesAgainstAPage(benchmark::State& state) {
  std::vector<std::string> sites;
  for (const std::string& host : hosts()) sites.push_back("https://" + host + "/account");
  const Page page = *Page::parse("https://login42.shop42.example.com/account");
  for (auto _ : state) {
    int matches = 0;
    for (const std::string& text : sites) {
      const auto site = Website::parse(text);
      matches += site && site->matches(page) ? 1 : 0;
    }
    benchmark::DoNotOptimize(matches);
  }
  state.SetItemsProcessed(state.iterations() * kWebsites);
}
BENCHMARK(BM_MatchWebsitesAgainstAPage)->Unit(benchmark::kMillisecond);

void BM_LibraryLookupsOfTheSameHosts(benchmark::State& state) {
  const std::vector<std::string> names = hosts();
  const psl_ctx_t* psl = psl_latest(nullptr);
  if (psl == nullptr) psl = psl_builtin();
  for (auto _ : state) {
    int suffixes = 0;
    for (const std::string& host : names) {
      char* ascii = nullptr;
      if (idn2_to_ascii_8z(host.c_str(), &ascii, IDN2_NONTRANSITIONAL) == IDN2_OK)
        suffixes += psl_is_public_suffix2(psl, ascii, PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE);
      idn2_free(ascii);
    }
    benchmark::DoNotOptimize(suffixes);
  }
  state.SetItemsProcessed(state.iterations() * kWebsites);
}
BENCHMARK(BM_LibraryLookupsOfTheSameHosts)->Unit(benchmark::kMillisecond);

}  // namespace
