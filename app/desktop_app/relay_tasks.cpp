// The window's relay operations: each checks its preconditions on the GUI thread, records a
// running task with its job kind and hands the network work to a background task; the sync
// poll hands each task's reply to `relay_apply`, which changes the relay map, the vault list
// and the status line once, on the GUI thread.
#include <fmt/format.h>

#include "app/desktop_app/app.hpp"
#include "app/desktop_app/relay_parts.hpp"
#include "common/codec.hpp"
#include "common/text.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "connect/client/client.hpp"
#include "desktop/companion_relay/connect.hpp"
#include "desktop/companion_relay/questions_team.hpp"
#include "desktop/sync_worker/relay_work.hpp"
#include "sync/relay_client/link/paired_link.hpp"
#include "sync/state.hpp"
#include "sync/work_files.hpp"

namespace tovrel::desktop {

namespace fs = std::filesystem;
namespace relay_ui = ui::sync::relay;
using relay_ui::Job;
using relay_ui::Reply;
using sync_worker::UiStatus;
using tovrel::sync::RelayConfig;
using tovrel::sync::RelaySync;
using tovrel::sync::SyncError;
using tovrel::sync::SyncErrorKind;

namespace {

// Turns the stored hex text of a certificate pin into its 32 bytes. An empty answer means either
// that there was no text or that the text could not be read, so a caller that must tell the two
// apart looks at the text as well, as `relay_of` does.
std::optional<std::array<std::uint8_t, 32>> pin_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto bytes = codec::hex_decode(*text);
  // The pin has a fixed length: 64 hex digits give 32 bytes and pass, while 62 digits decode to 31
  // bytes and are refused before the copy below.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> pin{};
  std::copy(bytes->begin(), bytes->end(), pin.begin());
  return pin;
}

// Decides whether `relay_of` may hand out its cached relay again. The state folder is not compared
// by itself, because `relay_config` builds the state path from it and that path is compared. A new
// setting that changes how the relay is reached has to be added here, or the old cached relay
// stays in use.
bool same_config(const RelayConfig& a, const RelayConfig& b) {
  return tovrel::sync::same_path(a.vault_path, b.vault_path) && a.relay_url == b.relay_url &&
         tovrel::sync::same_path(a.state_path, b.state_path) && a.alternative_urls == b.alternative_urls &&
         a.certificate_pin == b.certificate_pin;
}

// Flattens the extra fields into one text made for comparing, not for reading back. A key `a`
// whose value dumps as 1 gives `a=1;`, and no fields give an empty text.
std::string extra_text(const vaults::Extra& extra) {
  std::string out;
  for (const auto& [key, value] : extra) out += key + "=" + value.dump() + ";";
  return out;
}

// Two absent marks are the same, one absent mark differs from a present one, and two present marks
// must agree in every part. Paths go through `same_path` rather than a plain text comparison.
bool same_mark(const std::optional<relay_ui::LinkMark>& a, const std::optional<relay_ui::LinkMark>& b) {
  if (!a || !b) return !a && !b;
  return a->state == b->state && tovrel::sync::same_path(a->folder, b->folder) && a->file == b->file &&
         a->relay == b->relay && a->extra == b->extra;
}

// The vault takes its seat in the team of `made` with that membership's key, and the sync
// state that turns relay sync on is written. `connected`: a new connection, which the vault
// records first, so that a lost answer is recovered with the same key rather than a second
// team.
std::unique_ptr<relay_ui::TurnedOn> seat_in_team(RelaySync staged, const vault::trusted_device::RelayMembership& made,
                                                 vault::SharedVaultSlot slot, std::unique_ptr<relay_ui::TurnedOn> out,
                                                 bool connected);

// The codeless turn-on task: the relay makes the team for the vault's connection key, and
// the vault takes its seat in it with that key.
std::unique_ptr<relay_ui::TurnedOn> create_codeless(RelaySync staged, const vault::connect::PendingConnect& pending,
                                                    vault::SharedVaultSlot slot, std::string name,
                                                    std::optional<relay_ui::LinkMark> link) {
  namespace rconnect = tovrel::relay::connect;
  // The result is made before the request, so that a refusal also carries the vault's name and the
  // earlier link, which `relay_turned_on` needs for its message.
  auto out = std::make_unique<relay_ui::TurnedOn>(staged);
  out->name = std::move(name);
  out->link = std::move(link);
  auto made = rconnect::create_connect_for(pending, vault::trusted_device::MembershipPurpose::Sync);
  if (!made) {
    // The relay error here is a general one. The real reason travels as text in `explanation`,
    // which `relay_turned_on` shows in place of the wording for the error.
    out->result = tovrel::sync::fail(SyncError::relay(tovrel::sync::RelayRefusal::Error));
    out->explanation = made.error().to_string();
    return out;
  }
  return seat_in_team(std::move(staged), *made, std::move(slot), std::move(out), true);
}

// The codeless turn-on on the relay of the vault's questions team: relay sync joins that
// team with the same seat, and no second team is made.
std::unique_ptr<relay_ui::TurnedOn> reuse_questions_team(RelaySync staged,
                                                         const vault::trusted_device::RelayMembership& membership,
                                                         vault::SharedVaultSlot slot, std::string name,
                                                         std::optional<relay_ui::LinkMark> link) {
  auto out = std::make_unique<relay_ui::TurnedOn>(staged);
  out->name = std::move(name);
  out->link = std::move(link);
  // The last argument is false because this membership came out of the vault itself: there is no
  // new connection result to record before the seat is stored.
  return seat_in_team(std::move(staged), membership, std::move(slot), std::move(out), false);
}

std::unique_ptr<relay_ui::TurnedOn> seat_in_team(RelaySync staged, const vault::trusted_device::RelayMembership& made,
                                                 vault::SharedVaultSlot slot, std::unique_ptr<relay_ui::TurnedOn> out,
                                                 bool connected) {
  // The identity of the vault this turn-on was started for, taken from the staged configuration
  // and compared below with the vault that is in the slot by now.
  const tovrel::sync::VaultSync target(staged);
  {
    // The lock is held from the check of the vault until the sync state is written, so the vault
    // cannot be swapped in the slot between the two. This runs in the background task, where
    // waiting for the lock does not hold up the window.
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = slot->usable();
    // While the task talked to the relay, the owner may have locked the vault or opened another
    // one. Without this test the seat and its private key could be stored in the wrong vault. Both
    // cases are reported as a locked vault.
    if (vault == nullptr || !sync_worker::same_vault(*vault, target)) {
      out->result = tovrel::sync::fail(SyncError::vault(vault::VaultErrorKind::Locked));
      return out;
    }
    if (connected) (void)vault->keep_connect_result(made);
    // The seat goes into the vault before the sync state file is written. A failure in between
    // leaves no state file that names a team the vault holds no key for.
    auto seated = tovrel::sync::mapped(vault->store_sync_identity(made.relay_url, made.team_id, made.device_id,
                                                                  made.public_key, made.key_pkcs8));
    if (!seated) {
      out->result = tovrel::sync::fail(seated.error());
      return out;
    }
    // A seat that came with a pin keeps it: the membership's clients trust only that relay.
    if (made.pin) {
      if (auto trusted = tovrel::sync::mapped(vault->set_membership_trust(made.team_id, made.pin, made.alt)); !trusted) {
        out->result = tovrel::sync::fail(trusted.error());
        return out;
      }
    }
    // The identity is read back for the vault id, which the sync state records next to the team
    // and the device.
    auto identity = tovrel::sync::mapped(vault->sync_identity());
    if (!identity) {
      out->result = tovrel::sync::fail(identity.error());
      return out;
    }
    const auto& config = staged.config();
    const auto device = static_cast<std::uint64_t>(made.device_id);
    if (auto ok = tovrel::sync::state::ensure_private_dir(config.state_dir); !ok) {
      out->result = tovrel::sync::fail(ok.error());
      return out;
    }
    // This is the last step that can fail. The file is written under the staged name, so the
    // vault's current sync setting is untouched until `relay_take_staged` renames it on the GUI
    // thread.
    if (auto ok = tovrel::sync::state::write(config.state_path, tovrel::sync::SyncState::make_relay(
                                                                    made.relay_url, made.team_id, device,
                                                                    identity->vault_id));
        !ok) {
      out->result = tovrel::sync::fail(ok.error());
      return out;
    }
  }
  // The link stores the pin as hex text, the form that `pin_of` reads back when `relay_of` builds
  // the configuration again.
  std::optional<std::string> pin;
  if (const auto& bytes = staged.config().certificate_pin) pin = codec::hex_encode(*bytes);
  // The first two values say that this way of turning on merged nothing. The link fields are what
  // `relay_linked` later writes into the vault list.
  out->result = relay_ui::RelayEnableReport{
      std::nullopt, false,
      relay_ui::LinkFields{made.relay_url, made.team_id, static_cast<std::uint64_t>(made.device_id), pin,
                           staged.config().alternative_urls}};
  return out;
}

}  // namespace

