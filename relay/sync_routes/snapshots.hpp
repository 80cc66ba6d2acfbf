// Snapshot sync of a relay team: devices push whole encrypted snapshots with a signed head,
// long-poll for the head, download the current or the previous snapshot, report the
// version they applied and, as the owner, delete the chain. The relay keeps the chain in
// the team store and the newest two snapshot files in the team's sync folder; it checks a
// head's grammar, signature and links and the bytes' size and hash, never their contents.
//
// Thread-safety: requests of one team run on several threads. The team's sync lock orders
// a push's commit, a delete and a download's row check with its file opening; it is always
// taken before the store's connection lock and never held while a body streams.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "common/unique_fd.hpp"
#include "relay/plainhttp/common.hpp"
#include "relay/plainhttp/stream.hpp"
#include "relay/sync_routes/sync_store.hpp"

namespace tovrel_relay::server::sync {

// A sync refusal with what its answer carries beside the body: the current version (ETag)
// or the seconds to wait (Retry-After).
struct SyncError {
  error::RelayError error;
  std::optional<std::uint64_t> etag;
  std::optional<std::uint64_t> retry_after;
};
template <class T>
using SyncResult = tovrel::Expected<T, SyncError>;

// The body of a push is read through a buffer of this size.
inline constexpr std::size_t kStreamChunk = 65536;
// Temporary files a crash left behind go after this many seconds.
inline constexpr std::uint64_t kStaleUpload = 3600;
// Long polls wait at most this long, and look again at least this often.
inline constexpr std::uint64_t kMaxWaitSeconds = 25;
inline constexpr auto kPollRound = std::chrono::milliseconds(500);
// The seat kind of head long polls in the team's poll seats.
inline constexpr std::string_view kHeadSeat = "sync_head";

// "N" within double quotes, white space trimmed outside and inside; 1 to 20 digits.
std::optional<std::uint64_t> parse_if_match(std::string_view value);

// An upload's headers, judged before any body byte is read.
struct PushRequest {
  std::uint64_t if_match = 0;
  std::uint64_t length = 0;
  sync_head::SignedHead head;

  static error::RelayResult<PushRequest> from_headers(const plainhttp::Headers& headers);
};

// One team transfer and one relay transfer; dropping it gives both back.
class TransferSlot {
 public:
  static std::optional<TransferSlot> take(Core& team);
  TransferSlot(TransferSlot&& other) noexcept : team_(std::exchange(other.team_, nullptr)) {}
  TransferSlot& operator=(TransferSlot&&) = delete;
  ~TransferSlot();

 private:
  explicit TransferSlot(Core* team) : team_(team) {}
  Core* team_;
};

// The caller as the request's credentials give it now; the push checks it again once the
// body has arrived.
using Reauthenticate = std::function<error::RelayResult<Caller>(std::uint64_t now)>;

SyncResult<api::SyncHeadView> push(Core& team, const Caller& caller, const PushRequest& request,
                                   plainhttp::Reader& body, const Reauthenticate& again, std::uint64_t now);

// An opened snapshot with the head it answers with; the slot is held until it is sent.
struct OpenSnapshot {
  tovrel::files::UniqueFd file;
  HeadRow row;
  TransferSlot slot;
};
SyncResult<OpenSnapshot> open_snapshot(Core& team, const Caller& caller, std::uint64_t version, std::uint64_t now);
// After a download was sent whole: its first fetch by the device is audited.
error::RelayStatus record_fetch(Core& team, const Caller& caller, std::uint64_t version, std::uint64_t now);

// The head view, waiting up to `wait` seconds for a version other than `since`.
SyncResult<api::SyncHeadView> head(Core& team, const Caller& caller, std::uint64_t since, std::uint64_t wait,
                                   std::uint64_t now);
SyncResult<Json> receipt(Core& team, const Caller& caller, std::uint64_t version, std::uint64_t now);
// DELETE /v1/sync: the chain, the receipts and the files, when `if_match` is the current version.
SyncResult<api::SyncDeleted> delete_all(Core& team, const Caller& caller, std::uint64_t if_match, std::uint64_t now);

// The relay's sweep: heads pruned to the kept number, stale uploads removed.
error::RelayStatus maintenance(Core& team, std::uint64_t now);

}  // namespace tovrel_relay::server::sync
