// The OAuth token endpoint's count of bad codes and refresh tokens per registered client:
// 20 in a 60-second window limit the client until the window ends. The map is bounded, so
// that made-up client ids cannot grow it; its owner (the hub) keeps one for the relay.
//
// Thread-safety: one mutex, held for one lookup or update.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tovrel_relay::server::oauth {

class ClientFailures {
 public:
  static constexpr std::uint64_t kWindowSeconds = 60;
  static constexpr std::uint64_t kLimit = 20;
  static constexpr std::size_t kMaxClients = 1024;

  bool limited(std::string_view client_id, std::uint64_t now) const;
  void record(std::string_view client_id, std::uint64_t now);

 private:
  struct Window {
    std::uint64_t start = 0;
    std::uint64_t count = 0;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace tovrel_relay::server::oauth
