/*
 * Moves one vault's encrypted copies to and from a relay and decides whether the relay's newest
 * head may be believed. Reading starts in head(), which fetches a view, judges the signer through
 * verdict() and checks the links from this device's version before accept() records the head;
 * fetch() then streams the copy that head describes. put() signs a new head on top of the relay
 * pair in the anchor, so head(), replacement_base() or set_anchor() has to fill that pair before a
 * push onto an existing copy. Requests run through the session's authed(), and the anchor's mutex
 * is released before a request starts.
 */
#include "sync/relay_client/relay_transport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/text.hpp"
#include "relay/device/keys.hpp"
#include "sync/relay_client/request.hpp"
#include "sync/relay_http/exchange.hpp"
#include "sync/work_files.hpp"

namespace tovrel::sync::relay {
namespace {

using transport::RemoteHead;
using transport::RemoteState;
using relay_crypto::SignedHead;

constexpr std::string_view kHeadHeader = "x-tovrel-sync-head";

// Interrupted marks a transfer that broke off with its outcome unknown. put() tests for it to ask
// the relay what happened, and download() turns it into RelayUnreachable.
ApiError transfer_failure() { return ApiError{ApiError::Interrupted{}}; }

// Pin and trust failures keep their own kinds, so the caller can tell a relay that is not trusted
// from a broken connection; the remaining errors count as an interrupted transfer.
ApiError from_http(relay_http::HttpError error) {
  if (error == relay_http::HttpError::PinMismatch) return local(SyncErrorKind::PinMismatch);
  if (error == relay_http::HttpError::Untrusted) return local(SyncErrorKind::RelayUntrusted);
  return transfer_failure();
}

// An empty `a` means no limit was set, so `b` stands alone.
std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, Clock::time_point b) {
  return a && *a < b ? *a : b;
}

// A write may take fewer bytes than offered, so the loop goes on with the rest. A signal before
// any byte was written is retried, while a result of zero counts as failure, as the loop could
// otherwise spin without progress.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Both steps are needed: truncating leaves the file offset where it was, and the next write would
// then leave a gap of zeros at the start.
bool rewind(int fd) { return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0; }

}  // namespace

// The running position of a chain walk: the version and hash the next entry must build on.
struct RelayTransport::Walk {
  std::uint64_t since = 0;
  // Empty when the device has a version but no hash for it; walk_chain() then refuses, as there is
  // nothing to link the next entry to.
  std::optional<std::string> running;
};

// The anchor's relay pair stays empty here. Until a head check or set_anchor() fills it, a put
// without a base pushes version 1, and one with a base other than 0 fails with PreconditionFailed.
RelayTransport::RelayTransport(std::shared_ptr<Session> session, std::optional<std::string> vault_id,
                               std::uint64_t have_version, std::optional<std::string> have_head,
                               std::uint64_t size_limit)
    : session_(std::move(session)), vault_id_(std::move(vault_id)), size_limit_(size_limit) {
  anchor_.have_version = have_version;
  anchor_.have_head = std::move(have_head);
}

// Hands out a copy, so that callers can work through slow requests on one consistent state without
// holding the mutex.
Anchor RelayTransport::anchor() const {
  std::lock_guard lock(anchor_mutex_);
  return anchor_;
}

void RelayTransport::set_anchor(std::uint64_t version, std::string head_hash) {
  std::lock_guard lock(anchor_mutex_);
  // The departed mark belongs to the relay head. Merging head 7 and then setting the anchor to 7
  // keeps the mark that accept() left; moving to another version clears it.
  if (!anchor_.relay || anchor_.relay->first != version) from_departed_ = false;
  anchor_.have_version = version;
  // Copied here because the same string is moved into the relay pair next.
  anchor_.have_head = head_hash;
  anchor_.relay = std::pair(version, std::move(head_hash));
}

// The limit counts from the moment of the call, so a transfer takes this value once and uses it
// throughout.
std::optional<Clock::time_point> RelayTransport::copy_deadline() const {
  return earliest(deadline_, Clock::now() + kCopyCallLimit);
}

