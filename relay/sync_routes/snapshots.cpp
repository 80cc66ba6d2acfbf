/*
 * Moves snapshots in and out of a team's folder and keeps the files in step with the head rows in
 * the store. A push goes through cheap checks on its headers, then streams into a temporary file,
 * and only then takes the sync lock to compare the head again, rename the file and store the row.
 * Downloads and deletes take the same lock around their own row and file steps. Pushes and deletes
 * notify once their transaction is done, which wakes the long polls waiting in head(). Transfer
 * slots and temporary files are released by their destructors, so an early return needs no cleanup
 * of its own.
 */
#include "relay/sync_routes/snapshots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/random.hpp"
#include "relay/hub/core.hpp"
#include "relay/store_teams/snapshot_files.hpp"
#include "relay/sync_routes/long_poll.hpp"
#include "relay/store_teams/store.hpp"

namespace tovrel_relay::server::sync {
namespace {

namespace fs = std::filesystem;
using error::RelayError;
using error::RelayStatus;


SyncError fails(RelayError error) { return SyncError{std::move(error), std::nullopt, std::nullopt}; }
SyncError fails(std::string code, std::string message) { return fails(RelayError{std::move(code), std::move(message)}); }

// The version goes both into the text and into etag, so a client can retry from the answer alone.
SyncError moved(std::uint64_t version) {
  return SyncError{{"precondition_failed", fmt::format("The current version is {}. Read the head and try again.", version)},
                   version, std::nullopt};
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Takes plain decimal digits, with no sign or blank; leading zeros are fine, so "007" gives 7.
std::optional<std::uint64_t> digits(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. For 18446744073709551616 the value so far is
    // 1844674407370955161 and the last digit 6 allows at most 1844674407370955160, so it is
    // refused; a last digit of 5 still fits.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A refused push: one throttled "sync_refused" row, then its answer.
SyncError refused(Core& team, std::uint64_t now, std::string_view reason, SyncError answer) {
  team.audit().refusal(*team.store(), now, "sync", "sync_refused", Json{{"reason", reason}});
  return answer;
}

SyncError head_invalid(Core& team, std::uint64_t now, std::string_view reason) {
  return refused(team, now, reason,
                 fails("sync_head_invalid", fmt::format("The sync head fails the {} check. Nothing is stored.", reason)));
}

// The seen mark goes first on every route and never stops one.
void mark_seen(Core& team, const Caller& caller, std::uint64_t now) {
  (void)team.store()->with([&](Connection& conn) { return seen(conn, caller.device_id, now); });
}

// Flushes the directory's own entries, which an fsync of a file inside it does not cover; a rename
// needs this to outlast a crash.
bool sync_folder(const fs::path& dir) {
  tovrel::files::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

// An upload in progress: a new 0600 file that goes when the push ends, unless it was kept.
class TempFile {
 public:
  static SyncResult<TempFile> create(const fs::path& dir, std::uint64_t version) {
    std::array<std::uint8_t, 8> random{};
    if (!tovrel::fill_random(random)) return std::unexpected(fails("relay_error", "The system has no random source."));
    // Eight random bytes give 16 hex digits, so two pushes of the same version write to different
    // files. The .tmp ending is what maintenance() looks for when it sweeps.
    fs::path path = dir / fmt::format("{}.{}.tmp", version, tovrel::codec::hex_encode(random));
    // O_EXCL makes an existing name an error instead of sharing or truncating that file.
    tovrel::files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return std::unexpected(fails("relay_error", "The snapshot cannot be written."));
    return TempFile(std::move(path), std::move(fd));
  }
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)), kept_(other.kept_) {
    // The moved-from object must not unlink the path, which now belongs to the new one.
    other.kept_ = true;
  }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!kept_) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }
  // Called once the file has been renamed: the temporary name is gone by then, and the destructor
  // has nothing left to remove.
  void keep() { kept_ = true; }

