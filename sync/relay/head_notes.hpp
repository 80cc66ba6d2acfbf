// What the head checks of a vault's passes found, kept for the screens that ask the owner
// about a relay copy: the head the relay serves now, and the newest head that waits because
// the device that signed it left the account. A head is named with its signer so that the
// owner's answer can be matched to exactly the head the owner saw.
//
// Thread-safety: HeadNotes has one mutex, held only to copy a value in or out; the passes of
// a vault and the window share one HeadNotes.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "sync/relay/signer_policy.hpp"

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

class HeadNotes {
 public:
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
  // A head was taken: nothing waits any more.
  void accepted() {
    std::lock_guard lock(mutex_);
    waiting_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<DepartedHead> served_;
  std::optional<DepartedHead> waiting_;
};

// Whether `key` signed for the session's team before and does no longer: a device that left
// the account. False without a signer policy (a team relay has no departed devices).
bool departed_key(const Session& session, const SignerKey& key);

}  // namespace tovrel::sync::relay