// Builds a configuration from its parts without touching the disk. `id` picks the state file: a
// turn-on passes the vault id with the staged suffix, and the finished setting passes the plain
// id, so an attempt never writes over the state in use.
RelayConfig relay_config(const fs::path& data_dir, const fs::path& vault_path, std::string url,
                         std::vector<std::string> alt, std::optional<std::array<std::uint8_t, 32>> pin,
                         std::string_view id) {
  RelayConfig c;
  c.vault_path = vault_path;
  c.relay_url = std::move(url);
  c.state_dir = tovrel::sync::state::folder(data_dir);
  // An id of `abc` gives the file `abc.json` in the sync state folder.
  c.state_path = c.state_dir / (std::string(id) + ".json");
  c.alternative_urls = std::move(alt);
  c.certificate_pin = pin;
  return c;
}

// Takes a comparable snapshot of a vault's sync link. A turn-on takes one when it starts, and
// `relay_take_staged` takes another when the task is done; if they differ, the setting was changed
// in the meantime and the new seat is not applied.
std::optional<relay_ui::LinkMark> mark_of(const std::optional<vaults::SyncLink>& link) {
  if (!link) return std::nullopt;
  relay_ui::LinkMark mark{link->state, link->folder, link->file, std::nullopt, extra_text(link->extra)};
  if (link->relay) {
    mark.relay = relay_ui::LinkFields{link->relay->url, link->relay->team_id, link->relay->device_id, link->relay->pin,
                                      link->relay->alt};
    // The relay's own extra fields and its connect flag have no place of their own in the mark, so
    // they are added to the text that is compared. A relay link with no extra fields and the flag
    // set adds `relay:connect`.
    mark.extra += "relay:" + extra_text(link->relay->extra) + (link->relay->connect ? "connect" : "");
  }
  return mark;
}


// Gives the relay handle of a vault whose link says relay sync, from the shared cache when the
// configuration is unchanged and newly built otherwise. Empty means that the vault is not listed,
// has no usable relay link, or has a pin that cannot be read.
std::optional<RelaySync> DesktopApp::relay_of(std::string_view id) {
  auto entry = vaults.registry->find(id);
  auto link = vaults.registry->sync_link(id);
  // The link's state id becomes part of a file name a few lines below, so a link with an invalid
  // id is refused before any path is built from it.
  if (!entry || !link || !vaults::is_valid_id(link->state) || !link->relay) return std::nullopt;
  auto pin = pin_of(link->relay->pin);
  if (link->relay->pin && !pin) return std::nullopt;  // a pin this build cannot read is never dropped
  RelayConfig config = relay_config(vaults.data_dir, entry->path, link->relay->url, link->relay->alt, pin, link->state);
  // One lock covers both the lookup and the insertion, so two callers cannot each build a relay
  // for the same vault and replace one another's.
  std::lock_guard lock(sync.relays->mutex);
  auto& relays = sync.relays->relays;
  // A cached entry counts only while its configuration still matches the link. After a change of
  // address, pin or path it falls through and is replaced below.
  if (auto found = relays.find(std::string(id)); found != relays.end() && same_config(found->second.config(), config)) {
    return found->second;
  }
  RelaySync made(std::move(config));
  // The account's signer, for a vault of an account store, before anything signs in.
  made.set_account_signers(sync.account_policy);
  made.set_account_signer(sync.account_signer);
  // Stored after the signers are set, so a later call that finds this entry gets a relay that
  // already has them.
  relays.insert_or_assign(std::string(id), made);
  return made;
}

// Prefers the name recorded in the vault's sync state and falls back to the system's name when no
// vault is given, the vault has no relay, the state cannot be read, or the recorded name is blank.
std::string DesktopApp::own_device_name(std::optional<std::string_view> id) {
  if (!id) return tovrel::sync::device_name();
  if (auto relay = relay_of(*id)) {
    auto state = tovrel::sync::state::read(relay->config().state_path);
    // The read has two layers: it can fail, and it can succeed without finding a state. Both must
    // be tested before the name is reached. Trimming serves only the test for blank; the name is
    // returned as recorded.
    if (state && *state && (*state)->device_name && !text::trim_white_space(*(*state)->device_name).empty()) {
      return *(*state)->device_name;
    }
  }
  return tovrel::sync::device_name();
}

