/*
 * Takes a pasted device link to a local vault that syncs through the relay. The link is parsed
 * into a target, a join request is sent for it, and the pending join is polled until the relay
 * lets this device's key sign in. The joined device then downloads the copy under a checked head
 * and either builds a new vault from it or, for a vault already here, only stores its seat. The
 * pending join and the joined device share one session, so the key that asked is the key that
 * signs in. State files are written after the vault holds its seat, so a failed step before that
 * leaves no state behind.
 */
#include "sync/relay_client/join.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/json_fields.hpp"
#include "common/pin.hpp"
#include "common/text.hpp"
#include "relay/records_api/joins.hpp"
#include "relay/records_api/links.hpp"
#include "sync/folder_sync.hpp"
#include "sync/relay_client/devices.hpp"
#include "sync/relay_client/errors.hpp"
#include "sync/relay_client/member.hpp"
#include "sync/relay_client/link/paired_link.hpp"
#include "sync/relay_client/names.hpp"
#include "sync/relay_client/relay_transport.hpp"
#include "sync/relay_client/request.hpp"
#include "sync/state.hpp"
#include "vault/sync_copies/copies.hpp"
#include "vault/vault.hpp"

namespace tovrel::sync::relay {
namespace {

using namespace std::chrono_literals;

// One join call never waits longer for the relay.
constexpr std::chrono::seconds kJoinCallLimit{30};
// Tells a bare code from a full link. A bare code names no relay, so only this form uses the typed
// address.
constexpr std::string_view kLinkCodePrefix = "tovrel_lnk_";

// The link request and its withdrawal, by the relay's own records (relay/records_api/links.hpp).
using LinkRequestBody = tovrel_relay::api::LinkRequestRef;
using LinkCancelBody = tovrel_relay::api::LinkCancel;

// The relay's answer to a join request, by its own record (relay/records_api/joins.hpp): a
// team id of another form makes it unreadable, which counts as no answer, as another team's does.
using PendingAnswer = tovrel_relay::api::Pending;

// Worked out anew for each call, so a slow earlier call takes nothing from the next one's 30
// seconds.
Clock::time_point call_deadline() { return Clock::now() + kJoinCallLimit; }

SyncError bad_link() { return link::link_error(link::LinkRefusal::BadCode); }

// Failures after which the relay may well answer a little later.
bool transient(SyncError error) {
  // Decides whether a poll backs off and goes on or ends the join. JoinPending is not listed,
  // because poll handles it before asking here.
  switch (error.kind()) {
    case SyncErrorKind::RelayBusy:
    case SyncErrorKind::RelayUnreachable:
    case SyncErrorKind::Running:
      return true;
    // This kind covers many refusals, so the reason decides: a rate limit, a busy relay or a
    // general relay error may pass, while a refused join is final.
    case SyncErrorKind::Relay: {
      const auto why = error.relay_refusal();
      return why == RelayRefusal::RateLimited || why == RelayRefusal::Busy || why == RelayRefusal::Error;
    }
    default:
      return false;
  }
}

}  // namespace

// A system time before 1970 is raised to 0 first. Cast as it is, -1 would become the largest
// unsigned value and every deadline would seem to have passed.
std::uint64_t JoinClock::unix_now() const {
  if (unix_seconds) return unix_seconds();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(sync::unix_now(), 0));
}

// When the next poll may ask the relay, and how long the last wait after a failure was.
struct PendingJoin::Schedule {
  // Guards both fields below. The schedule sits behind a shared_ptr because a mutex cannot be
  // moved while a PendingJoin is returned by value, and because the const poll has to change it.
  std::mutex mutex;
  Clock::time_point next;
  // Zero means that no transient failure has happened since the relay last gave a clear answer.
  Clock::duration back_off{};
};

PendingJoin::PendingJoin(std::shared_ptr<Session> session, SecretText code, std::string team_name, std::string words,
                         std::uint64_t deadline, JoinClock clock, std::string device_name)
    : session_(std::move(session)), code_(std::move(code)), team_name_(std::move(team_name)),
      words_(std::move(words)), deadline_(deadline), clock_(std::move(clock)), device_name_(std::move(device_name)),
      schedule_(std::make_shared<Schedule>()) {
  // Set from the join's own clock, so the first poll may ask the relay at once.
  schedule_->next = clock_.now();
}

