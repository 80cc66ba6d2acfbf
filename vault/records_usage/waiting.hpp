// Runs that wait for the owner's decision. The vault keeps a record of each wait so that
// a wait that cannot end normally (the app stopped, the vault was locked, the owner
// switched vaults) later becomes a refused activity entry saying why the run never
// started. A process-wide registry of live waits tells this process's waits apart from
// leftovers.
//
// Lock order: the vault slot's mutex first, then the registry's; the registry's mutex is
// held only for one set operation, never across a database call. Tickets may be dropped
// on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::vault::waiting {

inline constexpr std::size_t kMaxWaitText = 700;
inline constexpr std::size_t kMaxActivityOperation = 64;
inline constexpr std::size_t kMaxActivityReason = 700;

// The lead sentences of ended waits, by situation.
inline constexpr std::string_view kOwnerLocked = "The owner locked the vault before a decision. The run did not start.";
inline constexpr std::string_view kAppStopped = "Tovrel stopped before the owner decided. The run did not start.";
inline constexpr std::string_view kOwnerSwitched =
    "The owner switched to another vault before a decision. The run did not start.";

// Held by the waiting run. Dropping it removes its pair from the registry but keeps the
// record, which then counts as left over.
class WaitTicket {
 public:
  WaitTicket(std::filesystem::path path, std::int64_t id);
  WaitTicket(WaitTicket&& other) noexcept;
  WaitTicket& operator=(WaitTicket&& other) noexcept;
  WaitTicket(const WaitTicket&) = delete;
  WaitTicket& operator=(const WaitTicket&) = delete;
  ~WaitTicket();

  const std::filesystem::path& path() const { return path_; }
  std::int64_t id() const { return id_; }

 private:
  void release();
  std::filesystem::path path_;
  std::int64_t id_ = 0;
  bool registered_ = false;
};

// The ids of the live waits recorded in the vault at `path` (paths compared component by
// component).
std::vector<std::int64_t> live_wait_ids(const std::filesystem::path& path);

// Control characters removed (nothing in their place, no trimming), then cut to `limit`
// bytes at a character boundary.
std::string cut_to(std::string_view text, std::size_t limit);

}  // namespace tovrel::vault::waiting