ApiResult<HeadView> RelayTransport::head_view(std::uint64_t since, Clock::duration wait) {
  // The cast drops fractions: a wait of 900 ms becomes 0 and asks for an immediate answer, while
  // 40 s is first cut to 25.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::min<Clock::duration>(wait, kLongestWait));
  std::string path = fmt::format("/v1/sync/head?since={}", since);
  if (seconds.count() > 0) path += fmt::format("&wait={}", seconds.count());
  return session_->authed<HeadView>(
      [&](const SecretText& token) -> ApiResult<HeadView> {
        relay_http::Request request;
        request.path = path;
        request.token = &token;
        request.wait = seconds;
        request.deadline = deadline_;
        request.cancel = session_->cancel();
        return call<HeadView>(session_->url(), request, session_->kept());
      },
      deadline_);
}

// Before the vault's id is known, only the team can be compared.
bool RelayTransport::belongs_here(const relay_crypto::HeadFields& fields) const {
  return fields.team_id == session_->team_id() && (!vault_id_ || fields.vault_id == *vault_id_);
}

// A key that is on both the former and the allowed list does not count as departed, in line with
// verdict(), which looks at the allowed list first. Without a policy no key is departed.
bool departed_key(const Session& session, const SignerKey& key) {
  auto policy = session.signer_policy();
  if (!policy) return false;
  const auto [allowed, former] = policy->for_team(session.team_id());
  return std::ranges::find(former, key) != former.end() && std::ranges::find(allowed, key) == allowed.end();
}

bool RelayTransport::from_departed() const {
  std::lock_guard lock(anchor_mutex_);
  return from_departed_;
}

bool RelayTransport::allowed_departed(const DepartedHead& head) const {
  return allowed_departed_ && *allowed_departed_ == head;
}

// Works from the relay's claim to the account's: the device must be in the view's signer list, its
// key must verify the signature, and only then does the signer policy sort the key. Refused
// therefore means the head proves nothing, while Unlisted means a good signature by a key the
// account does not name.
RelayTransport::Verdict RelayTransport::verdict(const SignedHead& head, const HeadView& view, SignerKey* key_out) const {
  const auto signer = std::find_if(view.signers.begin(), view.signers.end(),
                                   [&](const Signer& s) { return s.device_id == head.fields.device_id; });
  if (signer == view.signers.end()) return Verdict::Refused;
  // A removed device's heads count only up to the last version it may have signed.
  if (signer->removed && (!signer->last_version || *signer->last_version < head.fields.version)) return Verdict::Refused;
  auto key = tovrel_relay::device::decode_public_key(signer->public_key);
  if (!key || !head.verifies(*key)) return Verdict::Refused;
  // Filled before the policy is asked, so callers also get the key of a departed or unlisted
  // signer; on Refused it is left untouched.
  if (key_out) *key_out = SignerKey(key->begin(), key->end());
  // An account store's relay lists whatever keys it likes; the account decides who signs.
  auto policy = session_->signer_policy();
  // With no policy there is no second list to ask, and the relay's own signer list is enough.
  if (!policy) return Verdict::Current;
  const auto [allowed, former] = policy->for_team(head.fields.team_id);
  if (std::ranges::find(allowed, *key) != allowed.end()) return Verdict::Current;
  if (std::ranges::find(former, *key) != former.end()) return Verdict::Departed;
  return Verdict::Unlisted;
}

SyncErrorKind RelayTransport::unlisted(const std::string& head_hash) const {
  // Signers fixed at the session's start never grow: waiting would not change the answer.
  if (!session_->shares_signers()) return SyncErrorKind::UnknownSigner;
  // Without notes the first meeting cannot be remembered, so the answer stays at waiting.
  if (!notes_) return SyncErrorKind::ChecksDeviceList;
  const auto seen = notes_->unlisted();
  // A different head starts a new wait, while the same head keeps its first time. For example, a
  // head first seen at second 100 still waits with a list fetched at 90, and becomes UnknownSigner
  // with one fetched at 130.
  if (!seen || seen->head_hash != head_hash) {
    notes_->note_unlisted(head_hash, std::chrono::steady_clock::now());
    return SyncErrorKind::ChecksDeviceList;
  }
  const auto listed = notes_->device_list();
  return listed && *listed > seen->seen_at ? SyncErrorKind::UnknownSigner : SyncErrorKind::ChecksDeviceList;
}

