// One-time codes: Totp::code_at against one bare HMAC-SHA-1 of the 8 counter bytes, the
// work the standard asks for (goal: at most 1.5 times).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <string_view>

#include "vault/items_store/totp.hpp"

namespace {

using namespace tovrel;

constexpr std::string_view kKey = "12345678901234567890";

void BM_TotpCodeAt(benchmark::State& state) {
  vault::otp::Totp totp{SecretBytes(kKey), vault::otp::OtpAlgorithm::Sha1, 6, 30};
  std::uint64_t t = 1'700'000'000;
  for (auto _ : state) {
    auto code = totp.code_at(t);
    benchmark::DoNotOptimize(code.digits.view().data());
    t += 30;
  }
}
BENCHMARK(BM_TotpCodeAt);

void BM_BareHmacSha1(benchmark::State& state) {
  std::uint64_t t = 1'700'000'000;
  for (auto _ : state) {
    std::array<unsigned char, 8> counter{};
    std::uint64_t c = t / 30;
    for (int i = 7; i >= 0; --i, c >>= 8) counter[static_cast<std::size_t>(i)] = static_cast<unsigned char>(c);
    unsigned char mac[20];
    unsigned int len = 0;
    HMAC(EVP_sha1(), kKey.data(), static_cast<int>(kKey.size()), counter.data(), counter.size(), mac, &len);
    benchmark::DoNotOptimize(mac);
    t += 30;
  }
}
BENCHMARK(BM_BareHmacSha1);

}  // namespace