 private:
  TempFile(fs::path path, tovrel::files::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  fs::path path_;
  tovrel::files::UniqueFd fd_;
  bool kept_ = false;
};

// A write may take only part of the data: if 40000 of 65536 bytes go out, the next round writes
// the other 25536. An interrupted call is repeated, and a result of 0 counts as failure so that
// the loop cannot spin.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Streams the body into the file while hashing it; its length and hash.
struct Streamed {
  // Counts the bytes received, which may be more than were written or hashed when the body is too
  // long.
  std::uint64_t total = 0;
  sync_head::Hash sha256{};
};
// Returns an error only when the file cannot be written. A body that is too short, too long or
// broken off shows in total, which the caller must compare with the declared length before it
// relies on the hash.
SyncResult<Streamed> stream_body(plainhttp::Reader& body, const TempFile& file, std::uint64_t length) {
  std::vector<std::uint8_t> buffer(kStreamChunk);
  tovrel::crypto::Sha256 hash;
  Streamed out;
  while (true) {
    auto n = body.read(buffer);
    if (!n) {
      if (n.error().kind == tovrel::io::IoKind::interrupted) continue;
      // A read error ends the loop like the end of the body; the bytes missing then make total
      // fall short.
      break;
    }
    if (*n == 0) break;
    if (out.total + *n > length) {
      // The excess is counted but not written, so the file never grows past length, and total ends
      // up above it. With a length of 12 and 22 bytes read at once, total is 22 and the file stays
      // empty.
      out.total += *n;
      break;
    }
    out.total += *n;
    hash.update(std::span(buffer).first(*n));
    if (!write_all(file.fd(), buffer.data(), *n)) {
      return std::unexpected(fails("relay_error", "The snapshot cannot be written."));
    }
  }
  out.sha256 = hash.finish();
  return out;
}

}  // namespace

std::optional<std::uint64_t> parse_if_match(std::string_view value) {
  value = trimmed(value);
  // The size test comes first because a lone quote is both front and back, and would otherwise
  // pass as a pair.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  return digits(trimmed(value.substr(1, value.size() - 2)));
}

// The first check that fails decides the answer, so the order of the checks is part of what a
// client sees.
error::RelayResult<PushRequest> PushRequest::from_headers(const plainhttp::Headers& headers) {
  if (plainhttp::header_value(headers, "Transfer-Encoding")) {
    return tovrel::fail("invalid_request", "Send the snapshot with Content-Length, not Transfer-Encoding.");
  }
  const auto length_text = plainhttp::header_value(headers, "Content-Length");
  const auto length = length_text ? digits(trimmed(*length_text)) : std::nullopt;
  if (!length) return tovrel::fail("invalid_request", "Content-Length is required.");
  const auto if_match_text = plainhttp::header_value(headers, "If-Match");
  const auto if_match = if_match_text ? parse_if_match(*if_match_text) : std::nullopt;
  if (!if_match) return tovrel::fail("invalid_request", "If-Match is required: the version in quotes, such as \"0\".");
  const auto head_text = plainhttp::header_value(headers, "X-Tovrel-Sync-Head");
  const auto signature_text = plainhttp::header_value(headers, "X-Tovrel-Sync-Signature");
  if (!head_text || !signature_text) {
    return tovrel::fail("invalid_request", "X-Tovrel-Sync-Head and X-Tovrel-Sync-Signature are required.");
  }
  auto head = sync_head::SignedHead::from_headers(trimmed(*head_text), trimmed(*signature_text));
  if (!head) return tovrel::fail("invalid_request", "The sync head does not follow the grammar.");
  // Comes after the head is parsed, so a bad head is reported before an excessive length. The
  // team's own limit is applied later, in push().
  if (*length > sync_head::kMaxSnapshotBytes) return tovrel::fail("payload_too_large", "The snapshot is larger than 64 MiB.");
  return PushRequest{*if_match, *length, std::move(*head)};
}

std::optional<TransferSlot> TransferSlot::take(Core& team) {
  if (!take_unit(team.transfers(), team.limits().sync_transfers)) return std::nullopt;
  if (!take_unit(*team.counters().transfers, team.config().sync_transfers)) {
    // No TransferSlot exists yet to give the team's unit back, so it is returned by hand when the
    // relay-wide count is full.
    team.transfers().fetch_sub(1);
    return std::nullopt;
  }
  return TransferSlot(&team);
}

TransferSlot::~TransferSlot() {
  // A moved-from slot has a null team and returns nothing; otherwise one transfer would be given
  // back twice.
  if (!team_) return;
  team_->transfers().fetch_sub(1);
  team_->counters().transfers->fetch_sub(1);
}

namespace {

SyncError no_slot() { return fails("busy", "The snapshot transfers are in use. Try again in a moment."); }

// Steps 5 to 12 of a push: the head against the device key and the current head.
SyncResult<std::optional<HeadRow>> check_head(Core& team, const Caller& caller, const PushRequest& request,
                                              std::uint64_t now) {
  auto context = team.store()->with([&](Connection& conn) { return push_context(conn, caller.device_id); });
  if (!context) return std::unexpected(fails(context.error()));
  // No head counts as version 0, so the first push sends If-Match "0" and a head of version 1.
  const std::uint64_t current_v = context->current ? context->current->version : 0;
  // Comes before the checks on the head itself, so a device that is merely behind learns the
  // current version instead of being told its head is invalid.
  if (request.if_match != current_v) return std::unexpected(refused(team, now, "if_match", moved(current_v)));
  const auto& head = request.head.head;
  if (head.team_id != team.id() || head.device_id != caller.device_id) {
    return std::unexpected(head_invalid(team, now, "device"));
  }
  // Uses the public key read in the same store call as the current head, not one supplied by the
  // request.
  if (!request.head.verifies(context->public_key)) return std::unexpected(head_invalid(team, now, "signature"));
  if (head.version != current_v + 1) return std::unexpected(head_invalid(team, now, "version"));
  const sync_head::Hash zero{};
  // The new head must name the hash of the one it follows. The first head of a chain has nothing
  // to follow and must carry an all-zero hash there.
  const bool linked = context->current
                          ? std::ranges::equal(context->current->head_sha256, head.previous_sha256)
                          : head.previous_sha256 == zero;
  if (!linked) return std::unexpected(head_invalid(team, now, "previous"));
  if (context->current && context->current->vault_id != head.vault_id) {
    return std::unexpected(head_invalid(team, now, "vault id"));
  }
  // Ties Content-Length to the signed size, so the length enforced while streaming is the one the
  // device signed.
  if (request.length != head.size) return std::unexpected(head_invalid(team, now, "size"));
  return std::move(context->current);
}

}  // namespace

SyncResult<api::SyncHeadView> push(Core& team, const Caller& caller, const PushRequest& request,
                                   plainhttp::Reader& body, const Reauthenticate& again, std::uint64_t now) {
  mark_seen(team, caller, now);
  const auto limits = team.limits();
  if (request.length > limits.sync_bytes) {
    return std::unexpected(refused(
        team, now, "too_large",
        fails("payload_too_large", fmt::format("The snapshot is larger than the team's limit of {} bytes.", limits.sync_bytes))));
  }
  auto admitted = team.store()->with(
      [&](Connection& conn) { return admit_push(conn, team, now, limits.sync_pushes_per_hour, request.length); });
  if (!admitted) return std::unexpected(fails(admitted.error()));
  // A number in the result means the push was not admitted: it is the seconds to wait, sent in the
  // message and as retry_after.
  if (const auto* wait = std::get_if<std::uint64_t>(&*admitted)) {
    return std::unexpected(SyncError{
        {"rate_limited",
         fmt::format("The team pushed its 512 MiB of snapshots for this hour. Try again in {} seconds.", *wait)},
        std::nullopt, *wait});
  }
  // Declared before the temporary file and so destroyed after it: on an early return the file is
  // removed before the transfer is given back.
  auto slot = TransferSlot::take(team);
  if (!slot) return std::unexpected(no_slot());
  auto current_head = check_head(team, caller, request, now);
  if (!current_head) return std::unexpected(current_head.error());
  // What check_head saw is remembered here, because no lock is held while the body streams and the
  // head may change meanwhile.
  const std::uint64_t read_version = *current_head ? (*current_head)->version : 0;
  const auto read_hash = *current_head ? (*current_head)->head_sha256 : std::vector<std::uint8_t>(32, 0);

  const fs::path dir = team.config().sync_dir(team.id());
  if (!store::prepare_dir(dir)) return std::unexpected(fails("relay_error", "The snapshot folder cannot be created."));
  const std::uint64_t version = request.head.head.version;
  // The temporary file lies in the folder of the final one, which keeps the later rename within
  // one directory.
  auto file = TempFile::create(dir, version);
  if (!file) return std::unexpected(file.error());
  auto streamed = stream_body(body, *file, request.length);
  if (!streamed) return std::unexpected(streamed.error());
  if (streamed->total != request.length) {
    return std::unexpected(
        refused(team, now, "length", fails("invalid_request", "The body does not have Content-Length bytes.")));
  }
  // The bytes are flushed before the rename, so that after a crash the final name does not stand
  // for contents that never reached the disk.
  if (::fsync(file->fd()) != 0) return std::unexpected(fails("relay_error", "The snapshot cannot be written."));
  if (streamed->sha256 != request.head.head.snapshot_sha256) return std::unexpected(head_invalid(team, now, "hash"));

  const std::uint64_t later = now_unix();
  // The body may take long to arrive, so the credentials are checked again at the present time.
  // They must still give the same device, and the fresh caller is the one the store is handed.
  auto still = again(later);
  if (!still) return std::unexpected(fails(still.error()));
  if (still->device_id != caller.device_id) return std::unexpected(fails(error::unauthenticated()));

  std::unique_lock sync_lock(team.sync_lock());
  auto latest = team.store()->with([](Connection& conn) { return current(conn); });
  if (!latest) return std::unexpected(fails(latest.error()));
  const std::uint64_t latest_version = *latest ? (*latest)->version : 0;
  // The version alone is not enough: if the chain was deleted and pushed anew while the body
  // streamed, version 1 may again be version 1 but with another hash. When no head was read, there
  // must still be none.
  const bool same_hash = *latest ? (*latest)->head_sha256 == read_hash : read_version == 0;
  if (latest_version != read_version || !same_hash) {
    return std::unexpected(refused(team, now, "if_match", moved(latest_version)));
  }
  const fs::path final_path = store::snapshot_path(dir, version);
  // The file takes its final name before the row is stored, so a stored head already has its file.
  // If the transaction fails, the file is removed again.
  if (::rename(file->path().c_str(), final_path.c_str()) != 0) {
    return std::unexpected(fails("relay_error", "The snapshot cannot be moved into place."));
  }
  file->keep();
  (void)sync_folder(dir);
  auto stored = team.store()->tx(
      [&](Connection& conn) { return store_pushed_head(conn, team, *still, now, request.head); });
  if (!stored) {
    ::unlink(final_path.c_str());
    return std::unexpected(fails(stored.error()));
  }
  // Keeps the current and the previous file: after version 5 is stored, 3.bin goes and 4.bin
  // stays. The guard also keeps the unsigned subtraction from wrapping at version 1.
  if (version > 2) ::unlink(store::snapshot_path(dir, version - 2).c_str());
  sync_lock.unlock();
  // Comes after the transaction, so a poll woken by it reads the new head.
  team.notifier().notify();
  return std::move(*stored);
}

SyncResult<OpenSnapshot> open_snapshot(Core& team, const Caller& caller, std::uint64_t version, std::uint64_t now) {
  mark_seen(team, caller, now);
  // Held from the row check until the file is open, so that a push or delete cannot unlink the
  // file in between. Once open, the descriptor stays readable even if the name goes.
  std::unique_lock sync_lock(team.sync_lock());
  auto found = team.store()->with([&](Connection& conn) { return snapshot_row(conn, version); });
  if (!found) return std::unexpected(fails(found.error()));
  // With version 5 current, 5 and 4 are served. An older row may still exist, but its file has
  // been removed.
  const bool servable = found->row && (version == found->current || version + 1 == found->current);
  if (!servable) return std::unexpected(fails("not_found", "No such snapshot."));
  const fs::path path = store::snapshot_path(team.config().sync_dir(team.id()), version);
  tovrel::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::unexpected(fails("not_found", "No such snapshot."));
    return std::unexpected(fails("relay_error", "The snapshot cannot be read."));
  }
  sync_lock.unlock();
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(fails("relay_error", "The snapshot cannot be read."));
  if (static_cast<std::uint64_t>(info.st_size) != found->row->size) {
    return std::unexpected(fails("relay_error", "The snapshot file does not match its head."));
  }
  // Taken last, so a request that ends in an error above never occupies a transfer.
  auto slot = TransferSlot::take(team);
  if (!slot) return std::unexpected(no_slot());
  return OpenSnapshot{std::move(fd), std::move(*found->row), std::move(*slot)};
}