// Expects a head whose signer and links the caller has already checked. Size and digest are tested
// before the anchor changes, so a head refused here leaves it as it was. Only the relay pair
// moves: the device's own version follows through set_anchor().
SyncResult<RemoteState> RelayTransport::accept(const SignedHead& head, bool departed) {
  if (head.fields.size > size_limit_) return fail(SyncErrorKind::TooLarge);
  auto digest = codec::hex_decode(head.fields.content_sha256);
  // The digest is copied into a fixed array below, so a longer one would run past its end and a
  // shorter one would leave part of it zero.
  if (!digest || digest->size() != crypto::Sha256Digest{}.size()) return fail(SyncErrorKind::Damaged);
  const std::string hash = head.hash();
  {
    std::lock_guard lock(anchor_mutex_);
    anchor_.relay = std::pair(head.fields.version, hash);
    from_departed_ = departed;
  }
  if (notes_) notes_->accepted();
  RemoteState state{RemoteState::Kind::Present, {}};
  std::copy(digest->begin(), digest->end(), state.head.sha256.begin());
  state.head.version = head.fields.version;
  state.head.size = head.fields.size;
  state.head.signed_head = transport::SignedHead{hash, head.text};
  return state;
}

// True when the walk reached the head; false when the relay sent only part of the chain.
SyncResult<bool> RelayTransport::walk_chain(const HeadView& view, const SignedHead& head, Walk& walk) const {
  // With the device at 4 and the head at 7, the page must start at 5, and each entry must name the
  // hash of the one before. A page that ends at 6 gives false with the walk left at 6, and head()
  // asks for the rest from there.
  if (!walk.running) return fail(SyncErrorKind::ForkedCopy);
  if (view.chain.empty() || view.chain_from != walk.since + 1) return fail(SyncErrorKind::ForkedCopy);
  std::string last_text;
  for (const auto& entry : view.chain) {
    // The version beside the entry is the relay's unsigned word, so it has to equal the one inside
    // the signed text.
    auto parsed = SignedHead::from_wire(entry.head, entry.signature);
    if (!parsed || parsed->fields.version != entry.version) return fail(SyncErrorKind::ForkedCopy);
    if (parsed->fields.version != walk.since + 1 || parsed->fields.previous_head_sha256 != *walk.running) {
      return fail(SyncErrorKind::ForkedCopy);
    }
    if (!belongs_here(parsed->fields)) return fail(SyncErrorKind::ForkedCopy);
    // Older entries by a device that has since left are ordinary history; only the newest head is
    // held back for that, in head().
    switch (verdict(*parsed, view)) {
      case Verdict::Current:
      case Verdict::Departed: break;
      // Passes the newest head's hash, not the entry's, so one wait for the device list covers the
      // whole chain.
      case Verdict::Unlisted: return fail(unlisted(head.hash()));
      case Verdict::Refused: return fail(SyncErrorKind::ForkedCopy);
    }
    walk.since = parsed->fields.version;
    walk.running = parsed->hash();
    // Moved out only after the entry's hash was taken.
    last_text = std::move(parsed->text);
  }
  if (walk.since > head.fields.version) return fail(SyncErrorKind::ForkedCopy);
  if (walk.since < head.fields.version) return false;
  // Reaching the right version is not enough: two different heads can carry the same number, and
  // the chain must end in the very head that was judged.
  if (last_text != head.text) return fail(SyncErrorKind::ForkedCopy);
  return true;
}