// Busy is counted per vault and per kind of job: a running sync of a vault does not make its
// turn-on busy, and another vault's jobs do not count.
bool DesktopApp::relay_busy(std::string_view id, Job job) const {
  return std::ranges::any_of(sync.running, [&](const auto& r) { return r.vault == id && r.job == job; });
}

// Starts `work` in the background and records it as running. Nothing here looks for a job of the
// same kind, so the caller asks `relay_busy` first where two at once would do harm. `work` has to
// own what it uses, since the window's state may change while it runs.
void DesktopApp::relay_spawn_job(const std::string& id, Job job, std::optional<RelaySync> relay,
                                 std::function<Reply()> work) {
  auto task = owner_check::spawn<Reply>(std::move(work), wake());
  sync.running.push_back(relay_ui::Running{std::move(task), id, std::move(relay), job});
}

// The common gate of the turn-on operations. On success it gives a copy of the list entry, so the
// caller does not depend on the list staying as it is; on failure it gives a sentence ready to be
// shown.
std::expected<vault_list::VaultEntry, std::string> DesktopApp::relay_target(std::string_view id) const {
  auto entry = vaults.registry->find(id);
  if (!entry) return std::unexpected(std::string("This vault is not in the list any more."));
  if (!sync_vault_unlocked(id)) return std::unexpected(std::string("Unlock the vault first."));
  return *entry;
}