error::RelayStatus record_fetch(Core& team, const Caller& caller, std::uint64_t version, std::uint64_t now) {
  return team.store()->tx([&](Connection& conn) { return audit_fetch(conn, team, caller, now, version); });
}

namespace {

// The head for a poll that a change woke, read once for all the polls it woke with the same
// `since`: each would otherwise wait its turn at the store's connection, a thousand reads
// one after the other for one new head. A read that began after the change is as fresh as
// any of theirs; a poll that was not waiting when the count moved reads for itself.
RelayResult<api::SyncHeadView> woken_view(Core& team, std::uint64_t counter, std::uint64_t since) {
  // Held across the store read on purpose: the other woken polls queue here and then find the
  // finished view.
  std::lock_guard lock(team.head_read_mutex());
  SharedHeadRead& shared = team.head_read();
  // The view depends on since as well as on the counter, so a poll with another since reads again
  // and replaces the shared entry. A failed read is not kept, and the next poll tries for itself.
  if (!shared.view || shared.counter != counter || shared.since != since) {
    auto read = team.store()->with([&](Connection& conn) { return view(conn, since); });
    if (!read) return std::unexpected(read.error());
    shared = SharedHeadRead{counter, since, std::make_shared<const api::SyncHeadView>(std::move(*read))};
  }
  return *shared.view;
}

}  // namespace

