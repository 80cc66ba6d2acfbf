// Item store costs on vaults of 1,000 and 10,000 items: add, details, update and search.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <stdexcept>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/vault.hpp"

namespace {

using namespace tovrel::vault;

// FilledVault creates and unlocks with this same value; the two must agree.
constexpr std::string_view kPassphrase = "bench passphrase for the item store";

// The draft depends only on its arguments, which lets BM_Update rebuild a stored item with nothing
// but the password changed. Number 99 gives the title Service 99, notes for team 25 (99 % 37) and
// the tags work and team0 (99 % 11). Only the password is flagged true in the last member of
// Field.
ItemDraft login(std::int64_t n, std::string_view password) {
  ItemDraft d;
  d.title = "Service " + std::to_string(n);
  d.notes = "account for team " + std::to_string(n % 37);
  d.tags = {"work", "team" + std::to_string(n % 11)};
  d.kind = CredentialKind::Login;
  d.fields.push_back(Field{"username", SecretValue("user" + std::to_string(n)), false});
  d.fields.push_back(Field{"password", SecretValue(password), true});
  d.fields.push_back(Field{"website", SecretValue("https://service" + std::to_string(n) + ".example"), false});
  return d;
}

// One unlocked vault per size, filled once and kept for the whole run (unlocking costs a
// full key derivation).
struct FilledVault {
  // Declared before the vault, so it is set up first and, as members are destroyed in reverse
  // order, outlives the open vault.
  tovrel::testing::TempHome home;
  std::optional<Vault> vault;
  // Kept in insertion order: ids[n] belongs to login(n), which BM_Update relies on.
  std::vector<std::int64_t> ids;

  // Any failed step throws, so no benchmark can run on a vault that is only partly filled.
  explicit FilledVault(std::int64_t items) {
    auto dir = tovrel::paths::data_dir() / "vaults";
    if (!tovrel::files::ensure_private_dir(dir)) throw std::runtime_error("cannot make the vaults folder");
    auto created = Vault::create(dir / "bench.db", kPassphrase);
    if (!created) throw std::runtime_error("create failed");
    vault.emplace(std::move(*created));
    if (!vault->unlock(kPassphrase)) throw std::runtime_error("unlock failed");
    for (std::int64_t n = 0; n < items; ++n) {
      auto added = vault->add(login(n, "pw-" + std::to_string(n)));
      if (!added) throw std::runtime_error("add failed");
      ids.push_back(added->id);
    }
  }
};

// Builds a vault on the first request for its size and returns the same one afterwards, so changes
// made by one benchmark are there for the next. The map holds pointers, and if construction
// throws, the slot stays null and a later call tries again. There is no lock, so calls must come
// from one thread.
FilledVault& filled(std::int64_t items) {
  static std::map<std::int64_t, std::unique_ptr<FilledVault>> vaults;
  auto& slot = vaults[items];
  if (!slot) slot = std::make_unique<FilledVault>(items);
  return *slot;
}

void BM_Add(benchmark::State& state) {
  FilledVault& f = filled(state.range(0));
  // Starts far above the numbers used for filling, at most 9,999, so new titles differ from the
  // filled ones. The new ids are not recorded, so BM_Details and BM_Update keep to the original
  // items.
  std::int64_t n = 1'000'000;
  for (auto _ : state) {
    auto added = f.vault->add(login(n++, "fresh"));
    benchmark::DoNotOptimize(added);
  }
}

void BM_Details(benchmark::State& state) {
  FilledVault& f = filled(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    // Walks the ids in turn and wraps at the end, so the reads are spread over the vault instead
    // of repeating one item.
    auto details = f.vault->details(f.ids[i++ % f.ids.size()]);
    benchmark::DoNotOptimize(details);
  }
}

void BM_Update(benchmark::State& state) {
  FilledVault& f = filled(state.range(0));
  // The middle item, for example ids[500] of 1,000, which was filled from login(500).
  const std::int64_t id = f.ids[f.ids.size() / 2];
  std::uint64_t revision = static_cast<std::uint64_t>(f.vault->details(id)->revision);
  std::int64_t n = 0;
  for (auto _ : state) {
    // Rebuilds that same item by its number, with a new password each time, so every update
    // carries a real change.
    auto updated = f.vault->update(id, revision, login(static_cast<std::int64_t>(f.ids.size() / 2), "pw" + std::to_string(n++)));
    if (!updated) {
      state.SkipWithError("update failed");
      // A failed result has no revision to carry on with, so the loop ends here.
      break;
    }
    // Each update is based on the revision the previous one returned; the number read before the
    // loop serves only the first.
    revision = static_cast<std::uint64_t>(updated->revision);
  }
}

// A query that matches a handful of items: the whole vault is still read once.
void BM_SearchFew(benchmark::State& state) {
  FilledVault& f = filled(state.range(0));
  for (auto _ : state) {
    auto found = f.vault->search("service 99");
    benchmark::DoNotOptimize(found);
  }
}

// A query that matches every item: the listing stops at its bound.
void BM_SearchAll(benchmark::State& state) {
  FilledVault& f = filled(state.range(0));
  for (auto _ : state) {
    auto found = f.vault->search("");
    benchmark::DoNotOptimize(found);
  }
}

// The query is the beginning of the filled usernames user99, user990 to user999 and, in the larger
// vault, user9900 to user9999: 11 and 111 of them.
void BM_SearchIdentities(benchmark::State& state) {
  FilledVault& f = filled(state.range(0));
  for (auto _ : state) {
    auto found = f.vault->search_identities("user99");
    benchmark::DoNotOptimize(found);
  }
}

// The argument is the vault size that each function reads through state.range(0) and passes to
// filled, so equal arguments share one vault.
BENCHMARK(BM_Add)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Details)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Update)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchFew)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchAll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchIdentities)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
