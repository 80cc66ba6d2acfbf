// Sealing and opening a question card's plaintext as an envelope (key id, fresh nonce,
// base64url fields, ChaCha20-Poly1305 under the card label) against the bare AEAD of the
// same bytes and label through OpenSSL's EVP calls. Each iteration runs the envelope and
// then the floor, so that the ratio holds on a loaded machine. Report: the "ratio" counter
// of BM_SealAndOpenCard, the envelope's time over the bare one's; the goal is at most 1.5.
// BM_SealAndOpenCardFreshNonceFloor gives the same envelope over a bare AEAD that also
// draws its nonce from OpenSSL, as any sealer must: what the envelope's own fields cost.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "bench/floor.hpp"
#include "questions/card.hpp"
#include "questions/envelope.hpp"
#include "questions/testing/sample_run.hpp"

namespace {

using namespace tovrel::questions;

constexpr std::array<std::uint8_t, 32> kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr double kGoal = 1.5;

struct CardBytes {
  std::vector<std::uint8_t> plain;
  std::string label;
};

const CardBytes& card_bytes() {
  static const CardBytes bytes = [] {
    const auto card = envelope::Card::from_run("AAAAAAAAAAAAAAAAAAAAAA", "mac-1", "Studio", 1700000000,
                                               testing::sample_run());
    const auto text = card.to_plaintext();
    return CardBytes{std::vector<std::uint8_t>(text->bytes().begin(), text->bytes().end()),
                     envelope::card_aad("t_abcdefghij", card.qid, envelope::key_id_of(kKey), "member", 1700000300)};
  }();
  return bytes;
}

void seal_and_open_envelope(const CardBytes& card) {
  const auto sealed = envelope::Sealed::make(kKey, card.label, card.plain);
  auto opened = sealed->open(kKey, card.label);
  if (!opened) throw std::runtime_error("the envelope does not open");
  benchmark::DoNotOptimize(opened);
}

// The floor: one EVP context per direction, as a caller of OpenSSL alone would write it.
class BareAead {
 public:
  explicit BareAead(const CardBytes& card)
      : card_(card), sealed_(card.plain.size() + 16), opened_(card.plain.size()) {}

  void run(bool fresh_nonce) {
    if (fresh_nonce && RAND_bytes(nonce_.data(), static_cast<int>(nonce_.size())) != 1) {
      throw std::runtime_error("no random nonce");
    }
    const auto* aad = reinterpret_cast<const unsigned char*>(card_.label.data());
    const int aad_len = static_cast<int>(card_.label.size());
    const int plain_len = static_cast<int>(card_.plain.size());
    int len = 0;
    EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(seal, EVP_chacha20_poly1305(), nullptr, kKey.data(), nonce_.data());
    EVP_EncryptUpdate(seal, nullptr, &len, aad, aad_len);
    EVP_EncryptUpdate(seal, sealed_.data(), &len, card_.plain.data(), plain_len);
    EVP_EncryptFinal_ex(seal, sealed_.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, 16, sealed_.data() + plain_len);
    EVP_CIPHER_CTX_free(seal);

    EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(open, EVP_chacha20_poly1305(), nullptr, kKey.data(), nonce_.data());
    EVP_DecryptUpdate(open, nullptr, &len, aad, aad_len);
    EVP_DecryptUpdate(open, opened_.data(), &len, sealed_.data(), plain_len);
    EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_AEAD_SET_TAG, 16, sealed_.data() + plain_len);
    const int ok = EVP_DecryptFinal_ex(open, opened_.data() + len, &len);
    EVP_CIPHER_CTX_free(open);
    if (ok != 1) throw std::runtime_error("the bare AEAD does not open");
    benchmark::DoNotOptimize(opened_.data());
  }

 private:
  const CardBytes& card_;
  std::array<std::uint8_t, 12> nonce_{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  std::vector<std::uint8_t> sealed_, opened_;
};

void BM_SealAndOpenCard(benchmark::State& state) {
  const auto& card = card_bytes();
  BareAead bare(card);
  tovrel::bench::against_floor(
      state, kGoal, [&] { seal_and_open_envelope(card); }, [&] { bare.run(false); });
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(card.plain.size()));
}
BENCHMARK(BM_SealAndOpenCard)->UseManualTime();

void BM_SealAndOpenCardFreshNonceFloor(benchmark::State& state) {
  const auto& card = card_bytes();
  BareAead bare(card);
  tovrel::bench::against_floor(
      state, kGoal, [&] { seal_and_open_envelope(card); }, [&] { bare.run(true); });
  // The goal is the one above; this ratio only tells the nonce's share from the fields'.
  state.counters.erase("goal");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(card.plain.size()));
}
BENCHMARK(BM_SealAndOpenCardFreshNonceFloor)->UseManualTime();

}  // namespace