SyncResult<api::SyncHeadView> head(Core& team, const Caller& caller, std::uint64_t since, std::uint64_t wait,
                                   std::uint64_t now) {
  mark_seen(team, caller, now);
  const PollHold hold(team, kHeadSeat, caller.device_id, wait);
  std::optional<std::uint64_t> waited_on;
  while (true) {
    // Must be read before the view. A change landing between the two then leaves the counter
    // behind, and wait_round returns at once; in the other order that change would be slept
    // through until the round ends.
    const auto counter = team.notifier().version();
    auto seen_view = waited_on && *waited_on != counter
                         ? woken_view(team, counter, since)
                         : team.store()->with([&](Connection& conn) { return view(conn, since); });
    if (!seen_view) return std::unexpected(fails(seen_view.error()));
    // Tested after the read, so even a poll that ran out of time answers with a view it has just
    // read. With a wait of 0 the first pass always answers.
    if (seen_view->version != since || hold.over()) return std::move(*seen_view);
    hold.wait_round(counter);
    waited_on = counter;
  }
}

SyncResult<Json> receipt(Core& team, const Caller& caller, std::uint64_t version, std::uint64_t now) {
  mark_seen(team, caller, now);
  auto stored = team.store()->tx([&](Connection& conn) { return store_receipt(conn, team, caller, now, version); });
  if (!stored) return std::unexpected(fails(stored.error()));
  return std::move(*stored);
}