// Gives a relay whose session has already been made with the vault's keys. The tasks that turn
// relay sync off or check for the last computer get this relay and no vault slot, so the part that
// needs the vault is done here.
std::expected<RelaySync, SyncError> DesktopApp::relay_ready(std::string_view id) {
  if (!sync_vault_unlocked(id)) return std::unexpected(SyncError::vault(vault::VaultErrorKind::Locked));
  auto relay = relay_of(id);
  if (!relay) return std::unexpected(SyncError(SyncErrorKind::NotEnabled));
  const auto& slot = owner.session.slot();
  // Called on the GUI thread, so it must not wait for a sync round that holds the vault. A held
  // lock becomes the error `Running`, which `relay_check_turn_off` takes as a reason to ask again
  // later.
  std::unique_lock lock(slot->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::unexpected(SyncError(SyncErrorKind::Running));
  if (!slot->vault) return std::unexpected(SyncError::vault(vault::VaultErrorKind::NotFound));
  tovrel::sync::DirectAccess access(*slot->vault);
  // The session is made while the vault lock is held, because `access` reads from the vault
  // directly.
  if (auto made = relay->session(access); !made) return std::unexpected(made.error());
  return *relay;
}

// Fills in only what is blank, and spaces alone count as blank, so an address or a name that was
// typed stays as it is.
void DesktopApp::relay_fill_fields() {
  if (text::trim_white_space(sync.relay_address).empty()) sync.relay_address = std::string(relay_ui::kDefaultRelayAddress);
  // The name given when this computer joined the account, not the system's, once there is one.
  if (text::trim_white_space(sync.device_name).empty()) sync.device_name = ui::connect::given_computer_name(*this);
}

// Turns relay sync on with a team code from the relay's operator. A returned sentence means that
// nothing was started. An empty answer means that the task runs, or that a turn-on or turn-off of
// this vault was already running and this call did nothing.
std::optional<std::string> DesktopApp::relay_enable_new(const std::string& id, std::string_view address, SecretText code,
                                                        std::string_view device_name) {
  auto entry = relay_target(id);
  if (!entry) return entry.error();
  auto url = tovrel::sync::relay_http::RelayUrl::parse(text::trim_white_space(address));
  if (!url) return relay_ui::sentence(url.error().text());
  // The trimmed copy is made before `code` is cleared, because the view points into `code`. From
  // here on the trimmed copy is the one in use.
  SecretText trimmed(text::trim_white_space(code.view()));
  code.clear();
  if (!relay_ui::valid_team_code(trimmed.view())) {
    return std::string("Type the team code from the operator of the relay. It starts with tovrel_tcd_.");
  }
  std::string name(text::trim_white_space(device_name));
  if (name.empty()) name = tovrel::sync::device_name();
  // Turning on and turning off both change the vault's seat and its link, so one of them running
  // keeps the other from starting.
  if (relay_busy(id, Job::Enable) || relay_busy(id, Job::TurnOff)) return std::nullopt;

  RelaySync staged(relay_config(vaults.data_dir, entry->path, url->origin, url->other_origins(), url->pin,
                                id + std::string(kStagedSuffix)));
  (void)tovrel::sync::state::remove(staged.config().state_path);  // no state of an earlier attempt survives
  // The task is kept in a `std::function`, which must be copyable. The secret therefore sits
  // behind a shared pointer, and copying the callable does not copy the code itself. The body
  // moves its captures out, so it can run once only.
  auto work = [staged, url = std::move(*url), slot = owner.session.slot(), vault_name = entry->name,
               link = mark_of(vaults.registry->sync_link(id)), secret = std::make_shared<SecretText>(std::move(trimmed)),
               name]() mutable {
    return Reply{relay_ui::create_team(staged, std::move(url), slot, vault_name, std::move(link), std::move(*secret), name)};
  };
  relay_spawn_job(id, Job::Enable, staged, std::move(work));
  return std::nullopt;
}

// Answers from the link alone. It can say yes where `relay_of` gives nothing, for example when the
// pin cannot be read, so a yes does not promise a relay that can be used.
bool DesktopApp::is_relay(std::string_view id) const {
  auto link = vaults.registry->sync_link(id);
  return link && vaults::is_valid_id(link->state) && link->relay;
}

// Turns relay sync on with the pairing code of the owner's node. The code carries the address as
// well as the team code, so after taking it apart this goes the same way as `relay_enable_new`,
// with the same meaning of the returned value.
std::optional<std::string> DesktopApp::relay_enable_node(const std::string& id, SecretText code,
                                                         std::string_view device_name) {
  namespace link = tovrel::sync::relay::link;
  constexpr std::string_view kInvalid = "This code isn't valid. Make a new code on the node.";
  auto entry = relay_target(id);
  if (!entry) {
    code.clear();
    return entry.error();
  }
  auto paired = link::PairedLink::parse_for(text::trim_white_space(code.view()), connect::client::configured_origin());
  // Cleared as soon as it is parsed, ahead of the refusals below, so none of them leaves the typed
  // code behind.
  code.clear();
  if (!paired) {
    // An unknown key gets its own sentence, because a new code from the same node would not help
    // while this copy of Tovrel does not know the key. The other refusals ask for a new code.
    if (paired.error() == link::LinkRefusal::UnknownKey) return std::string("Update Tovrel to use this code.");
    return std::string(kInvalid);
  }
  // A code without the pairing mark parses well but belongs to the join of an existing team, so
  // the owner is sent there rather than told that the code is invalid.
  if (!paired->pair) {
    return std::string("This is a link from another computer. Choose \u201cJoin from another computer\u201d and paste it there.");
  }
  auto url = paired->url();
  if (!url) return relay_ui::sentence(url.error().text());
  // The team code is moved over into a secret of its own and wiped from the parsed link, so the
  // link does not keep a second copy while the task runs.
  SecretText team_code(paired->code.view());
  paired->code.clear();
  if (!relay_ui::valid_team_code(team_code.view())) return std::string(kInvalid);
  std::string name(text::trim_white_space(device_name));
  if (name.empty()) name = tovrel::sync::device_name();
  if (relay_busy(id, Job::Enable) || relay_busy(id, Job::TurnOff)) return std::nullopt;

  RelaySync staged(relay_config(vaults.data_dir, entry->path, url->origin, url->other_origins(), url->pin,
                                id + std::string(kStagedSuffix)));
  (void)tovrel::sync::state::remove(staged.config().state_path);
  auto work = [staged, url = std::move(*url), slot = owner.session.slot(), vault_name = entry->name,
               link = mark_of(vaults.registry->sync_link(id)), secret = std::make_shared<SecretText>(std::move(team_code)),
               name]() mutable {
    // The node's team is made like any other. The flag set on the result also picks the success
    // sentence in `turned_on_words`.
    auto on = relay_ui::create_team(staged, std::move(url), slot, vault_name, std::move(link), std::move(*secret), name);
    on->node = true;  // its failures name the node and its pairing link
    return Reply{std::move(on)};
  };
  relay_spawn_job(id, Job::Enable, staged, std::move(work));
  return std::nullopt;
}

// Turns relay sync on without a team code, in one of two ways: it joins the questions team that
// the vault already has on this relay, or it prepares a new connection and lets the relay make a
// team for it. The returned value means the same as in `relay_enable_new`.
std::optional<std::string> DesktopApp::relay_enable_codeless(const std::string& id, std::string_view address,
                                                             std::string_view device_name) {
  namespace rconnect = tovrel::relay::connect;
  auto entry = relay_target(id);
  if (!entry) return entry.error();
  auto url = tovrel::sync::relay_http::RelayUrl::parse(text::trim_white_space(address));
  if (!url) return relay_ui::sentence(url.error().text());
  std::string name(text::trim_white_space(device_name));
  if (name.empty()) name = tovrel::sync::device_name();
  if (relay_busy(id, Job::Enable) || relay_busy(id, Job::TurnOff)) return std::nullopt;

  // The connection key is kept in the vault before anything is sent, so a retry (also after
  // a restart) presents the same key and the relay hands back the same team.
  const auto& open_slot = owner.session.slot();
  // Taken without waiting, since this is the GUI thread. The lock stays held over the lookup of
  // the questions team and the preparation of the key, because both work on the open vault.
  std::unique_lock vault_lock(open_slot->mutex, std::try_to_lock);
  if (!vault_lock.owns_lock()) return std::string("A sync round of this vault runs now. Try again when it is done.");
  // `relay_target` already asked whether the vault is unlocked, but without this lock. The answer
  // is taken again now that it cannot change before the vault is used.
  if (!open_slot->usable()) return std::string("Unlock the vault first.");
  // The vault's questions team on this relay becomes its sync team as well.
  auto questions_team = tovrel::relay::membership::questions_team_for_sync(*open_slot->vault, url->origin);
  // An error means that the lookup failed and the turn-on stops. An empty value inside a success
  // means that there is no such team, which is the normal way to a new connection.
  if (!questions_team) return relay_ui::call_error(questions_team.error());
  std::optional<rconnect::ConnectResult<vault::connect::PendingConnect>> pending;
  // A new connection is prepared only where there is no team to reuse, so exactly one of
  // `questions_team` and `pending` leads to a task below.
  if (!*questions_team) {
    pending.emplace(rconnect::prepare_connect_for(*open_slot->vault, url->origin, entry->name, name,
                                                  vault::trusted_device::MembershipPurpose::Sync));
  }
  // Released before a task is started, because `seat_in_team` takes this same lock in the
  // background.
  vault_lock.unlock();
  if (pending && !*pending) return pending->error().to_string();

  RelaySync staged(relay_config(vaults.data_dir, entry->path, url->origin, url->other_origins(), url->pin,
                                id + std::string(kStagedSuffix)));
  (void)tovrel::sync::state::remove(staged.config().state_path);
  if (*questions_team) {
    auto work = [staged, slot = owner.session.slot(), vault_name = entry->name,
                 link = mark_of(vaults.registry->sync_link(id)),
                 membership = std::make_shared<vault::trusted_device::RelayMembership>(std::move(**questions_team))]() mutable {
      return Reply{reuse_questions_team(staged, *membership, slot, vault_name, std::move(link))};
    };
    relay_spawn_job(id, Job::Enable, staged, std::move(work));
    return std::nullopt;
  }
  // `pending` holds a value here: the case with a questions team returned above, and a failed
  // preparation returned before the staged state was set up.
  auto work = [staged, slot = owner.session.slot(), vault_name = entry->name,
               link = mark_of(vaults.registry->sync_link(id)),
               pending = std::make_shared<vault::connect::PendingConnect>(std::move(**pending))]() mutable {
    return Reply{create_codeless(staged, *pending, slot, vault_name, std::move(link))};
  };
  relay_spawn_job(id, Job::Enable, staged, std::move(work));
  return std::nullopt;
}

// Turns relay sync on with a device that has already joined the relay team. Refusing is not free
// here: the joined device has to be ended through `relay_end_joined` on every refusal, and the
// caller must not use it again after a returned sentence.
std::optional<std::string> DesktopApp::relay_enable_joined(const std::string& id,
                                                           std::shared_ptr<const tovrel::sync::relay::JoinedDevice> joined,
                                                           std::optional<SecretText> passphrase) {
  auto entry = relay_target(id);
  if (!entry) {
    relay_end_joined(std::move(joined));
    return entry.error();
  }
  // The other turn-ons stay silent when busy. This one returns a sentence, because the joined
  // device is ended here and the caller has to drop its join.
  if (relay_busy(id, Job::Enable) || relay_busy(id, Job::TurnOff)) {
    relay_end_joined(std::move(joined));
    return std::string("Relay sync of this vault is turning on or off. Try again when it is done.");
  }
  // A reference into `joined`, so the staged configuration has to be built from it before `joined`
  // is moved into the task below.
  const auto& url = joined->url();
  RelaySync staged(relay_config(vaults.data_dir, entry->path, url.origin, url.other_origins(), url.pin,
                                id + std::string(kStagedSuffix)));
  // A device of an account store signs with the account's key: the first round needs it.
  staged.set_account_signers(sync.account_policy);
  staged.set_account_signer(sync.account_signer);
  (void)tovrel::sync::state::remove(staged.config().state_path);
  // The shared pointer holds an optional secret: it is empty inside when no passphrase was typed,
  // and the pointer itself is always set.
  auto work = [staged, joined = std::move(joined), slot = owner.session.slot(), vault_name = entry->name,
               link = mark_of(vaults.registry->sync_link(id)),
               secret = std::make_shared<std::optional<SecretText>>(std::move(passphrase))]() mutable {
    return Reply{relay_ui::enable_joined(staged, std::move(joined), slot, vault_name, std::move(link), std::move(*secret))};
  };
  relay_spawn_job(id, Job::Enable, staged, std::move(work));
  return std::nullopt;
}

// Goes on with a waiting join once the passphrase is typed. The join moves from the phase
// `Passphrase` to `Enabling`, and a wrong passphrase brings it back to `Passphrase` through
// `relay_joined_turned_on`.
void DesktopApp::relay_join_passphrase(SecretText typed) {
  auto& joining = sync.joining;
  if (!joining.join) {
    typed.clear();
    return;
  }
  // The join is taken out of the shared state and worked on as a local value. Every way out from
  // here has to put it back or drop it on purpose; a plain return would lose the joined device.
  relay_ui::Join join = std::move(*joining.join);
  joining.join.reset();
  const auto put_back = [&] { joining.join = std::move(join); };
  if (!join.vault || join.phase != relay_ui::Phase::Passphrase || !join.joined) {
    typed.clear();
    return put_back();
  }
  // An empty passphrase keeps the join in its phase, so the owner can type again and send it once
  // more.
  if (typed.view().empty()) {
    sync.setup_error = "Type the passphrase of the relay copy.";
    return put_back();
  }
  // Wider than `relay_busy`: a job of any kind for this vault holds the passphrase back, a sync or
  // a check included. The join stays as it was and no message is set.
  if (std::ranges::any_of(sync.running, [&](const auto& r) { return r.vault == *join.vault; })) {
    typed.clear();
    return put_back();
  }
  sync.setup_error.reset();
  // Set before the task starts, because `relay_joined_turned_on` knows the join as its own by this
  // phase together with the vault id.
  join.phase = relay_ui::Phase::Enabling;
  // The vault id and the joined device are copied out first, since `put_back` moves the join away
  // and leaves the local value empty.
  const std::string vault_id = *join.vault;
  auto joined = join.joined;
  put_back();
  // A returned sentence means that `relay_enable_joined` has already ended the joined device, so
  // the join is dropped rather than offered again.
  if (auto message = relay_enable_joined(vault_id, std::move(joined), std::move(typed))) {
    sync.joining.join.reset();
    sync.setup_error = std::move(*message);
  }
}

namespace {

// Questions that went through the vault's sync seat go on with the new seat's key; the
// status line's note when they cannot.
std::string questions_follow_seat(const vault::SharedVaultSlot& slot, const std::string& device_name) {
  // The error is carried out of the locked block, so the text is put together after the vault is
  // released.
  std::optional<SyncError> failed;
  {
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = slot->usable();
    // With the vault locked again there is nothing to move over, and an empty note leaves the
    // status line without a word about it.
    if (!vault) return {};
    if (auto followed = tovrel::relay::membership::follow_new_seat(*vault, device_name); !followed) {
      failed = followed.error();
    }
  }
  if (!failed) return {};
  // The text starts with a space because `relay_turned_on` appends it directly to a finished
  // sentence.
  return fmt::format(" The questions through the relay stay off for this computer: {} Turn them on in Devices.",
                     relay_ui::call_error(*failed));
}

// What the status line says of a turn-on that worked, the most telling case first.
std::string turned_on_words(const relay_ui::TurnedOn& on, bool hosted) {
  // The order of the tests is the rule here, since several flags can be set at once. A typed
  // passphrase comes before everything else, because it changes what the owner types to unlock the
  // vault.
  const std::string& name = on.name;
  if (on.typed_passphrase) {
    return fmt::format("\u201c{}\u201d uses the passphrase of the relay copy now, as your other computers, and merged with "
                       "the copy. It syncs through the Tovrel relay.",
                       name);
  }
  // A hosted vault with both `merged` and `other_mac_merged` set gets this sentence and not the
  // next one. The plain hosted sentence is for a vault where neither is set.
  if (hosted && on.merged) return fmt::format("\u201c{}\u201d syncs through Tovrel Connect and merged with the copy there.", name);
  if (hosted && on.result && on.result->other_mac_merged) {
    return fmt::format("\u201c{}\u201d syncs through Tovrel Connect and merged with the copy of your other computer. No link "
                       "code was needed.",
                       name);
  }
  if (hosted) {
    return fmt::format("\u201c{}\u201d syncs through Tovrel Connect. Your other devices of the account get it in "
                       "Settings \u203a Vault \u203a Sync \u203a Tovrel Connect, without a link code.",
                       name);
  }
  // Merging is named before the node, so a node's vault that merged is told about the merge and
  // not how to add a device.
  if (on.merged) return fmt::format("\u201c{}\u201d syncs through the Tovrel relay and merged with the relay copy.", name);
  if (on.node) {
    return fmt::format("\u201c{}\u201d syncs through your own node. To add another computer or an iPhone, select \u201cAdd a "
                       "device\u2026\u201d.",
                       name);
  }
  return fmt::format("\u201c{}\u201d syncs through the Tovrel relay. To add another computer or an iPhone, select \u201cAdd a "
                     "device\u2026\u201d.",
                     name);
}

}  // namespace

// Settles the join that belongs to a finished turn-on. True means that the join is back at the
// passphrase step and the setup sheet says so; false means that the caller reports the result as
// usual. It may move the joined device out of `on`.
bool DesktopApp::relay_joined_turned_on(const std::string& id, relay_ui::TurnedOn& on) {
  auto& joining = sync.joining;
  // A join that belongs to another vault, or one that is not in the phase `Enabling`, is left
  // alone.
  const bool ours = joining.join && joining.join->vault == id && joining.join->phase == relay_ui::Phase::Enabling;
  // Read before the join is reset on the next line, since a retry has to show the same relay
  // again.
  std::string relay = ours ? joining.join->relay : std::string();
  if (ours) joining.join.reset();  // the joined device is this vault's seat now, or comes back below
  // After a success, or for a turn-on that did not start from a join, there is no device to keep
  // for another try.
  if (on.result || !on.joined) return false;
  // A relay copy with another passphrase waits for it with the same joined device, while the
  // owner is still at the setup sheet of the open vault to type it.
  const SyncError& error = on.result.error();
  // The same error without a typed passphrase is not a typing mistake, so it does not lead to
  // another question and is reported as a failure.
  const bool wrong = error == SyncError::vault(vault::VaultErrorKind::WrongKeyOrCorrupt) && on.typed_passphrase;
  const bool other = error.kind() == SyncErrorKind::NeedsPassphrase;
  const auto& sheet = ui_state().sheet;
  const auto* setup = sheet ? std::get_if<ui::sheets::RelaySetup>(&*sheet) : nullptr;
  if ((wrong || other) && setup && setup->vault == id && sync_vault_unlocked(id)) {
    // Being asked for the passphrase for the first time is no mistake, so the sheet opens without
    // an error. Only a passphrase that was typed and did not fit gets the sentence.
    sync.setup_error = other ? std::nullopt
                             : std::optional<std::string>(
                                   "This passphrase does not open the relay copy. Nothing changed. Type it again.");
    relay_ui::Join again;
    again.relay = std::move(relay);
    again.name = on.name;
    again.vault = id;
    again.phase = relay_ui::Phase::Passphrase;
    again.joined = std::move(on.joined);
    joining.join = std::move(again);
    joining.focus = true;
    return true;
  }
  // No retry is possible, so the joined device is ended here rather than left in the relay team
  // without a vault behind it.
  relay_end_joined(std::move(on.joined));
  return false;
}

// Moves the device names that join tasks have left in the shared inbox into the window's own map.
void DesktopApp::relay_take_join_names() {
  std::vector<std::pair<std::vector<std::uint8_t>, std::string>> names;
  {
    // A join task holds the inbox only to add a name; when it does, the names come next frame.
    std::unique_lock lock(sync.join_names->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // The exchange leaves an empty inbox, so each name is taken once, and the map below is filled
    // after the lock is released. A later name for the same key replaces the earlier one.
    names = std::exchange(sync.join_names->names, {});
  }
  for (auto& [key, name] : names) sync.device_names.insert_or_assign(std::move(key), std::move(name));
}

// Makes the staged seat the vault's real setting: it checks that the link is still the one the
// task started from, turns the old sync off and gives the state file its final name. The returned
// relay is a new one on that final name; on failure the text is a whole sentence.
std::expected<RelaySync, std::string> DesktopApp::relay_take_staged(const std::string& id, const RelaySync& staged,
                                                                    const std::optional<relay_ui::LinkMark>& link) {
  auto entry = vaults.registry->find(id);
  if (!entry) return std::unexpected(std::string("This vault is not in the list any more."));
  staged.forget();
  const auto current = vaults.registry->sync_link(id);
  // For example, folder sync may have been turned on while the task waited for the relay. Going on
  // would overwrite that newer choice, so the new seat is given up instead.
  if (!same_mark(mark_of(current), link)) {
    if (sync_vault_unlocked(id)) {
      const auto& slot = owner.session.slot();
      // Taking the new device out of the vault is done when the lock is free. A held lock is not
      // waited for on the GUI thread, and the sentence below tells the owner how to remove the
      // device from the team.
      std::unique_lock lock(slot->mutex, std::try_to_lock);
      if (lock.owns_lock() && slot->usable()) (void)slot->vault->remove_relay_device();
    }
    (void)tovrel::sync::state::remove(staged.config().state_path);
    return std::unexpected(fmt::format(
        "Relay sync of \u201c{}\u201d did not turn on: its sync setting changed in the meantime. The relay team stays; "
        "remove this computer in \u201cDevices\u2026\u201d on another computer, or ask the operator of the relay.",
        entry->name));
  }
  if (current) (void)sync_disable(id, false);  // the vault's seat is the new team's now
  const auto& s = staged.config();
  // Differs from the staged configuration only in the id, and so in the state file: the staged
  // suffix is gone.
  RelayConfig final_config = relay_config(vaults.data_dir, entry->path, s.relay_url, s.alternative_urls,
                                          s.certificate_pin, id);
  std::error_code ec;
  // Both names are in the same folder, and a file already under the final name is replaced. If
  // this fails, the staged file stays behind until the next attempt removes it before it starts.
  fs::rename(s.state_path, final_config.state_path, ec);
  if (ec) {
    return std::unexpected(fmt::format(
        "Relay sync of \u201c{}\u201d did not turn on: Tovrel could not write its sync state. Turn it on again.",
        entry->name));
  }
  return RelaySync(std::move(final_config));
}

// Records a finished turn-on in the order the later steps depend on: the link in the vault list,
// the relay in the cache, the list on disk, the signers, and then the tracking that starts the
// rounds.
void DesktopApp::relay_linked(const std::string& id, const RelaySync& relay, const relay_ui::LinkFields& fields,
                              const relay_ui::RelayEnableReport& report) {
  // Made from the same id that `relay_take_staged` used for the state file, because `relay_of`
  // finds that file again through the link.
  vaults::SyncLink link = vaults::SyncLink::make(id, {}, {});
  link.relay = vaults::RelayLink::make(fields.url, fields.team_id, fields.device_id);
  link.relay->pin = fields.pin;
  link.relay->alt = fields.alt;
  // A vault store of the hosted account: its sync state names the account's key.
  if (auto state = tovrel::sync::state::read(relay.config().state_path); state && *state && (*state)->store_key) {
    link.relay->connect = true;
  }
  // Without the link in the list `relay_of` has nothing to read, so none of the following steps is
  // taken.
  if (!vaults.registry->set_sync_link(id, std::move(link))) return;
  {
    std::lock_guard lock(sync.relays->mutex);
    // Replaces a relay cached for the vault's earlier setting, so a caller that reads the cache
    // gets the new one.
    sync.relays->relays.insert_or_assign(id, relay);
  }
  (void)save_vault_list();
  relay_share_connect();  // the signers before the first round, which signs in with the account's key
  sync_track_open_vault();
  sync_note_merge(id, report.merge);
  sync_refresh();
}

void DesktopApp::relay_turned_on(const std::string& id, relay_ui::TurnedOn& on) {
  const bool hosted = on.relay.uses_account_key();  // before the staged object is taken over
  // Called before the result is looked at, because it may move the joined device back into a join,
  // and its answer decides whether a failure is reported below.
  const bool retried = relay_joined_turned_on(id, on);
  // The task re-keyed the vault to the relay copy's passphrase: it unlocks with that one from
  // now on, and a step that failed after the re-key must not hide it.
  std::string passphrase_note;
  if (on.took_passphrase) {
    flows.refresh_unlock_setting(owner.session.path(), wake());
    passphrase_note = fmt::format(" \u201c{}\u201d uses the passphrase of the relay copy now.", on.name);
  }
  if (!on.result) {
    if (retried) return;  // the setup sheet asks for the passphrase again and says why
    // A failure says what is still in force. With an earlier link, a codeless refusal reads as its
    // explanation followed by `Folder sync stays on.`; without one it ends in `Sync stays off.`
    const std::string message =
        on.explanation ? fmt::format("{} {}", *on.explanation, on.link ? "Folder sync stays on." : "Sync stays off.")
                       : relay_ui::enable_error(on.result.error(), on.name, on.link.has_value(), on.node) +
                             passphrase_note;
    if (on.merged) sync.setup_error = message;
    set_err(message);
    return;
  }
  // The joined device is the vault's own seat now. It is let go here without `relay_end_joined`,
  // which is meant for a device that found no vault.
  on.joined.reset();
  auto taken = relay_take_staged(id, on.relay, on.link);
  if (!taken) {
    if (on.merged) sync.setup_error = taken.error();
    set_err(taken.error());
    return;
  }
  relay_linked(id, *taken, on.result->link, *on.result);
  // After `relay_linked` on purpose: `own_device_name` finds the name through the new link and its
  // state file, which are not in place any earlier.
  const std::string questions_note = questions_follow_seat(owner.session.slot(), own_device_name(id));
  questions_wake();
  // Failures have returned by now, so a team code or passphrase that did not work is still in its
  // field for another try.
  if (!on.merged) {
    ui::wipe_secret(sync.team_code);
    ui::wipe_secret(sync.passphrase);
  }
  // The link records a store of the account once the task wrote its key into the sync state.
  const auto linked = vaults.registry->sync_link(id);
  set_ok(turned_on_words(on, hosted || (linked && linked->relay && linked->relay->connect)) + questions_note);
}

// Gives a finished task's reply to the part of the window it concerns. The first three calls each
// get a look at it, and the first to answer true has used it up; what is left is handled below by
// the type of the reply.
void DesktopApp::relay_apply(const std::string& id, Reply reply) {
  if (relay_devices_apply(id, reply)) return;
  if (relay_copies_apply(id, reply)) return;
  if (relay_moves_apply(id, reply)) return;
  // A vault that turned relay sync on or off has other relay memberships: the questions
  // worker binds again at once rather than at its next pass.
  const bool memberships_changed = std::holds_alternative<std::unique_ptr<relay_ui::TurnedOn>>(reply.value) ||
                                   std::holds_alternative<Reply::TurnedOff>(reply.value);
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, std::unique_ptr<relay_ui::TurnedOn>>) {
          if (r) relay_turned_on(id, *r);
        } else if constexpr (std::is_same_v<R, Reply::TurnOffCheck>) {
          // The sheet may have been closed or opened for another vault since the question was
          // sent. An answer that no longer fits is dropped.
          if (sync.turn_off.vault && *sync.turn_off.vault == id) sync.turn_off.last = r.last;
        } else if constexpr (std::is_same_v<R, Reply::Synced>) {
          // Called for successes and failures alike, before the status line is chosen from the
          // result.
          sync_take_result(id, r.sync, r.result);
          if (!r.result) {
            // A vault that was locked while the round ran is no failure worth telling, so this one
            // error leaves the status line as it is.
            if (r.result.error() != SyncError::vault(vault::VaultErrorKind::Locked)) {
              set_note(sync_worker::words(UiStatus::from_error(r.result.error()), false, unix_now()));
            }
            // Leaves only this visitor; the code after the visit still runs.
            return;
          }
          if (r.receipts) relay_keep_receipts(id, *r.receipts);
          const auto& merge = r.result->merge;
          // Counts what the merge changed on this computer. Two added, one updated and none
          // deleted give 3 and `3 credentials changed`; no merge gives 0, which reads as saved to
          // the relay.
          const std::uint64_t n = merge ? merge->added + merge->updated + merge->deleted : 0;
          if (n == 0) set_ok("Saved to the relay.");
          else set_ok(fmt::format("Relay sync: {} credential{} changed on this computer.", n, n == 1 ? "" : "s"));
        } else if constexpr (std::is_same_v<R, Reply::TurnedOff>) {
          relay_turned_off(id, r.outcome, std::move(r.folder));
        } else if constexpr (std::is_same_v<R, Reply::Receipts>) {
          relay_keep_receipts(id, r.list);
        } else if constexpr (std::is_same_v<R, Reply::JoinEnded>) {
          if (r.note) set_note(*r.note);
        } else {
          (void)r;  // the device replies are taken above
        }
      },
      reply.value);
  if (memberships_changed && questions_worker) questions_worker->wake();
}