bool RelayTransport::takes_without_history(const SignedHead& head) const {
  return take_without_history_ && take_without_history_->first == head.fields.version &&
         take_without_history_->second == head.hash();
}

// Asks for the verdict again to get the signer's key. Only a head by a current device is noted for
// the owner to choose; for another signer the answer is plain Damaged.
SyncError RelayTransport::history_refused(const SignedHead& head, const HeadView& view) const {
  SignerKey key;
  if (verdict(head, view, &key) != Verdict::Current) return SyncErrorKind::Damaged;
  if (notes_) {
    notes_->note_history(
        DepartedHead{std::move(key), head.hash(), head.fields.device_id, head.fields.version, head.fields.signed_at});
  }
  return SyncErrorKind::HistoryUnverified;
}

// Reads the chain page by page, up to kHeadRounds pages. With a head at 120 and a first page of 1
// to 50, the next request asks for what follows 50. The first entry must name kNoPreviousHead,
// unless the relay starts later under one of the two exceptions of the first round.
SyncStatus RelayTransport::check_first_chain(const SignedHead& head, const HeadView& first_view) {
  const std::string head_hash = head.hash();
  HeadView view = first_view;
  std::uint64_t since = 0;
  std::string running(relay_crypto::kNoPreviousHead);
  for (int round = 0; round < kHeadRounds; ++round) {
    // The whole page is parsed before its links are checked, because a chain that starts late
    // takes its starting point from its first entry.
    std::vector<SignedHead> entries;
    for (const auto& entry : view.chain) {
      auto parsed = SignedHead::from_wire(entry.head, entry.signature);
      if (!parsed || parsed->fields.version != entry.version) return fail(SyncErrorKind::Damaged);
      entries.push_back(std::move(*parsed));
    }
    if (round == 0 && view.chain_from != 1) {
      // The relay must say itself that it keeps heads only from this point on; a page that merely
      // starts late does not pass as trimmed history.
      const bool dropped = view.chain_from && view.kept_from == view.chain_from && *view.chain_from > 1 &&
                           !entries.empty() && entries.front().fields.version <= head.fields.version;
      if (dropped) {
        // Counts both ends: a head at 120 with a first entry at 101 gives 20 kept heads. The
        // subtraction cannot wrap, as the first entry was just found to be no newer than the head.
        const std::uint64_t kept = head.fields.version + 1 - entries.front().fields.version;
        if (kept < kKeptHistoryThreshold && !takes_without_history(head)) return fail(history_refused(head, view));
      } else {
        // A relay that kept a single head by a departed device: the owner allowed exactly it.
        const bool lone = entries.size() == 1 && entries.front().text == head.text && allowed_departed_ &&
                          allowed_departed_->version == head.fields.version && allowed_departed_->head_hash == head_hash;
        if (!lone) return fail(SyncErrorKind::Damaged);
      }
      // Nothing before this entry can be checked, so its own claim becomes the start: an entry at
      // 101 sets since to 100 and passes the link test below, and the entries after it must link
      // as usual.
      since = entries.front().fields.version - 1;
      running = entries.front().fields.previous_head_sha256;
    }
    // Also guards the look at the last entry further down, which needs a page that is not empty.
    if (entries.empty() || view.chain_from != since + 1) return fail(SyncErrorKind::Damaged);
    for (const auto& entry : entries) {
      if (entry.fields.version != since + 1 || entry.fields.previous_head_sha256 != running) {
        return fail(SyncErrorKind::Damaged);
      }
      if (!belongs_here(entry.fields)) return fail(SyncErrorKind::Damaged);
      const bool is_head = entry.text == head.text;
      switch (verdict(entry, view)) {
        // The newest head's departed signer was settled by `head` itself.
        case Verdict::Current:
        case Verdict::Departed: break;
        case Verdict::Unlisted:
          // The owner's choice covers unknown signers in the history only, not the signer of the
          // newest head itself.
          if (!is_head && takes_without_history(head)) break;
          // Once a newer device list still does not name the signer, the question goes to the
          // owner; until then the caller is told to wait.
          if (unlisted(head_hash) == SyncErrorKind::UnknownSigner) return fail(history_refused(head, view));
          return fail(SyncErrorKind::ChecksDeviceList);
        case Verdict::Refused: return fail(SyncErrorKind::Damaged);
      }
      since = entry.fields.version;
      running = entry.hash();
    }
    if (since > head.fields.version) return fail(SyncErrorKind::Damaged);
    if (since == head.fields.version) {
      if (entries.back().text != head.text) return fail(SyncErrorKind::Damaged);
      return {};
    }
    auto next = head_view(since, Clock::duration::zero());
    if (!next) return fail(sync_error(next.error()));
    // Another Mac pushed meanwhile: the chain checked so far may not lead to the new head.
    if (next->version != head.fields.version) return fail(SyncErrorKind::RelayBusy);
    view = std::move(*next);
  }
  return fail(SyncErrorKind::Damaged);
}