SyncResult<LinkTarget> parse_link(std::string_view text, std::string_view typed_relay, std::string_view account_origin) {
  const std::string_view trimmed = text::trim_white_space(text);
  if (trimmed.starts_with(kLinkCodePrefix)) {
    // The team id is read out of the code itself, so a damaged code is refused here before any
    // call is made.
    auto team = relay_crypto::link_code_team(trimmed);
    if (!team) return fail(bad_link());
    auto url = RelayUrl::parse(text::trim_white_space(typed_relay));
    if (!url) return fail(url.error());
    return LinkTarget{std::move(*url), SecretText(trimmed), std::move(*team)};
  }
  auto parsed = link::PairedLink::parse_for(trimmed, account_origin);
  if (!parsed) return fail(link::link_error(parsed.error()));
  // A link that carries pairing data is meant for a node, and gets the same refusal as a bad code.
  if (parsed->pair) return fail(bad_link());
  auto team = relay_crypto::link_code_team(parsed->code.view());
  if (!team) return fail(bad_link());
  auto url = parsed->url();
  if (!url) return fail(url.error());
  return LinkTarget{std::move(*url), std::move(parsed->code), std::move(*team)};
}

// Nothing becomes a PendingJoin until the relay's answer names the same team and the same safety
// words as computed here. The hand-off is asked only after both checks.
SyncResult<PendingJoin> PendingJoin::request_as(LinkTarget link, std::string_view device_name,
                                                relay_crypto::DeviceKey key, HandoffWords handoff,
                                                JoinClock clock) {
  // The relay keeps the name as sent, and the hand-off's words cover that same name.
  const std::string name = clean_name(device_name, "Computer");
  const std::string public_key = key.public_key_b64();
  // Computed from the link and the key before the relay is asked, so its answer has no part in
  // them. The key and the team id are moved into the session further down, so this must come
  // first.
  std::string words = relay_crypto::safety_words(link.team_id, codec::as_bytes(link.code.view()), key.public_key());
  auto request = json_request("POST", "/v1/devices/link", nullptr,
                              LinkRequestBody{link.code.view(), name, public_key});
  if (!request) return fail(SyncErrorKind::RelayUnreachable);
  request->deadline = call_deadline();
  auto answer = mapped_call(call<PendingAnswer>(link.url, *request));
  if (!answer) return fail(answer.error());
  // An answer for another team is no answer of this link's relay.
  if (answer->team_id.str() != link.team_id) return fail(SyncErrorKind::RelayUnreachable);
  if (!relay_crypto::same_words(answer->safety, words)) return fail(SyncErrorKind::SafetyMismatch);
  if (handoff) {
    auto channel_words = handoff(link.team_id, key, name);
    if (!channel_words) return fail(SyncErrorKind::SafetyMismatch);
    // From here the window shows the channel's words. The relay's words have done their work in
    // the comparison above.
    words = std::move(*channel_words);
  }
  auto session = std::make_shared<Session>(std::move(link.url), std::move(link.team_id), std::move(key), std::nullopt);
  const std::uint64_t now = clock.unix_now();
  // The sum stops at the largest value instead of wrapping to a time long past. The earlier limit
  // wins below: with now at 1000, the own limit is 1600, and a relay expiry of 1300 makes the
  // deadline 1300.
  const std::uint64_t own_limit = now > UINT64_MAX - kJoinLifetime ? UINT64_MAX : now + kJoinLifetime;
  return PendingJoin(std::move(session), std::move(link.code), std::move(answer->team), words,
                     std::min(own_limit, answer->expires_at), std::move(clock), name);
}

SyncResult<std::optional<JoinedDevice>> PendingJoin::poll() const {
  {
    // Held only for this look at the schedule and released before the sign-in, which may block for
    // up to 30 seconds.
    std::lock_guard lock(schedule_->mutex);
    // A poll that comes too early makes no call, but still learns here that the deadline has
    // passed.
    if (clock_.now() < schedule_->next) return still_waiting();
  }
  // Two polls may overlap here; both sign in, and the session lets one at a time.
  auto token = session_->bearer_until(call_deadline());
  if (token) {
    std::lock_guard lock(schedule_->mutex);
    schedule_->next = clock_.now();
    schedule_->back_off = {};
    return std::optional<JoinedDevice>(JoinedDevice(session_, team_name_, device_name_));
  }
  const SyncError error = sync_error(token.error());
  // An answer of "not yet" shows that the relay works, so the back-off starts over and the next
  // poll may ask at once.
  if (error == SyncError::relay(RelayRefusal::JoinPending)) {
    std::lock_guard lock(schedule_->mutex);
    schedule_->next = clock_.now();
    schedule_->back_off = {};
  } else if (transient(error)) {
    wait_after_failure();
  } else {
    // Any other error is final and goes to the caller without touching the schedule.
    return fail(error);
  }
  return still_waiting();
}

