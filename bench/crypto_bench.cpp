// Throughput of the shared crypto primitives and the secret buffer.
#include <benchmark/benchmark.h>

#include "common/crypto.hpp"
#include "common/random.hpp"
#include "common/secret.hpp"

namespace {

using namespace tovrel;

void BM_Sha256(benchmark::State& state) {
  const std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_HmacSha256(benchmark::State& state) {
  const std::vector<std::uint8_t> key(32, 1), data(256, 2);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::hmac_sha256(key, data));
}
BENCHMARK(BM_HmacSha256);

void BM_AeadSealOpen(benchmark::State& state) {
  const std::vector<std::uint8_t> key(32, 1), nonce(12, 2), plain(static_cast<std::size_t>(state.range(0)), 3);
  for (auto _ : state) {
    auto sealed = crypto::aead_seal(key, nonce, {}, plain);
    benchmark::DoNotOptimize(crypto::aead_open(key, nonce, {}, *sealed));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AeadSealOpen)->Arg(256)->Arg(64 << 10);

void BM_Ed25519SignVerify(benchmark::State& state) {
  auto key = crypto::Ed25519Key::generate();
  const std::vector<std::uint8_t> msg(128, 7);
  for (auto _ : state) {
    auto sig = key->sign(msg);
    benchmark::DoNotOptimize(crypto::ed25519_verify(key->public_key(), msg, sig));
  }
}
BENCHMARK(BM_Ed25519SignVerify);

void BM_P256SignVerify(benchmark::State& state) {
  auto key = crypto::P256Key::generate();
  const auto pub = key->public_key();
  const std::vector<std::uint8_t> msg(128, 7);
  for (auto _ : state) {
    auto sig = key->sign_raw(msg);
    benchmark::DoNotOptimize(crypto::p256_verify_raw(pub, msg, *sig));
  }
}
BENCHMARK(BM_P256SignVerify);

void BM_P256Ecdh(benchmark::State& state) {
  auto a = crypto::P256Key::generate();
  auto b = crypto::P256Key::generate();
  const auto pub = b->public_key();
  for (auto _ : state) benchmark::DoNotOptimize(a->ecdh(pub));
}
BENCHMARK(BM_P256Ecdh);

void BM_Pbkdf2Sha512VaultSetting(benchmark::State& state) {
  const std::vector<std::uint8_t> salt(16, 9);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::pbkdf2_hmac_sha512(crypto::view("passphrase"), salt, 256000, 64));
}
BENCHMARK(BM_Pbkdf2Sha512VaultSetting)->Unit(benchmark::kMillisecond);

void BM_SecretBytesAppend(benchmark::State& state) {
  const std::string chunk(64, 'x');
  for (auto _ : state) {
    SecretBytes s;
    for (int i = 0; i < 64; ++i) s.append(chunk);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(state.iterations() * 64 * 64);
}
BENCHMARK(BM_SecretBytesAppend);

void BM_RandomId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(random_id("acc_"));
}
BENCHMARK(BM_RandomId);

}  // namespace