// Turns relay sync off, with or without deleting the copy on the relay. A returned sentence means
// that relay sync stays on. An empty answer means that the task runs, that it is already done
// without one, or that another turn-on or turn-off was busy.
std::optional<std::string> DesktopApp::relay_turn_off(const std::string& id, bool delete_copy,
                                                      std::optional<std::string> folder) {
  auto entry = vaults.registry->find(id);
  if (!entry) return std::string("This vault is not in the list any more.");
  if (relay_busy(id, Job::Enable) || relay_busy(id, Job::TurnOff)) return std::nullopt;
  // A folder picked for a relay-synced vault: folder sync turns on once relay sync is off.
  if (!folder) folder = std::exchange(sync.turn_off_folder, std::nullopt);
  // Stays empty when the link is not a relay link, and is passed on to the task like that.
  std::optional<std::uint64_t> device_id;
  if (auto link = vaults.registry->sync_link(id); link && vaults::is_valid_id(link->state) && link->relay) {
    device_id = link->relay->device_id;
  }
  if (!sync_vault_unlocked(id)) {
    return fmt::format("Open and unlock \u201c{}\u201d first. Relay sync stays on.", entry->name);
  }
  // `relay_check_turn_off` already found that this is the last computer, and the copy is kept, so
  // there is nothing to ask the relay. An answer that is still unknown does not count as true and
  // goes the long way.
  if (!delete_copy && sync.turn_off.vault == id && sync.turn_off.last == true) {
    relay_turned_off(id, relay_ui::TurnOffOutcome{relay_ui::TurnOffOutcome::LastMac{}}, std::move(folder));
    return std::nullopt;
  }
  // The running sync is stopped before anything else. After that the hook and the worker let go of
  // it, and only then does `relay_ready` try for the vault lock, which a round in progress could
  // still hold.
  if (auto current = sync_current(); current && current->second.relay()) {
    current->second.relay()->set_stopped(true);
    current->second.relay()->forget();
  }
  {
    std::lock_guard lock(sync.hook->mutex);
    sync.hook->sync.reset();
  }
  sync.worker.track_sync(std::nullopt, owner.session.slot());
  auto relay = relay_ready(id);
  if (!relay) {
    // Keeping the copy needs nothing from the relay, so relay sync goes off on this computer even
    // when the relay cannot be used. The outcome `Kept` tells the owner that this computer is
    // still in the team, and why.
    if (!delete_copy) {
      relay_turned_off(id, relay_ui::TurnOffOutcome{relay_ui::TurnOffOutcome::Kept{relay_ui::kept_reason(relay.error())}},
                       std::move(folder));
      return std::nullopt;
    }
    // Deleting does need the relay, so the request is refused as a whole. The tracking that was
    // taken away above is set up again, because relay sync stays on.
    sync_track_open_vault();
    return fmt::format("Tovrel did not delete the copy on the relay. {} Relay sync stays on.",
                       relay_ui::call_error(relay.error()));
  }
  // The chosen folder travels with the task and comes back in the reply, so folder sync starts
  // after the relay has answered.
  relay_spawn_job(id, Job::TurnOff, std::nullopt,
                  [relay = *relay, delete_copy, device_id, folder = std::move(folder)]() mutable {
                    return relay_ui::turn_off(relay, delete_copy, device_id, std::move(folder));
                  });
  return std::nullopt;
}