SyncResult<std::optional<JoinedDevice>> PendingJoin::still_waiting() const {
  // The deadline second itself already counts as over. The owner gets the same error as for a
  // refusal by the other computer.
  if (clock_.unix_now() >= deadline_) return fail(SyncError::relay(RelayRefusal::JoinRefused));
  return std::optional<JoinedDevice>{};
}

void PendingJoin::wait_after_failure() const {
  // The relay's own rate-limit wait is read before the lock: the table has a lock of its own.
  const Clock::duration limit = limited(session_->url().origin).value_or(Clock::duration::zero());
  std::lock_guard lock(schedule_->mutex);
  // Without a rate limit, failures in a row wait 2, 4, 8, 16, 32 and then 60 seconds.
  Clock::duration wait = schedule_->back_off == Clock::duration::zero()
                             ? Clock::duration(kFirstWait)
                             : std::min<Clock::duration>(schedule_->back_off * 2, kLongestWait);
  // Applied after the cap, so a relay that asks for 90 seconds gets 90. The result is also what
  // the next failure doubles: after 45 comes 60, since 90 is capped.
  wait = std::max(wait, limit);
  schedule_->back_off = wait;
  schedule_->next = clock_.now() + wait;
}

SyncStatus PendingJoin::cancel() const {
  const std::string public_key = session_->key().public_key_b64();
  // The code is cloned because this method is const and the pending join keeps its own.
  auto request = json_request("POST", "/v1/devices/link/cancel", nullptr, LinkCancelBody{code_.clone(), public_key});
  if (!request) return fail(SyncErrorKind::RelayUnreachable);
  request->deadline = call_deadline();
  auto answer = call<NoValue>(session_->url(), *request, session_->kept());
  if (answer) return {};
  // The raw status is looked at before the error is mapped, because here 409 is not a failure to
  // report.
  if (const auto* relay = answer.error().relay(); relay != nullptr && relay->status == 409) {
    // The other computer confirmed this one already: it is a device of the team, and leaves again.
    (void)JoinedDevice(session_, team_name_).cancel();
    return {};
  }
  return fail(sync_error(answer.error()));
}

SyncResult<RelayDownload> JoinedDevice::download_with(const fs::path& state_dir,
                                                     std::optional<DepartedHead> departed) const {
  // Starts with no vault id, version 0 and no known head, as this computer holds nothing of the
  // vault yet.
  RelayTransport transport(session_, std::nullopt, 0, std::nullopt);
  transport.set_allowed_departed(std::move(departed));
  return download_on(state_dir, transport);
}

SyncResult<RelayDownload> JoinedDevice::download_without_history(const fs::path& state_dir,
                                                                 const DepartedHead& head) const {
  RelayTransport transport(session_, std::nullopt, 0, std::nullopt);
  // Version and hash together name the one head the owner agreed to.
  transport.set_take_without_history(std::pair(head.version, head.head_hash));
  return download_on(state_dir, transport);
}

SyncResult<RelayDownload> JoinedDevice::download_on(const fs::path& state_dir, RelayTransport& transport) const {
  // The transport writes into this device's own notes, which is how waiting_head and
  // unverified_history_head can answer after a failed download.
  transport.set_notes(notes_);
  transport.set_verify_first_chain(true);
  // Set once, so the head request and the file transfer share this limit.
  transport.set_deadline(Clock::now() + kCopyCallLimit);
  // A head refused before is named again only if this download refuses it too.
  notes_->clear_history();
  auto remote = transport.head();
  if (!remote) return fail(remote.error());
  if (remote->kind == transport::RemoteState::Kind::Empty) return fail(SyncErrorKind::RelayEmpty);
  if (remote->kind != transport::RemoteState::Kind::Present) return fail(SyncErrorKind::RelayUnreachable);
  // adopt reads the vault id from the signed head, so a copy without one is of no use.
  if (!remote->head.signed_head) return fail(SyncErrorKind::Damaged);
  if (auto ok = state::ensure_private_dir(state_dir); !ok) return fail(ok.error());
  auto file = TempFile::make(state_dir / fmt::format(".{}-{}.relay.adopt", session_->team_id(), device_id()));
  if (!file) return fail(file.error());
  auto fetched = transport.fetch(remote->head, file->path());
  if (!fetched) return fail(fetched.error());
  fetched->file.reset();
  return RelayDownload{std::move(*file), remote->head};
}

