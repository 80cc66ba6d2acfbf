// The floor of a relay's start with many keyed team stores: one key derivation per team
// with the team stores' cipher settings, split over threads as the hub splits the teams it
// opens (as many threads as it opens with, each a run of consecutive teams).
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "relay/hub/hub.hpp"

namespace tovrel::bench {

// The team stores' cipher settings (relay/store_teams/store.cpp).
inline constexpr int kTeamKdfIterations = 256'000;

inline void derive_team_keys(int teams) {
  const unsigned parallel =
      std::max(1u, std::min(tovrel_relay::server::hub::Hub::kMaxOpeners, std::thread::hardware_concurrency()));
  const int chunk = (teams + static_cast<int>(parallel) - 1) / static_cast<int>(parallel);
  std::vector<std::thread> threads;
  for (int from = 0; from < teams; from += chunk) {
    threads.emplace_back([count = std::min(chunk, teams - from)] {
      const std::string key(64, 'k');
      const unsigned char salt[16] = {1};
      unsigned char out[64];
      for (int i = 0; i < count; ++i) {
        PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()), salt, sizeof salt, kTeamKdfIterations,
                          EVP_sha512(), sizeof out, out);
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace tovrel::bench
