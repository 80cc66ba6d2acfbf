// The snapshot transport of one vault over a relay: the relay's head is taken only after
// its signature and the chain of heads from this device's version to it have been checked;
// copies are streamed to and from work files under a signed head; receipts tell the relay
// which version this device took.
//
// A head is accepted when it verifies against a device key that the relay itself lists as
// a signer of the team, and links by hash to the last head this device took. That stops a
// relay (or anyone on the way) from serving a copy that no team device signed, an older
// copy, a copy of another vault or team, or a history that leaves out this device's last
// change. It does not stop a relay that lies about its own team list: a relay that adds a
// key of its own to the list can sign heads that pass; for an account store the account's
// signer policy closes that gap, as only the account's own device keys may sign there.
// Copies stay encrypted under the vault's passphrase either way, so such a relay still
// cannot read or forge items.
//
// Thread-safety: one transport serves one pass on one thread; its anchor has a mutex, held
// only to copy values in and out, never during a request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "sync/relay_client/errors.hpp"
#include "sync/relay_client/head_notes.hpp"
#include "sync/relay_client/head_view.hpp"
#include "sync/relay_client/session.hpp"
#include "sync/relay_crypto/head.hpp"
#include "sync/transport.hpp"

namespace tovrel::sync::relay {

namespace fs = std::filesystem;

// Uploads and downloads end by this long after their start, or the pass's deadline.
inline constexpr std::chrono::seconds kCopyCallLimit{600};
// A long poll never asks the relay to hold its answer longer.
inline constexpr std::chrono::seconds kLongestWait{25};
// The pages of one head check.
inline constexpr int kHeadRounds = 20;

// Where this device stands: the version its vault is at, and the relay head it last
// accepted or pushed, which the next push builds on.
struct Anchor {
  std::uint64_t have_version = 0;
  std::optional<std::string> have_head;
  std::optional<std::pair<std::uint64_t, std::string>> relay;
};

class RelayTransport final : public transport::SyncTransport {
 public:
  RelayTransport(std::shared_ptr<Session> session, std::optional<std::string> vault_id, std::uint64_t have_version,
                 std::optional<std::string> have_head, std::uint64_t size_limit = relay_crypto::kMaxCopyBytes);

  // Empty when the relay holds no copy, else the accepted head.
  SyncResult<transport::RemoteState> head() override;
  // The verified copy of `head` in a new work file (removed again on any failure).
  SyncResult<CopyResult> fetch(const transport::RemoteHead& head, const fs::path& destination) override;
  // Pushes under a head signed by this device; `base` none builds on the anchor's relay head.
  SyncResult<transport::RemoteHead> put(const fs::path& source, const crypto::Sha256Digest& sha256,
                                        std::optional<std::uint64_t> base) override;

  // Tells the relay this device took `version`; failures only feed the hold-off.
  void send_receipt(std::uint64_t version);
  // The relay's current version, read for a copy that replaces it, with none of the checks
  // of `head` (the head may be the damaged one being replaced): its text only has to be
  // base64url, and when it reads as a head, of this vault. The anchor's relay pair becomes
  // that version and the hash of the text, which the next put builds on.
  SyncResult<std::uint64_t> replacement_base(std::uint64_t since);
  // The relay's heads after `since`, held by the relay up to `wait` (at most 25 s) for news.
  ApiResult<HeadView> head_view(std::uint64_t since, Clock::duration wait);
  // After a merge or a push: this device's vault is at `version` with `head_hash`.
  void set_anchor(std::uint64_t version, std::string head_hash);
  Anchor anchor() const;

  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  // For a device that has no version yet: the one relay head it may take.
  void set_approved_head(std::optional<std::pair<std::uint64_t, std::string>> head) {
    approved_head_ = std::move(head);
  }
  // Where the head checks leave the served and the waiting head.
  void set_notes(std::shared_ptr<HeadNotes> notes) { notes_ = std::move(notes); }
  // The one head by a device that left the account that the owner allowed this device to take.
  void set_allowed_departed(std::optional<DepartedHead> head) { allowed_departed_ = std::move(head); }
  // A first take verifies the relay's chain of heads from its start (a joining device); the
  // transports of a synced vault leave it off.
  void set_verify_first_chain(bool verify) { verify_first_chain_ = verify; }
  // The one head (version, hash) that the owner chose to take although its earlier history
  // cannot be verified.
  void set_take_without_history(std::optional<std::pair<std::uint64_t, std::string>> head) {
    take_without_history_ = std::move(head);
  }
  // The head last accepted was signed by a device that left the account: the other devices
  // wait on it until a current device pushes over it.
  bool from_departed() const;

 private:
  struct Walk;

  SyncResult<transport::RemoteState> accept(const relay_crypto::SignedHead& head, bool departed);
  SyncResult<bool> walk_chain(const HeadView& view, const relay_crypto::SignedHead& head, Walk& walk) const;
  // How a head's signer stands: listed by the relay with a key that verifies, and for an
  // account store also in the account's signer policy (current or departed) or not.
  enum class Verdict { Current, Departed, Unlisted, Refused };
  Verdict verdict(const relay_crypto::SignedHead& head, const HeadView& view, SignerKey* key = nullptr) const;
  // The device-list wait for a head named by `head_hash` whose signer no list of the account
  // names: ChecksDeviceList until a device list fetched after the first meeting, then
  // UnknownSigner.
  SyncErrorKind unlisted(const std::string& head_hash) const;
  // The newest head `head` may be taken although its signer left the account.
  bool allowed_departed(const DepartedHead& head) const;
  bool belongs_here(const relay_crypto::HeadFields& fields) const;
  // For a device without a version: the chain from the relay's first head to `head` links
  // and verifies, or the reason it does not.
  SyncStatus check_first_chain(const relay_crypto::SignedHead& head, const HeadView& view);
  // Refuses `head` for the history before it that cannot be verified, and notes the head so
  // that the owner can choose to take it anyway.
  SyncError history_refused(const relay_crypto::SignedHead& head, const HeadView& view) const;
  bool takes_without_history(const relay_crypto::SignedHead& head) const;
  SyncResult<CopyResult> download(const transport::RemoteHead& head, const fs::path& destination);
  std::optional<Clock::time_point> copy_deadline() const;

  std::shared_ptr<Session> session_;
  std::optional<std::string> vault_id_;
  std::uint64_t size_limit_;
  std::optional<Clock::time_point> deadline_;
  std::optional<std::pair<std::uint64_t, std::string>> approved_head_;
  std::shared_ptr<HeadNotes> notes_;
  std::optional<DepartedHead> allowed_departed_;
  std::optional<std::pair<std::uint64_t, std::string>> take_without_history_;
  bool verify_first_chain_ = false;
  mutable std::mutex anchor_mutex_;
  Anchor anchor_;
  bool from_departed_ = false;  // under anchor_mutex_
};

}  // namespace tovrel::sync::relay
