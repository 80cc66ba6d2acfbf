// The join of this computer to a relay copy that another computer syncs: its phases with what each
// holds, the view the join screens draw of it, the sentence of a failed join, and the work
// of its background tasks (requesting, polling, downloading, adopting, ending).
//
// Thread-safety: a `Join` and the `Joining` record belong to the GUI thread. The pending
// join and the joined device are shared read-only with the tasks that use them; `sole`
// waits on a task's thread until the others let go.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/secret.hpp"
#include "owner/flows/task.hpp"
#include "sync/relay_client/join.hpp"
#include "sync/sync_error.hpp"

namespace tovrel::desktop::ui::sync::relay {

namespace tsync = ::tovrel::sync;
using tsync::relay::JoinedDevice;
using tsync::relay::PendingJoin;
using tsync::relay::RelayDownload;

// Where a join stands, in the order a join goes through them.
enum class Phase : std::uint8_t {
  Requesting,
  Waiting,
  Downloading,
  Downloaded,
  Adopting,
  // A vault already on this computer joins: the relay copy needs its passphrase typed, then relay
  // sync of that vault turns on with the joined device.
  Passphrase,
  Enabling,
  // A vault store of the hosted account becomes this computer's joined device; no other computer
  // confirms, since the account service already lists this computer in the store.
  Resolving,
  // A link of the relay where this computer has its hosted account: the account's stores are
  // looked through for the link's team before a link request is sent.
  LookingUp,
  // The download stopped at a copy that the owner decides about: one saved last by a device
  // that left the account, or one whose earlier versions this computer cannot verify.
  Departed,
  UnverifiedHistory,
};

// What looking through the account's stores for a link's team gave: the link request that
// the relay took, or the account's device of the store.
using Resolved = std::variant<PendingJoin, JoinedDevice>;

// The result of the adopt task: the new vault (or why not) and what a retry needs again.
struct Adopted {
  tsync::SyncResult<tsync::relay::AdoptedVault> result = tsync::fail(tsync::SyncErrorKind::NotEnabled);
  std::shared_ptr<const JoinedDevice> joined;
  std::shared_ptr<RelayDownload> download;
  std::string state_id;
  std::string name;
  std::filesystem::path path;
  SecretText passphrase;  // wiped once the vault is unlocked
};

struct Join {
  std::string relay;  // the link's relay address
  std::string name;   // the team's name, once the relay gave it
  std::string words;  // the six safety words, once the relay gave them
  std::optional<std::string> vault;  // the listed vault that joins; none: a new vault
  Phase phase = Phase::Requesting;

  std::optional<owner_check::TaskReceiver<tsync::SyncResult<PendingJoin>>> request;
  std::shared_ptr<const PendingJoin> pending;
  std::chrono::steady_clock::time_point next_poll{};
  std::optional<owner_check::TaskReceiver<tsync::SyncResult<std::optional<JoinedDevice>>>> poll;
  std::shared_ptr<const JoinedDevice> joined;
  std::optional<owner_check::TaskReceiver<tsync::SyncResult<RelayDownload>>> download;
  std::shared_ptr<RelayDownload> downloaded;
  std::optional<owner_check::TaskReceiver<Adopted>> adopt;
  // The joined device of an account store, or the sentence of why there is none.
  std::optional<owner_check::TaskReceiver<std::expected<JoinedDevice, std::string>>> resolve;
  // The account's store of the link's team as a joined device, else the link request sent
  // as on the other way; or the sentence of why neither.
  std::optional<owner_check::TaskReceiver<std::expected<Resolved, std::string>>> lookup;
  // The copy of the Departed or UnverifiedHistory question, as the owner is shown it: the
  // head, the question's sentence and the label of the button that takes the copy.
  std::optional<tsync::relay::DepartedHead> head;
  std::string signer;  // the display name of the head's signer
  std::string question;
  std::string take_label;
  // The head that the owner check under way would take; only an approval of it counts.
  std::optional<tsync::relay::DepartedHead> asked;
};

// The join flow's part of the app: the typed link, the join and the key made for a link.
struct Joining {
  // Capacity of the typed link; never grown while typing.
  static constexpr std::size_t kLinkCapacity = 4096;

  SecretBytes link = SecretBytes::zeroed(kLinkCapacity);
  std::optional<Join> join;
  // The link code and the key made for it, so that the same link pasted again after a
  // failed request presents the same device to the relay.
  std::optional<std::pair<SecretText, SecretBytes>> remembered_key;
  bool focus = false;  // the first field of the screen takes the keyboard focus once
};

// What a join screen shows of a join.
struct JoinView {
  enum class Kind : std::uint8_t {
    Sending,
    Words,
    Downloading,
    Ready,
    Opening,
    OtherPassphrase,
    Departed,
    UnverifiedHistory
  };
  Kind kind = Kind::Sending;
  std::string text;    // the safety words, the vault's name, or the question's sentence
  std::string button;  // the label of the button that takes a questioned copy
  friend bool operator==(const JoinView&, const JoinView&) = default;
};

// The memory id under which the button of a question (Departed or UnverifiedHistory) leaves
// the owner's choice for the join's next step, which asks the owner.
constexpr std::string_view question_choice(JoinView::Kind question) {
  return question == JoinView::Kind::Departed ? "sync-relay-take-departed" : "sync-relay-take-without-history";
}

// The view of `join` for the screen of `vault` (none: the open screen); none when the join
// belongs to another screen or there is none.
std::optional<JoinView> join_view(const std::optional<Join>& join, const std::optional<std::string>& vault);

// The sentence of a failed join.
std::string join_error(tsync::SyncError error);

// The owned value once no one else holds `shared`, looking every 50 ms; none after 120 s.
// For task threads only.
template <class T>
std::shared_ptr<T> sole(std::shared_ptr<T> shared) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (shared.use_count() > 1) {
    if (std::chrono::steady_clock::now() >= until) return nullptr;
    std::this_thread::sleep_for(50ms);
  }
  return shared;
}

// The note of a join that was cancelled on the relay, or none when the relay heard it.
std::optional<std::string> end_pending(std::shared_ptr<const PendingJoin> pending);
// Removes a joined device that will not be used again; the note when that failed.
std::optional<std::string> end_joined(std::shared_ptr<const JoinedDevice> joined);
// The adopt task: the new vault file at `adopted.path` from the download.
Adopted adopt(Adopted adopted, const std::filesystem::path& state_dir);

}  // namespace tovrel::desktop::ui::sync::relay
