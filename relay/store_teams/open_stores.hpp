// The process's bound on open store files: every served team store (see
// `Store::keep_readers`) counts its open connections here. When the count passes the bound,
// the stores used least recently close theirs, and a sweep closes the connections of stores
// and readers left idle; a closed store opens its file again on its next operation.
//
// Thread-safety: one process-wide instance under its own mutex, taken after any store's
// operation mutex and before its readers' lock; it only try-locks another store's operation
// mutex, so a store in use is never waited for (it stays open until a later pass).
#pragma once

#include <chrono>
#include <cstddef>
#include <unordered_set>

#include "relay/store_teams/store.hpp"

namespace tovrel_relay::server::store {

// At most this many store connections open at once, whatever the number of teams.
inline constexpr std::size_t kOpenStoreFiles = 1024;
// Files the process keeps for everything else (the directory, sockets, backups, logs).
inline constexpr std::size_t kOtherFiles = 256;
// A store unused this long closes its connections; a reader unused this long closes.
inline constexpr std::chrono::seconds kStoreIdle{30};
inline constexpr std::chrono::seconds kReaderIdle{5};

class OpenStores {
 public:
  static OpenStores& instance();
  OpenStores(const OpenStores&) = delete;
  OpenStores& operator=(const OpenStores&) = delete;

  // `store` opened `files` more connections; stores used less recently close theirs while
  // the count is past the bound.
  void opened(Store& store, std::size_t files);
  // `store` closed `files` of its connections itself.
  void closed(Store& store, std::size_t files);
  // A store that ends.
  void forget(Store& store);
  // Closes what `store` holds open and no operation uses now; the number closed.
  std::size_t close(Store& store);
  // Closes what has been idle for the given times; the number of connections closed.
  std::size_t close_idle(std::chrono::steady_clock::duration store_idle,
                         std::chrono::steady_clock::duration reader_idle);

  void set_limit(std::size_t limit);
  std::size_t limit();
  // The connections counted now, and the stores that hold them.
  std::size_t files();
  std::size_t stores();

 private:
  OpenStores() = default;
  void make_room_locked(const Store* keep);
  void closed_locked(Store& store, std::size_t files);

  std::mutex mutex_;
  std::unordered_set<Store*> open_;
  std::size_t files_ = 0;
  std::size_t limit_ = kOpenStoreFiles;
};

// Raises the process's soft open-file limit to its hard limit, and bounds the store
// connections to what the limit leaves beside `kOtherFiles`; the bound set.
std::size_t raise_open_file_limit();

}  // namespace tovrel_relay::server::store
