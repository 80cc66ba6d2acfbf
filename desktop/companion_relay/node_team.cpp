/*
 * Keeps a vault's approvals on a team of this computer's own node, either at once through
 * `ensure_on_node` or as a move in two steps through `Mover`. Both make the team with
 * `make_node_team` and leave the vault's records to the `membership` functions. The route's
 * session epoch is taken first and compared at each later vault step, because the slot's lock is
 * released while the node works. `Mover` holds the new membership between start and finish, and
 * each finish takes it out before touching the vault.
 */
#include "desktop/companion_relay/node_team.hpp"

#include <utility>

#include "common/codec.hpp"
#include "companion/membership.hpp"
#include "desktop/companion_relay/questions_team.hpp"
#include "sync/relay_client/member.hpp"
#include "sync/relay_client/names.hpp"
#include "sync/relay_crypto/head.hpp"
#include "vault/vault.hpp"

namespace tovrel::relay::questions_team {
namespace {

using sync::SyncError;
using sync::SyncErrorKind;
using vault::trusted_device::MembershipPurpose;

// Names on the relay are at most this long.

NodeError fail(std::string code, std::string message) { return NodeError::make(std::move(code), std::move(message)); }
NodeError vault_locked(std::string_view message = "The vault is locked.") {
  return fail("vault_locked", std::string(message));
}
NodeError node_stopped() { return fail("node_stopped", "The node is not running."); }
NodeError unreadable() { return fail("vault_error", "The relay memberships cannot be read."); }

// With the slot's lock held: the open vault when it is usable for that session.
vault::Vault* checked(vault::VaultSlot& slot, const vault::Epoch& epoch) {
  // The epoch catches a vault that was locked and unlocked in between: it is usable again, but it
  // belongs to another session, so the result is null. The pointer may be used only while the
  // caller still holds the slot's lock.
  vault::Vault* vault = slot.usable();
  if (!vault || !vault->connection() || vault->epoch() != epoch) return nullptr;
  return vault;
}

// Both halves must hold: a membership with the node's URL but no pin does not count as being on
// the node. The URLs are compared as exact text.
bool through(const RelayMembership& m, std::string_view origin) { return m.pin && m.relay_url == origin; }

// The node team made under the host state's read lock; an empty node slot means it stopped.
NodeResult<RelayMembership> make_node_team(node::Node& node, std::string_view device_name) {
  auto trust = node.pairing_trust();
  if (!trust) return std::unexpected(trust.error());
  auto shared = node.shared();
  if (!shared) return std::unexpected(node_stopped());
  // Stays empty when `with_node` returns without running the callback, which tells a stopped node
  // apart from a team that was tried and failed.
  std::optional<NodeResult<RelayMembership>> made;
  shared->with_node([&](node::backend::RunningNode& running, const std::string&) {
    made = new_node_team_at(running, trust->origin, trust->pin, trust->alternatives, device_name);
  });
  if (!made) return std::unexpected(node_stopped());
  return std::move(*made);
}

}  // namespace

// Three known failures get a code callers can branch on; any other stays `relay_error`. The text
// is the failure's own in each case, so only the code is mapped here.
NodeError sync_error(const SyncError& error) {
  std::string code = "relay_error";
  if (error == SyncError(SyncErrorKind::NotEnabled)) code = "not_found";
  else if (error == SyncError(SyncErrorKind::AlreadyEnabled)) code = "conflict";
  else if (error == SyncError::vault(vault::VaultErrorKind::Locked)) code = "vault_locked";
  return fail(std::move(code), error.text());
}

// Makes the key first, registers its public half with the new team, then reads the team back to
// learn which device id the node gave this computer. The membership is put together only once all
// of that succeeded.
NodeResult<RelayMembership> new_node_team_at(node::backend::RunningNode& running, std::string_view origin,
                                             const net::pin::Pin& pin, const std::vector<std::string>& alternatives,
                                             std::string_view device_name) {
  auto key = sync::relay_crypto::DeviceKey::generate();
  if (!key) return std::unexpected(sync_error(key.error()));
  // A name with nothing usable in it falls back to "Computer"; three spaces, for example, end up
  // that way.
  const std::string name = sync::relay::clean_name(device_name, "Computer");
  const std::vector<std::uint8_t> public_key(key->public_key().begin(), key->public_key().end());
  auto team = running.create_device_team(std::string(kTeamName), name, public_key);
  if (!team) return std::unexpected(team.error());
  // A new device team holds one device: this computer, its owner.
  auto devices = running.devices(*team);
  if (!devices) return std::unexpected(devices.error());
  // The size is tested first, so `front()` is never called on an empty list. The single id found
  // here becomes this computer's seat, so a second device or an id of 0 is refused rather than
  // guessed at.
  if (devices->size() != 1 || devices->front().device_id == 0) {
    return std::unexpected(fail("node_failed", "The node made the team without this computer in it."));
  }
  RelayMembership m;
  // `*team` may be moved out only now, since the device list above was still asked for by that id.
  m.team_id = std::move(*team);
  m.relay_url = std::string(origin);
  m.device_id = static_cast<std::int64_t>(devices->front().device_id);
  m.public_key = public_key;
  m.key_pkcs8 = key->pkcs8().clone();
  m.purposes = {MembershipPurpose::Questions};
  // Setting the pin, together with the node's origin above, is what makes `through` accept this
  // membership later.
  m.pin = codec::base64url_encode(pin.digest());
  m.alt = alternatives;
  return m;
}

// Has four outcomes: a team the node still has is returned, a team it lost is replaced, a vault
// without a team gets a new one, and approvals that live elsewhere are refused with `conflict`.
NodeResult<RelayMembership> ensure_on_node(node::Node& node, const vault::SharedVaultSlot& slot,
                                           std::string_view device_name) {
  auto route = node.route_info();
  if (!route) return std::unexpected(route.error());
  std::optional<RelayMembership> current;
  bool hosted_elsewhere = false;
  bool lost = false;
  {
    // The lock covers this block alone; what the later steps need is moved out into `current` and
    // `hosted_elsewhere`.
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = checked(*slot, route->epoch);
    if (!vault) return std::unexpected(vault_locked());
    auto read = membership::questions_membership(*vault);
    auto other = membership::existing_questions_team(*vault);
    if (!read || !other) return std::unexpected(unreadable());
    if (*read) current = std::move(**read);
    // This matters only when `current` is empty: the vault then names a questions team without
    // holding a membership for it, which is read as another computer hosting it.
    hosted_elsewhere = other->has_value();
  }
  // Asked before anything is disabled or made, so a node known to be stopped leaves the vault as
  // it was.
  if (!node.is_running()) return std::unexpected(node_stopped());
  if (current) {
    if (!through(*current, route->origin)) {
      return std::unexpected(
          fail("conflict", "The approvals of this vault go through another relay. Move them to this computer first."));
    }
    bool kept = false;
    if (auto shared = node.shared()) {
      shared->with_node([&](node::backend::RunningNode& running, const std::string&) {
        kept = running.has_team(current->team_id);
      });
    }
    if (kept) {
      // Runs after the slot's lock is released. A failure here is returned as it is and does not
      // lead to a new team, because the node still has the old one.
      if (auto trusted = node.take_route_trust(slot, route->epoch, *current); !trusted) {
        return std::unexpected(trusted.error());
      }
      return std::move(*current);
    }
    // The node lost the team: the old membership can reach no one any more.
    std::lock_guard lock(slot->mutex);
    // Another session's vault is left alone. The lock ends with this branch, before the node is
    // asked for a new team.
    if (vault::Vault* vault = checked(*slot, route->epoch)) (void)membership::disable_questions(*vault);
    lost = true;
  } else if (hosted_elsewhere) {
    return std::unexpected(fail("conflict",
                                "This vault has its approvals on another computer. Join them from that computer with \u201cAdd "
                                "an iPhone or a Computer\u2026\u201d."));
  }
  // Reached in two cases: the vault had no questions team, or the node lost the one it had. `lost`
  // keeps them apart for the adopting step below.
  auto made = make_node_team(node, device_name);
  if (!made) return std::unexpected(made.error());
  std::lock_guard lock(slot->mutex);
  // Making the team ran without the lock, so the vault may have been locked meanwhile and has to
  // be checked again before it is written to.
  vault::Vault* vault = checked(*slot, route->epoch);
  if (!vault) return std::unexpected(vault_locked("The vault was locked."));
  // After a lost team the vault still records the old one, which adopting would refuse.
  auto adopted = lost ? membership::keep_questions_membership(*vault, *made, device_name)
                      : membership::adopt_questions_team(*vault, *made, device_name);
  if (!adopted) return std::unexpected(sync_error(adopted.error()));
  return std::move(*made);
}

// Reads the vault but changes nothing in it; the approvals keep their old path until a finish.
// `move_` is replaced only at the very end, so a start that fails leaves an earlier pending move
// in place.
NodeResult<MoveStart> Mover::move_approvals(node::Node& node, const vault::SharedVaultSlot& slot,
                                            std::string_view device_name) {
  auto route = node.route_info();
  if (!route) return std::unexpected(route.error());
  std::string previous;
  {
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = checked(*slot, route->epoch);
    if (!vault) return std::unexpected(vault_locked());
    auto read = membership::questions_membership(*vault);
    if (!read) return std::unexpected(unreadable());
    // No membership at all and one that is already on this node get the same answer, since neither
    // leaves anything to move.
    if (!*read || through(**read, route->origin)) {
      return std::unexpected(fail("not_found", "The approvals of this vault do not go through another relay."));
    }
    previous = (*read)->team_id;
  }
  if (!node.is_running()) return std::unexpected(node_stopped());
  auto made = make_node_team(node, device_name);
  if (!made) return std::unexpected(made.error());
  // The team made on the node stays there when what follows fails.
  auto member = sync::relay::member::Member::from_membership(*made);
  if (!member) return std::unexpected(sync_error(member.error()));
  auto url = sync::relay::member::membership_relay_url(*made);
  if (!url) return std::unexpected(sync_error(url.error()));
  auto again = node.route_info();
  if (!again) return std::unexpected(again.error());
  // The window gets a clone, key included, because the original goes into the pending move just
  // below. `previous` is likewise copied here before it is moved from.
  MoveStart start{made->team_id, previous, std::move(*url), again->device_name,
                  std::make_shared<const questions::client::QuestionsClient>(std::move(*member)), made->clone()};
  std::lock_guard lock(mutex_);
  // Stores the epoch from the first route reading, so a vault locked at any time since then makes
  // the finish refuse.
  move_ = Move{std::move(*made), std::move(previous), route->epoch};
  return start;
}

// Swapping the move out under the lock lets just one of two simultaneous finishes have it; the
// other gets `not_found`. The lock is released before returning, so `pending` and `cancel_move` do
// not wait for the finish.
NodeResult<Mover::Move> Mover::take() {
  std::optional<Move> move;
  {
    std::lock_guard lock(mutex_);
    move = std::exchange(move_, std::nullopt);
  }
  if (!move) return std::unexpected(fail("not_found", "No move of the approvals runs."));
  return std::move(*move);
}

// Switches the vault first and empties the old team afterwards. An old relay that does not answer
// therefore cannot undo or fail the move; it only shows in `emptied` and `left_over`.
NodeResult<Moved> Mover::finish_move(const vault::SharedVaultSlot& slot, std::string_view device_name) {
  auto move = take();
  if (!move) return std::unexpected(move.error());
  std::optional<RelayMembership> previous;
  {
    std::lock_guard lock(slot->mutex);
    vault::Vault* vault = checked(*slot, move->epoch);
    if (!vault) return std::unexpected(vault_locked("The vault was locked. Start the move again."));
    auto moved = membership::move_questions_to_node(*vault, move->membership, move->previous_team, device_name);
    if (!moved) return std::unexpected(sync_error(moved.error()));
    // Carried out of the block so that the old team is left without holding the slot's lock.
    previous = std::move(*moved);
  }
  // Only a team that served nothing but the questions is emptied; a sync team stays.
  const bool questions_only = membership::questions_only(*previous);
  // The `&&` keeps `leave_hosted_team` from being called at all for a team that also serves sync.
  const bool emptied = questions_only && membership::leave_hosted_team(*previous);
  Moved moved{move->membership.team_id, emptied, std::nullopt};
  // `emptied` is false both for a sync team and for a failed attempt; only the failed attempt
  // fills `left_over`.
  if (questions_only && !emptied) moved.left_over = std::move(*previous);
  return moved;
}

// Does no relay work, so the lock can stay until the end. `emptied` is always false here and
// `left_over` always empty, as no attempt is made to leave the old team.
NodeResult<Moved> Mover::finish_move_keeping_hosted(const vault::SharedVaultSlot& slot, std::string_view device_name) {
  auto move = take();
  if (!move) return std::unexpected(move.error());
  std::lock_guard lock(slot->mutex);
  vault::Vault* vault = checked(*slot, move->epoch);
  if (!vault) return std::unexpected(vault_locked("The vault was locked. Start the move again."));
  auto moved = membership::move_questions_keeping_hosted(*vault, move->membership, move->previous_team, device_name);
  if (!moved) return std::unexpected(sync_error(moved.error()));
  return Moved{move->membership.team_id, false, std::nullopt};
}

// Does nothing when no move is pending. A finish that has already taken the move is not stopped by
// this.
void Mover::cancel_move() {
  std::lock_guard lock(mutex_);
  move_.reset();  // the key wipes itself
}

// The answer holds only for the moment of the call; another thread may start, finish or cancel a
// move right after it.
bool Mover::pending() const {
  std::lock_guard lock(mutex_);
  return move_.has_value();
}

}  // namespace tovrel::relay::questions_team