SyncResult<api::SyncDeleted> delete_all(Core& team, const Caller& caller, std::uint64_t if_match, std::uint64_t now) {
  std::unique_lock sync_lock(team.sync_lock());
  auto current_v = team.store()->with([](Connection& conn) { return current_version(conn); });
  if (!current_v) return std::unexpected(fails(current_v.error()));
  if (if_match != *current_v) return std::unexpected(moved(*current_v));
  // With no chain there is nothing to delete, so neither a transaction nor a notification follows.
  if (*current_v == 0) return api::SyncDeleted{0};
  // The rows go before the files. A file left behind by a crash in between is not served, since
  // open_snapshot needs its row, and a later push of that version renames over it.
  auto deleted = team.store()->tx([&](Connection& conn) { return delete_chain(conn, team, caller, now, *current_v); });
  if (!deleted) return std::unexpected(fails(deleted.error()));
  std::error_code ec;
  // With the error code given, a folder that does not exist yields an empty loop instead of an
  // exception.
  for (const auto& file : fs::directory_iterator(team.config().sync_dir(team.id()), ec)) {
    if (store::is_snapshot_name(file.path().filename().string())) ::unlink(file.path().c_str());
  }
  sync_lock.unlock();
  team.notifier().notify();
  return api::SyncDeleted{*current_v};
}

error::RelayStatus maintenance(Core& team, std::uint64_t now) {
  // A configured 0 is raised to 1, so pruning is never asked to keep no head at all.
  const auto keep = std::max<std::uint64_t>(team.config().sync_keep, 1);
  if (auto pruned = team.store()->with([&](Connection& conn) { return prune_heads(conn, keep); }); !pruned) {
    return pruned;
  }
  std::error_code ec;
  for (const auto& file : fs::directory_iterator(team.config().sync_dir(team.id()), ec)) {
    if (!file.path().filename().string().ends_with(".tmp")) continue;
    struct stat info{};
    // The file may have been renamed or removed by its push since it was listed; it is then
    // skipped.
    if (::lstat(file.path().c_str(), &info) != 0) continue;
    const auto modified = static_cast<std::uint64_t>(std::max<std::int64_t>(info.st_mtime, 0));
    // Each write moves the time forward, so the age counts from the last one: 3601 seconds goes,
    // 3600 stays. Adding to the file's time instead of subtracting from now avoids an unsigned
    // wrap when that time lies in the future.
    if (modified + kStaleUpload < now) ::unlink(file.path().c_str());
  }
  return {};
}

}  // namespace tovrel_relay::server::sync