// The last step of every turn-off, reached from the task's reply and directly from
// `relay_turn_off`. Except for a failed deletion, it removes the link, and it turns folder sync on
// if a folder came along.
void DesktopApp::relay_turned_off(const std::string& id, const relay_ui::TurnOffOutcome& outcome,
                                  std::optional<std::string> folder) {
  using O = relay_ui::TurnOffOutcome;
  const auto entry = vaults.registry->find(id);
  const std::string head = fmt::format("Relay sync of \u201c{}\u201d is off.", entry ? entry->name : std::string());
  if (const auto* failed = std::get_if<O::DeleteFailed>(&outcome.value)) {
    // `relay_turn_off` took the vault out of the tracking before the task ran, so a failed
    // deletion has to put it back for sync to go on.
    sync_track_open_vault();
    set_err(fmt::format("Tovrel did not delete the copy on the relay: {}. Relay sync stays on.", failed->error.text()));
    return;
  }
  const std::string message = std::visit(
      [&](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, O::Deleted>) {
          return fmt::format("{} The copy on the relay is deleted. The vault on this computer stays.", head);
        } else if constexpr (std::is_same_v<T, O::Stays>) {
          return fmt::format("{} The copy on the relay stays.", head);
        } else if constexpr (std::is_same_v<T, O::LastMac>) {
          return fmt::format("{} The copy on the relay stays. This computer was the last computer of the relay team, so only the "
                             "operator of the relay can delete the copy now.",
                             head);
        } else if constexpr (std::is_same_v<T, O::NoLongerInTeam>) {
          return fmt::format("{} The copy on the relay stays. This computer was no longer in the relay team. If the relay "
                             "was paused and this computer still shows in \u201cDevices\u2026\u201d on another computer, remove it "
                             "there.",
                             head);
        } else if constexpr (std::is_same_v<T, O::Kept>) {
          return fmt::format("{} The copy on the relay stays. This computer is still in the relay team ({}): remove it in "
                             "\u201cDevices\u2026\u201d on another computer.",
                             head, o.reason);
        } else {
          return head;
        }
      },
      outcome.value);
  (void)sync_disable(id);
  // Forgets the last-computer answer, which was true for the team just left. Otherwise a later
  // turn-off of this vault could take the short way on an old answer.
  sync.turn_off = TurnOffCheck{};
  if (!folder) {
    set_ok(message);
    return;
  }
  // Comes after `sync_disable`, so the relay link is gone before the folder link is made. The
  // status line joins both outcomes: relay sync is off in either case, and a folder that cannot be
  // used turns the whole line into an error.
  auto enabled = sync_enable(id, fs::path(*folder));
  if (enabled) set_ok(fmt::format("{} {}", message, *enabled));
  else set_err(fmt::format("{} {}", message, enabled.error()));
}

