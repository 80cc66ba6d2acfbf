// One provider suggestion over the built-in catalogue for typical items (one pass over all
// signals per call), and loading the 20 built-in files.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vault/providers/providers.hpp"

namespace {

using namespace tovrel::vault;
using namespace tovrel::vault::providers;

ItemFacts item(std::string title, std::string variable, std::string value, std::string notes = "") {
  ItemFacts f;
  f.title = std::move(title);
  f.notes = std::move(notes);
  f.labels = {"work", "payments"};
  f.variable = std::move(variable);
  f.fields.push_back(FactField{"username", SecretValue("deploy-bot"), false});
  f.fields.push_back(FactField{"token", SecretValue(value), true});
  return f;
}

void BM_SuggestTypicalItems(benchmark::State& state) {
  const Catalog& catalog = *builtin();
  const std::vector<ItemFacts> items = [] {
    std::vector<ItemFacts> v;
    v.push_back(item("Stripe live", "STRIPE_SECRET_KEY", "sk_live_51HxYzAbCdEfGhIjKlMnOpQr"));
    v.push_back(item("GitHub CI", "GITHUB_TOKEN", "ghp_" + std::string(36, 'a')));
    v.push_back(item("Main database", "DATABASE_URL", "postgres://app:pw@db.prod.example.com:5432/app",
                     "Console: https://console.neon.tech/app/projects"));
    v.push_back(item("Some note", "NOTE", "nothing that any provider knows"));
    return v;
  }();
  for (auto _ : state) {
    for (const ItemFacts& f : items) benchmark::DoNotOptimize(catalog.suggest(f));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}
BENCHMARK(BM_SuggestTypicalItems);

void BM_LoadBuiltinFiles(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Catalog::from_files(builtin_files()));
}
BENCHMARK(BM_LoadBuiltinFiles);

}  // namespace