// Each round fetches and judges the newest head afresh, while the walk keeps its progress, so a
// head that moves between two pages is simply followed further. A device without a version takes
// the first-take path and returns in the first round; the others must match their own head or
// reach the new one link by link.
SyncResult<RemoteState> RelayTransport::head() {
  const Anchor at = anchor();
  const std::uint64_t have = at.have_version;
  Walk walk{have, at.have_head};
  for (int round = 0; round < kHeadRounds; ++round) {
    auto view = head_view(walk.since, Clock::duration::zero());
    if (!view) return fail(sync_error(view.error()));
    // Version 0 stands for a relay without a copy. For a new device the anchor then says so too,
    // and the next put creates version 1.
    if (view->version == 0) {
      // A relay that lost or dropped the copy this device already took serves an old state.
      if (have != 0) return fail(SyncErrorKind::StaleCopy);
      std::lock_guard lock(anchor_mutex_);
      anchor_.relay = std::pair(std::uint64_t{0}, std::string(relay_crypto::kNoPreviousHead));
      return RemoteState{RemoteState::Kind::Empty, {}};
    }
    if (!view->head || !view->signature) return fail(SyncErrorKind::Damaged);
    auto head = SignedHead::from_wire(*view->head, *view->signature);
    if (!head || head->fields.version != view->version) return fail(SyncErrorKind::Damaged);
    if (head->fields.team_id != session_->team_id()) return fail(SyncErrorKind::Damaged);
    if (vault_id_ && head->fields.vault_id != *vault_id_) return fail(SyncErrorKind::OtherVault);
    SignerKey key;
    const Verdict said = verdict(*head, *view, &key);
    const DepartedHead named{key, head->hash(), head->fields.device_id, head->fields.version, head->fields.signed_at};
    switch (said) {
      case Verdict::Current: break;
      // A device that left the account may not move this one on to a copy it alone saved,
      // unless the owner allowed exactly this head.
      case Verdict::Departed:
        // Only a step forward is held back: a departed device's head at the version this vault
        // already has goes on to the checks below.
        if (head->fields.version > have && !allowed_departed(named)) {
          if (notes_) notes_->note_waiting(named);
          return fail(SyncErrorKind::WaitsForAccountDevice);
        }
        break;
      // An unknown signer of the newest head, once the device list was fetched, is a head
      // no device of the account made.
      case Verdict::Unlisted:
        return fail(unlisted(head->hash()) == SyncErrorKind::UnknownSigner ? SyncErrorKind::Damaged
                                                                          : SyncErrorKind::ChecksDeviceList);
      case Verdict::Refused: return fail(SyncErrorKind::Damaged);
    }
    if (notes_) notes_->note_served(named);
    const bool departed = said == Verdict::Departed;

    if (have == 0) {
      // Both version and hash must match, so another head under the approved number is refused as
      // well.
      if (approved_head_ && (approved_head_->first != head->fields.version || approved_head_->second != head->hash())) {
        return fail(SyncErrorKind::StaleCopy);
      }
      // Only an account decides who may sign: a team relay's own list is what a chain would
      // be checked against, so walking it proves nothing more than the newest head did.
      if (verify_first_chain_ && session_->key().is_account()) {
        if (auto checked = check_first_chain(*head, *view); !checked) return fail(checked.error());
      }
      return accept(*head, departed);
    }
    if (head->fields.version < have) return fail(SyncErrorKind::StaleCopy);
    // At equal versions the hashes decide: a different head under the same number is not the copy
    // this device took.
    if (head->fields.version == have) {
      if (!at.have_head || *at.have_head != head->hash()) return fail(SyncErrorKind::StaleCopy);
      return accept(*head, departed);
    }
    auto reached = walk_chain(*view, *head, walk);
    if (!reached) return fail(reached.error());
    if (*reached) return accept(*head, departed);
  }
  // The relay kept sending partial pages for all rounds without the chain reaching its head.
  return fail(SyncErrorKind::ForkedCopy);
}

