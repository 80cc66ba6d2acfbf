// The joining side of a device link: a Mac that wants a vault which another computer syncs
// through a relay pastes that Mac's link, asks the relay to join with a key of its own and
// shows the six safety words; once the other computer confirmed the same words it signs in as a
// new device of the team, downloads the relay copy under a checked head and makes a new
// local vault from it.
//
// Every call that talks to the relay blocks and belongs on a background task. A pending
// join and a joined device may be shared between the window and its tasks (shared_ptr):
// their values never change after they are made; a pending join's poll schedule and a
// joined device's head notes each have a mutex of their own, never held during a call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "sync/relay_client/head_notes.hpp"
#include "sync/relay_client/session.hpp"
#include "sync/relay_crypto/head.hpp"
#include "sync/relay_http/url.hpp"
#include "sync/sync_error.hpp"
#include "sync/transport.hpp"
#include "sync/work_files.hpp"

namespace tovrel::vault {
class Vault;
}  // namespace tovrel::vault

namespace tovrel::sync::relay {

namespace fs = std::filesystem;

// What a pasted link leads to: the relay and the one-time link code.
struct LinkTarget {
  RelayUrl url;
  SecretText code;
  std::string team_id;
};

// Reads a device link text, or a bare link code for the relay at `typed_relay`. A node's
// pairing link is not a device link (LinkInvalid). `account_origin` is the account service
// in use, which a link to a relay on a node may route through.
SyncResult<LinkTarget> parse_link(std::string_view text, std::string_view typed_relay, std::string_view account_origin);

class JoinedDevice;

// The clocks a pending join schedules its polls by: the monotonic one for the back-off, Unix
// seconds for the deadline. A test gives its own.
struct JoinClock {
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<std::uint64_t()> unix_seconds;  // empty: the system's

  std::uint64_t unix_now() const;
};

// The words of the pairing channel that a pasted link hands over, for the relay team's id,
// this device's key and its name as the relay holds it; none when the channel refuses. The desktop owns the channels
// and gives this for a link that carries a hand-off.
using HandoffWords = std::function<std::optional<std::string>(
    std::string_view team_id, const relay_crypto::DeviceKey& key, std::string_view device_name)>;

// A join request that the relay accepted and the other computer has still to confirm.
class PendingJoin {
 public:
  // Sends the request under `device_name` cleaned for the relay ("Computer" when nothing is
  // left); the relay's safety words must be the words this computer computes from
  // the team, the code and its own key (SafetyMismatch otherwise), so a relay cannot put
  // a key of its own between the two Macs. A link with a hand-off shows the hand-off's
  // words instead, which the other computer computes over the same key (SafetyMismatch when
  // there are none).
  static SyncResult<PendingJoin> request_as(LinkTarget link, std::string_view device_name,
                                            relay_crypto::DeviceKey key, HandoffWords handoff = {},
                                            JoinClock clock = {});

  // The first wait after a transient failure; each further one doubles, up to the longest.
  static constexpr std::chrono::seconds kFirstWait{2};
  static constexpr std::chrono::seconds kLongestWait{60};
  // However long the relay keeps the link, this computer waits at most this long for the other.
  static constexpr std::uint64_t kJoinLifetime = 600;

  const std::string& team_name() const { return team_name_; }
  const std::string& words() const { return words_; }
  const RelayUrl& url() const { return session_->url(); }

  // The joined device once the other computer confirmed; none while the request still waits,
  // also after a transient failure (the next poll is then held back, 2 s doubling to 60 s
  // or the relay's own rate-limit wait) or before that time; JoinRefused once the deadline
  // passed. The caller may poll as often as it likes.
  SyncResult<std::optional<JoinedDevice>> poll() const;
  // Withdraws the request on the relay; when the other computer has confirmed it already, this
  // device leaves the team again, as far as it can, and that counts as withdrawn too.
  SyncStatus cancel() const;

 private:
  struct Schedule;

  PendingJoin(std::shared_ptr<Session> session, SecretText code, std::string team_name, std::string words,
              std::uint64_t deadline, JoinClock clock, std::string device_name);
  // Nothing, or JoinRefused once the deadline came.
  SyncResult<std::optional<JoinedDevice>> still_waiting() const;
  void wait_after_failure() const;

