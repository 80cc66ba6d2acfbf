// What the head checks of a vault's passes found, kept for the screens that ask the owner
// about a relay copy: the head the relay serves now, and the newest head that waits because
// the device that signed it left the account. A head is named with its signer so that the
// owner's answer can be matched to exactly the head the owner saw. A joining Mac also keeps
// the head it refused because the relay no longer holds the heads before it.
//
// Also the state of the device-list wait: a head signed by a key that no list of the account
// names is first taken for a device this computer has not heard of yet, and counts as unknown
// only once the account's device list was fetched after this computer first met the head.
//
// Thread-safety: HeadNotes has one mutex, held only to copy a value in or out; the passes of
// a vault and the window share one HeadNotes.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "sync/relay_client/signer_policy.hpp"

namespace tovrel::sync::relay {

class Session;

// One relay head and who signed it.
struct DepartedHead {
  SignerKey public_key;
  std::string head_hash;
  std::uint64_t device_id = 0;
  std::uint64_t version = 0;
  std::uint64_t signed_at = 0;  // Unix seconds, from the head's own fields
  friend bool operator==(const DepartedHead&, const DepartedHead&) = default;
};

// A head whose signer is in no list of the account, and when this computer first met it.
struct UnlistedEntry {
  std::string head_hash;
  std::chrono::steady_clock::time_point seen_at;
};

// A first take verifies the whole chain, unless the relay kept at least this many heads: a
// relay that dropped its early heads after so long a history is taken for an old vault, not
// for one that hides who made it.
inline constexpr std::uint64_t kKeptHistoryThreshold = 10'000;

class HeadNotes {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // The head a first take refused because its earlier history could not be verified.
  std::optional<DepartedHead> history() const {
    std::lock_guard lock(mutex_);
    return history_;
  }
  void note_history(DepartedHead head) {
    std::lock_guard lock(mutex_);
    history_ = std::move(head);
  }
  void clear_history() {
    std::lock_guard lock(mutex_);
    history_.reset();
  }

  std::optional<DepartedHead> served() const {
    std::lock_guard lock(mutex_);
    return served_;
  }
  std::optional<DepartedHead> waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  // The newest head, once its signer passed.
  void note_served(DepartedHead head) {
    std::lock_guard lock(mutex_);
    served_ = std::move(head);
  }
  void note_waiting(DepartedHead head) {
    std::lock_guard lock(mutex_);
    waiting_ = std::move(head);
  }
  std::optional<UnlistedEntry> unlisted() const {
    std::lock_guard lock(mutex_);
    return unlisted_;
  }
  void note_unlisted(std::string head_hash, Time seen_at) {
    std::lock_guard lock(mutex_);
    unlisted_ = UnlistedEntry{std::move(head_hash), seen_at};
  }
  // When the account's device list was last fetched; an earlier time never replaces a later.
  std::optional<Time> device_list() const {
    std::lock_guard lock(mutex_);
    return device_list_;
  }
  void note_device_list(Time at) {
    std::lock_guard lock(mutex_);
    if (!device_list_ || *device_list_ < at) device_list_ = at;
  }
  // A head was taken: nothing waits any more.
  void accepted() {
    std::lock_guard lock(mutex_);
    waiting_.reset();
    unlisted_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<DepartedHead> served_;
  std::optional<DepartedHead> waiting_;
  std::optional<UnlistedEntry> unlisted_;
  std::optional<Time> device_list_;
  std::optional<DepartedHead> history_;
};

// Whether `key` signed for the session's team before and does no longer: a device that left
// the account. False without a signer policy (a team relay has no departed devices).
bool departed_key(const Session& session, const SignerKey& key);

}  // namespace tovrel::sync::relay