SyncResult<std::uint64_t> RelayTransport::replacement_base(std::uint64_t since) {
  auto view = head_view(since, Clock::duration::zero());
  if (!view) return fail(sync_error(view.error()));
  std::pair<std::uint64_t, std::string> base(0, relay_crypto::kNoPreviousHead);
  if (view->version != 0) {
    if (!view->head) return fail(SyncErrorKind::Damaged);
    auto bytes = codec::base64url_decode(*view->head);
    if (!bytes) return fail(SyncErrorKind::Damaged);
    // Bytes that do not read as a head are replaced as they are; one that names another
    // vault is no copy of this one to replace.
    const std::string_view read(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Text that is not valid UTF-8 is never given to the parser and counts as unreadable.
    const auto fields = tovrel::text::is_valid_utf8(read) ? relay_crypto::HeadFields::parse(read) : std::nullopt;
    if (fields && vault_id_ && fields->vault_id != *vault_id_) return fail(SyncErrorKind::OtherVault);
    // Hashes the decoded bytes rather than parsed fields, so the replacing push can name even a
    // head that cannot be read.
    base = std::pair(view->version, relay_crypto::sha256_hex(*bytes));
  }
  std::lock_guard lock(anchor_mutex_);
  anchor_.relay = std::move(base);
  from_departed_ = false;
  return anchor_.relay->first;
}

// Builds version base + 1: on base 7 it signs head 8, names the hash of head 7 as its predecessor
// and sends If-Match "7", the condition that the relay still stands at 7. The file must not change
// during the call, as its size and digest are signed before the upload.
SyncResult<RemoteHead> RelayTransport::put(const fs::path& source, const crypto::Sha256Digest& sha256,
                                           std::optional<std::uint64_t> given_base) {
  const Anchor at = anchor();
  const std::uint64_t base = given_base ? *given_base : (at.relay ? at.relay->first : 0);
  std::string previous(relay_crypto::kNoPreviousHead);
  if (base != 0) {
    // A push names the head it builds on; one this transport never saw cannot be named.
    if (!at.relay || at.relay->first != base) return fail(SyncErrorKind::PreconditionFailed);
    previous = at.relay->second;
  }
  std::error_code ec;
  const auto size = fs::file_size(source, ec);
  if (ec) return fail(SyncErrorKind::Io);
  if (size > relay_crypto::kMaxCopyBytes || size > size_limit_) return fail(SyncErrorKind::TooLarge);
  const auto device = session_->device_id();
  if (!vault_id_ || !device) return fail(SyncErrorKind::NotEnabled);

  // The signed text fixes the copy's digest, size and place in the chain. A clock before 1970 is
  // raised to 0, since a negative time would wrap to a huge unsigned number.
  relay_crypto::HeadFields fields{*vault_id_,
                                  base + 1,
                                  codec::hex_encode(sha256),
                                  size,
                                  std::move(previous),
                                  session_->team_id(),
                                  *device,
                                  static_cast<std::uint64_t>(std::max<std::int64_t>(unix_now(), 0))};
  if (!fields.is_valid()) return fail(SyncErrorKind::Damaged);
  auto signature = session_->key().sign(codec::as_bytes(fields.text()));
  if (!signature) return fail(signature.error());
  auto head = SignedHead::with_signature(std::move(fields), std::move(*signature));
  if (!head) return fail(SyncErrorKind::Damaged);
  // Kept beyond the upload, because an interrupted push is recognised by comparing these exact
  // characters with the relay's head.
  const std::string head_b64 = head->head_b64();
  const auto deadline = copy_deadline();

  auto sent = session_->authed<NoValue>(
      [&](const SecretText& token) -> ApiResult<NoValue> {
        relay_http::Request request;
        request.method = "PUT";
        request.path = "/v1/sync/snapshot";
        request.body = relay_http::FileBody{source, size};
        request.headers.emplace_back(relay_http::HeaderName("If-Match"), fmt::format("\"{}\"", base));
        request.headers.emplace_back(relay_http::HeaderName("X-Tovrel-Sync-Head"), head_b64);
        request.headers.emplace_back(relay_http::HeaderName("X-Tovrel-Sync-Signature"), head->signature_b64());
        request.token = &token;
        request.deadline = deadline;
        request.cancel = session_->cancel();
        return call<NoValue>(session_->url(), request, session_->kept());
      },
      deadline, deadline);
  if (!sent && sent.error().is_interrupted()) {
    // The upload went out but its answer did not come back: the relay's head says whether
    // it took the push.
    auto view = head_view(base, Clock::duration::zero());
    if (!view) return fail(sync_error(view.error()));
    // After a push on base 7, only version 8 with this very head proves that the upload arrived;
    // version 8 alone could be another device's push.
    if (view->version != base + 1 || view->head != head_b64) return fail(SyncErrorKind::RelayUnreachable);
  } else if (!sent) {
    return fail(sync_error(sent.error()));
  }
  const std::string hash = head->hash();
  {
    std::lock_guard lock(anchor_mutex_);
    anchor_.relay = std::pair(base + 1, hash);
    from_departed_ = false;
  }
  return RemoteHead{sha256, base + 1, size, transport::SignedHead{hash, head->text}};
}

// The result is dropped, so the caller learns nothing of a failed receipt.
void RelayTransport::send_receipt(std::uint64_t version) {
  (void)session_->authed<NoValue>(
      [&](const SecretText& token) -> ApiResult<NoValue> {
        auto request = json_request("POST", "/v1/sync/receipt", &token, ReceiptBody{version});
        if (!request) return std::unexpected(ApiError{ApiError::Unreachable{}});
        request->deadline = deadline_;
        request->cancel = session_->cancel();
        return call<NoValue>(session_->url(), *request, session_->kept());
      },
      deadline_);
}

SyncResult<CopyResult> RelayTransport::fetch(const RemoteHead& head, const fs::path& destination) {
  // download() reads the signed text at its end without asking again whether it is there.
  if (!head.signed_head) return fail(SyncErrorKind::Damaged);
  if (head.size > size_limit_) return fail(SyncErrorKind::TooLarge);
  auto fetched = download(head, destination);
  // The descriptor was already closed when download() returned its error, so only the name is left
  // to remove.
  if (!fetched) {
    std::error_code ec;
    fs::remove(destination, ec);
  }
  return fetched;
}

SyncResult<CopyResult> RelayTransport::download(const RemoteHead& head, const fs::path& destination) {
  // The open fails if the name exists or is a symbolic link, so the copy goes into a new file that
  // only its owner can read. Reading is allowed too, as the descriptor itself is handed to the
  // caller.
  files::UniqueFd file(::open(destination.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) return fail(SyncErrorKind::Io);
  const auto deadline = copy_deadline();
  const RelayUrl& url = session_->url();
  std::string digest;
  std::optional<std::string> head_header;

  auto got = session_->authed<NoValue>(
      [&](const SecretText& token) -> ApiResult<NoValue> {
        // Each run of the callback starts from an empty file, so bytes of an earlier attempt
        // cannot end up in front of the new ones.
        if (!rewind(file.get())) return std::unexpected(local(SyncErrorKind::Io));
        // While a hold-off for this relay lasts, the refusal is made up here without a request. At
        // least 1 second is reported, as 300 ms would otherwise be cut to 0.
        if (auto left = limited(url.origin)) {
          const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*left).count();
          return std::unexpected(
              ApiError{ApiError::Relay{429, std::string(kRateLimited), static_cast<std::uint64_t>(std::max<long>(seconds, 1))}});
        }
        relay_http::Request request;
        request.path = fmt::format("/v1/sync/snapshot?version={}", head.version);
        request.token = &token;
        request.deadline = deadline;
        request.cancel = session_->cancel();
        // The answer is taken apart by hand here so that the body can go to the file in chunks
        // instead of being held in memory.
        auto awaited = relay_http::send_and_await(url, request);
        if (!awaited) return std::unexpected(from_http(awaited.error()));
        auto answer = relay_http::read_head(awaited->sent.conn, std::move(awaited->first), awaited->head_deadline,
                                            request.deadline);
        if (!answer) return std::unexpected(from_http(answer.error()));
        auto framing = relay_http::body_kind(answer->status, answer->headers);
        if (!framing) return std::unexpected(transfer_failure());
        relay_http::BodyReader reader(*framing, std::move(answer->source));
        if (answer->status != 200) {
          auto body = relay_http::read_limited(reader);
          if (!body) return std::unexpected(transfer_failure());
          auto refused = decode<NoValue>(relay_http::Answer{answer->status, std::move(answer->headers), std::move(*body)});
          // A body that decodes as success contradicts the status, so it is not taken as an
          // answer.
          if (refused) return std::unexpected(ApiError{ApiError::Unreachable{}});
          return std::unexpected(std::move(refused.error()));
        }
        head_header.reset();
        for (const auto& [name, value] : answer->headers) {
          if (name == kHeadHeader) {
            head_header = value;
            break;
          }
        }
        crypto::Sha256 hash;
        std::uint64_t received = 0;
        std::vector<std::uint8_t> chunk(kCopyChunk);
        for (;;) {
          auto n = reader.read(chunk);
          if (!n) return std::unexpected(transfer_failure());
          if (*n == 0) break;
          received += *n;
          // A relay that sends more than the head announced is cut off, not followed.
          if (received > head.size) return std::unexpected(transfer_failure());
          const std::span<const std::uint8_t> piece(chunk.data(), *n);
          hash.update(piece);
          if (!write_all(file.get(), piece)) return std::unexpected(local(SyncErrorKind::Io));
        }
        std::move(awaited->sent).finish(false, nullptr, url);
        // Write errors that the system held back can still surface here, before the copy is
        // reported as complete.
        if (::fsync(file.get()) != 0) return std::unexpected(local(SyncErrorKind::Io));
        // A body that ends early but cleanly is the wrong copy, not a broken transfer, and so is
        // reported as Damaged.
        if (received != head.size) return std::unexpected(local(SyncErrorKind::Damaged));
        digest = codec::hex_encode(hash.finish());
        return NoValue{};
      },
      deadline, deadline);
  if (!got) {
    if (got.error().is_interrupted()) return fail(SyncErrorKind::RelayUnreachable);
    return fail(sync_error(got.error()));
  }
  if (digest != codec::hex_encode(head.sha256)) return fail(SyncErrorKind::Damaged);
  // The header is optional, but when the relay sends one it must be the same signed text that
  // head() accepted.
  if (head_header && *head_header != codec::base64url_encode(codec::as_bytes(head.signed_head->text))) {
    return fail(SyncErrorKind::Damaged);
  }
  // Writing left the offset at the end; without this step the caller would read nothing.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return fail(SyncErrorKind::Io);
  return CopyResult{std::move(file), std::move(digest)};
}

}  // namespace tovrel::sync::relay