  std::shared_ptr<Session> session_;
  SecretText code_;
  std::string team_name_;
  std::string words_;
  std::uint64_t deadline_ = 0;  // Unix seconds
  JoinClock clock_;
  std::string device_name_;  // as the relay holds it
  std::shared_ptr<Schedule> schedule_;
};

// The relay copy as downloaded: its verified file (removed when dropped) and its head.
struct RelayDownload {
  TempFile copy;
  transport::RemoteHead head;
};

// What the new local vault became.
struct AdoptedVault {
  std::string vault_id;  // the vault's own sync identity
  std::uint64_t device_id = 0;
};

class RelayTransport;

// This computer as a device of the relay team, signed in.
class JoinedDevice {
 public:
  // `device_name` is this computer's name as the relay holds it, which its sync copies carry.
  JoinedDevice(std::shared_ptr<Session> session, std::string team_name, std::string device_name = {})
      : session_(std::move(session)), notes_(std::make_shared<HeadNotes>()), team_name_(std::move(team_name)),
        device_name_(std::move(device_name)) {}

  const RelayUrl& url() const { return session_->url(); }
  const std::string& team_id() const { return session_->team_id(); }
  const std::string& team_name() const { return team_name_; }
  std::uint64_t device_id() const { return session_->device_id().value_or(0); }

  // The relay's current copy into a work file of `state_dir`, its whole chain of heads
  // verified; RelayEmpty when there is none. `departed` is a head by a device that left the
  // account which the owner allowed this computer to take.
  SyncResult<RelayDownload> download_with(const fs::path& state_dir,
                                          std::optional<DepartedHead> departed = std::nullopt) const;
  // The same for exactly `head`, which the owner chose to take although the relay no longer
  // holds the heads that would verify its earlier history.
  SyncResult<RelayDownload> download_without_history(const fs::path& state_dir, const DepartedHead& head) const;
  // The newest head that waits because its signer left the account, and the head refused for
  // its unverifiable history, as the last download found them.
  std::optional<DepartedHead> waiting_head() const { return notes_->waiting(); }
  std::optional<DepartedHead> unverified_history_head() const { return notes_->history(); }
  // The account's device list was fetched at `at`: a signer it does not name is unknown.
  void note_device_list(std::chrono::steady_clock::time_point at) const { notes_->note_device_list(at); }
  // Makes the vault file `target` from the download, opened with `passphrase`, gives it this
  // device's seat in the team (with the relay's pin, if it has one), writes its relay sync
  // state to `state_path` and tells the relay that this computer holds the version. The copy must
  // be of the vault the head names (OtherVault); a state already at `state_path` is
  // AlreadyEnabled. On failure no vault file is left behind.
  SyncResult<AdoptedVault> adopt(const RelayDownload& download, const fs::path& target, const fs::path& state_path,
                                 std::string_view passphrase) const;
  // Gives the open vault `vault`, a copy of the team's vault already on this computer, this
  // device's seat in the team and writes its relay sync state to `state_path`, with no relay
  // version taken yet: the first round merges the relay copy into it.
  SyncStatus seat(vault::Vault& vault, const fs::path& state_path) const;
  // Removes this device from the team again (the join was given up).
  SyncStatus cancel() const;
  // The session's signer policy, for a device of an account store whose policy the desktop
  // refreshes; none otherwise.
  const std::shared_ptr<SignerSlot>& signers() const { return signers_; }
  void set_signers(std::shared_ptr<SignerSlot> slot) { signers_ = std::move(slot); }

 private:
  SyncStatus store_seat(vault::Vault& vault) const;
  // The relay's certificate pin and other ways, for a relay reached under a pin.
  SyncStatus store_trust(vault::Vault& vault) const;
  SyncResult<RelayDownload> download_on(const fs::path& state_dir, RelayTransport& transport) const;

  std::shared_ptr<Session> session_;
  std::shared_ptr<HeadNotes> notes_;
  std::shared_ptr<SignerSlot> signers_;
  std::string team_name_;
  std::string device_name_;
};

}  // namespace tovrel::sync::relay