// Everything that can be refused without a vault file is checked first. Once the file exists, each
// failure up to the state write goes through undo.
SyncResult<AdoptedVault> JoinedDevice::adopt(const RelayDownload& download, const fs::path& target,
                                             const fs::path& state_path, std::string_view passphrase) const {
  auto existing = state::read(state_path);
  if (!existing) return fail(existing.error());
  if (*existing) return fail(SyncErrorKind::AlreadyEnabled);
  // device_id() gives 0 when the session has no number, so this is asked of the session itself
  // before 0 could reach the seat or the state.
  if (!session_->device_id()) return fail(SyncErrorKind::NotEnabled);
  auto fields = download.head.signed_head ? relay_crypto::HeadFields::parse(download.head.signed_head->text)
                                          : std::nullopt;
  if (!fields) return fail(SyncErrorKind::Damaged);

  auto adopted = mapped(vault::Vault::adopt_sync_copy(download.copy.path(), target, passphrase));
  if (!adopted) return fail(adopted.error());
  // The vault is moved into an inner scope so that it is closed before its file is unlinked.
  const auto undo = [&](SyncError error) -> SyncResult<AdoptedVault> {
    { vault::Vault closing = std::move(adopted->vault); }
    (void)::unlink(target.c_str());
    return fail(error);
  };
  // The head was verified, the file only against the head's digest: a relay could still
  // have served a copy of another vault under this team's head.
  if (adopted->identity.vault_id != fields->vault_id) return undo(SyncErrorKind::OtherVault);
  vault::Vault& vault = adopted->vault;
  // Seat and trust are stored while the vault is unlocked, and it is locked again before the state
  // is written.
  if (auto ok = mapped(vault.unlock(passphrase)); !ok) return undo(ok.error());
  if (auto ok = store_seat(vault); !ok) return undo(ok.error());
  if (auto ok = store_trust(vault); !ok) return undo(ok.error());
  if (auto ok = mapped(vault.lock()); !ok) return undo(ok.error());
  SyncState s = SyncState::make_relay(url().origin, team_id(), device_id(), adopted->identity.vault_id);
  if (!device_name_.empty()) s.device_name = device_name_;
  session_->mark_store(s);
  // The downloaded version and head hash become the starting point for later rounds. seat leaves
  // them unset, so its first round merges instead.
  s.last_remote_version = download.head.version;
  s.last_head_sha256 = download.head.signed_head->hash;
  if (adopted->schema_version >= kCurrentSchema) s.last_content = codec::hex_encode(adopted->record_digest);
  if (auto ok = state::ensure_private_dir(state_path.parent_path()); !ok) return undo(ok.error());
  // The last step that can fail the adoption, so undo never has a finished state file to remove.
  if (auto ok = state::write(state_path, s); !ok) return undo(ok.error());

  // The other computers learn that this one holds the version; a lost receipt only delays that.
  RelayTransport receipts(session_, adopted->identity.vault_id, download.head.version, s.last_head_sha256);
  receipts.set_deadline(call_deadline());
  receipts.send_receipt(download.head.version);
  return AdoptedVault{adopted->identity.vault_id, device_id()};
}

// Has no undo, unlike adopt: the vault was on this computer before and must stay. The state comes
// last, so an earlier failure writes none.
SyncStatus JoinedDevice::seat(vault::Vault& vault, const fs::path& state_path) const {
  if (auto ok = store_seat(vault); !ok) return ok;
  if (auto ok = store_trust(vault); !ok) return ok;
  auto identity = mapped(vault.sync_identity());
  if (!identity) return fail(identity.error());
  if (auto ok = state::ensure_private_dir(state_path.parent_path()); !ok) return ok;
  SyncState s = SyncState::make_relay(url().origin, team_id(), device_id(), identity->vault_id);
  if (!device_name_.empty()) s.device_name = device_name_;
  session_->mark_store(s);
  return state::write(state_path, s);
}

SyncStatus JoinedDevice::store_trust(vault::Vault& vault) const {
  return member::keep_membership_trust(vault, url(), team_id());
}

SyncStatus JoinedDevice::store_seat(vault::Vault& vault) const {
  const auto& key = session_->key();
  // An account store's seat keeps no private key: the hosted account holds it.
  const SecretBytes none;
  const SecretBytes& pkcs8 = key.device_key() ? key.device_key()->pkcs8() : none;
  return mapped(vault.store_sync_identity(url().origin, team_id(), static_cast<std::int64_t>(device_id()),
                                          key.public_key(), pkcs8));
}

SyncStatus JoinedDevice::cancel() const {
  // Signed in first: a device confirmed while its join still waited learns its number only so.
  if (auto token = session_->bearer_until(call_deadline()); !token) return fail(sync_error(token.error()));
  // Read after the sign-in above, because until then device_id() may still give 0.
  return devices::remove_device(*session_, device_id());
}

}  // namespace tovrel::sync::relay
