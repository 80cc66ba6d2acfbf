// Passkeys in a vault of 10,000 logins, 100 of them with passkeys.
// - assert_passkey against one bare OpenSSL P-256 signature over the same 69 bytes plus
//   one bound read of the login's fields (goal: at most 3 times);
// - create_passkey against a bare key generation, one signature and one insert (goal: at
//   most 2 times). BM_CreatePasskeyAgainstFloor runs the two in turns and reports their
//   ratio, so that a change in the machine's load meets both alike.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "bench/floor.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/items_store/passkey_listing.hpp"
#include "vault/items_store/passkey_signing.hpp"
#include "vault/vault.hpp"

namespace {

using namespace tovrel::vault;

constexpr std::string_view kPassphrase = "bench passphrase for passkeys";
constexpr int kLogins = 10'000;
constexpr int kPasskeys = 100;

struct PasskeyVault {
  tovrel::testing::TempHome home;
  std::optional<Vault> vault;
  struct Held {
    std::int64_t item_id;
    std::string rp_id;
    std::vector<std::uint8_t> credential_id;
  };
  std::vector<Held> held;

  PasskeyVault() {
    auto dir = tovrel::paths::data_dir() / "vaults";
    if (!tovrel::files::ensure_private_dir(dir)) throw std::runtime_error("cannot make the vaults folder");
    auto created = Vault::create(dir / "bench.db", kPassphrase);
    if (!created) throw std::runtime_error("create failed");
    vault.emplace(std::move(*created));
    if (!vault->unlock(kPassphrase)) throw std::runtime_error("unlock failed");
    for (int n = 0; n < kLogins - kPasskeys; ++n) {
      ItemDraft d;
      d.title = "Service " + std::to_string(n);
      d.kind = CredentialKind::Login;
      d.fields.push_back(Field{"username", SecretValue("user" + std::to_string(n)), false});
      d.fields.push_back(Field{"password", SecretValue("pw-" + std::to_string(n)), true});
      if (!vault->add(std::move(d))) throw std::runtime_error("add failed");
    }
    for (int n = 0; n < kPasskeys; ++n) held.push_back(create(n));
  }

  Held create(int n) {
    passkey::NewPasskey r;
    r.target = passkey::NewLogin{"Site " + std::to_string(n)};
    r.rp_id = "site" + std::to_string(n) + ".example";
    r.user_handle = {1, 2, 3, static_cast<std::uint8_t>(n)};
    r.user_name = "user" + std::to_string(n);
    auto made = vault->create_passkey(r);
    if (!made) throw std::runtime_error("create_passkey failed");
    return Held{made->item_id, r.rp_id, made->credential_id};
  }
};

PasskeyVault& shared() {
  static auto v = std::make_unique<PasskeyVault>();
  return *v;
}

const std::array<std::uint8_t, 32> kClientDataHash = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                       7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

// One ECDSA P-256 signature with SHA-256, straight through OpenSSL.
void bare_sign(EVP_PKEY* key, const std::vector<std::uint8_t>& message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[80];
  std::size_t len = sizeof sig;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, sig, &len, message.data(), message.size());
  EVP_MD_CTX_free(ctx);
  benchmark::DoNotOptimize(sig);
}

void BM_AssertPasskey(benchmark::State& state) {
  PasskeyVault& v = shared();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& h = v.held[i++ % v.held.size()];
    auto signed_ = v.vault->assert_passkey(h.item_id, h.rp_id, h.credential_id, kClientDataHash, {});
    if (!signed_) state.SkipWithError("assert_passkey failed");
    benchmark::DoNotOptimize(signed_->signature.data());
  }
}
BENCHMARK(BM_AssertPasskey);

void BM_BareSignAndFieldRead(benchmark::State& state) {
  PasskeyVault& v = shared();
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  std::vector<std::uint8_t> message(69, 5);
  auto conn = v.vault->connection();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& h = v.held[i++ % v.held.size()];
    auto st = (*conn)->prepare("SELECT name, value, secret FROM item_field WHERE item_id = ?1 ORDER BY position");
    st->bind(1, h.item_id);
    while (*st->step()) benchmark::DoNotOptimize(st->column_text(1));
    bare_sign(key, message);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_BareSignAndFieldRead);

void BM_CreatePasskey(benchmark::State& state) {
  PasskeyVault& v = shared();
  int n = 1000;
  for (auto _ : state) benchmark::DoNotOptimize(v.create(n++).item_id);
}
BENCHMARK(BM_CreatePasskey)->Iterations(200);

void BM_BareKeySignInsert(benchmark::State& state) {
  PasskeyVault& v = shared();
  auto conn = v.vault->connection();
  std::vector<std::uint8_t> message(69, 5);
  for (auto _ : state) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    bare_sign(key, message);
    EVP_PKEY_free(key);
    auto st = (*conn)->prepare("INSERT INTO item (title, kind, notes, revision) VALUES ('bare', 'login', '', 1)");
    if (!st->run()) state.SkipWithError("insert failed");
  }
}
BENCHMARK(BM_BareKeySignInsert)->Iterations(200);

void BM_CreatePasskeyAgainstFloor(benchmark::State& state) {
  PasskeyVault& v = shared();
  auto conn = v.vault->connection();
  tovrel::sql::Statement insert = tovrel::bench::floor_statement(
      **conn, "INSERT INTO item (title, kind, notes, revision) VALUES ('bare', 'login', '', 1)");
  std::vector<std::uint8_t> message(69, 5);
  int n = 100'000;
  tovrel::bench::against_floor(
      state, 2.0, [&] { benchmark::DoNotOptimize(v.create(n++).item_id); },
      [&] {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        bare_sign(key, message);
        EVP_PKEY_free(key);
        tovrel::bench::floor_run(insert);
      });
}
BENCHMARK(BM_CreatePasskeyAgainstFloor)->Iterations(300)->UseManualTime();

}  // namespace