// Asks the relay whether this is the last computer of the team. The answer arrives later through
// `relay_apply`, and until then `last` is empty, which means not known.
void DesktopApp::relay_check_turn_off(const std::string& id) {
  sync.turn_off = TurnOffCheck{id, false, std::nullopt};
  auto relay = relay_ready(id);
  if (!relay) {
    // A sync round holds the vault: the sheet asks again on its next frame rather than
    // leaving the owner without the last-Mac answer until it is opened again.
    if (relay.error().kind() == SyncErrorKind::Running) sync.turn_off.vault.reset();
    return;
  }
  // The record of the running job carries no relay; the task has its own copy, with the session
  // that `relay_ready` made.
  relay_spawn_job(id, Job::CheckTurnOff, std::nullopt, [relay = *relay] { return relay_ui::check_turn_off(relay); });
}

// Starts one sync round at the owner's request. It does nothing and says nothing when such a round
// already runs, the vault is locked, or the vault has no usable relay.
void DesktopApp::relay_sync_now(const std::string& id) {
  if (relay_busy(id, Job::SyncNow) || !sync_vault_unlocked(id)) return;
  // The hosted store's deleted mark joins this check with the hosted account.
  auto relay = relay_of(id);
  if (!relay) return;
  relay_spawn_job(id, Job::SyncNow, *relay,
                  [relay = *relay, slot = owner.session.slot()] { return relay_ui::sync_now(relay, slot); });
}

// Sets the vault's status to synced and clears what earlier rounds left: the worker's state, the
// last failure and the vault's receipts.
void DesktopApp::relay_synced_status(const std::string& id) {
  sync.worker.reset();
  sync.last_failure.reset();
  sync.receipts.erase(id);
  // Stays empty when there is no relay or its state cannot be read; the status is then synced
  // without a time.
  std::optional<std::int64_t> at;
  if (auto relay = relay_of(id)) {
    if (auto state = tovrel::sync::state::read(relay->config().state_path); state && *state) at = (*state)->last_sync_at;
  }
  sync_set_status(id, UiStatus{UiStatus::Synced{at}});
}

}  // namespace tovrel::desktop
