/*
 * Turns a host choice, stored or requested, into a client for the bouncer brain, and stores a new
 * choice once the owner's proof of it holds. `switch_host` runs the full path: check the proof
 * under the slot's lock, release it, place the head sets on a new hosting server, then lock again
 * and let `change` check the proof once more and store. Failures come back as sentences for the
 * owner, most of them through `vault_message` or with the client's error added.
 */
#include "broker/brain/brain_host.hpp"

#include <algorithm>

#include "broker/brain/heads_place.hpp"
#include "broker/brain/shadow.hpp"
#include "broker/decide/decide.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::brain_host {

namespace {

// A token goes into an HTTP header: visible ASCII only.
bool visible(const SecretText& token) {
  // Spaces, control characters and line breaks fall outside 0x21 to 0x7e. Bytes above ASCII fail
  // too, whether `char` is signed or not, and an empty token is refused.
  const auto v = token.view();
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

namespace owner = approvals::owner_auth;

// The same sentence as the `Locked` case of `vault_message`, for when there is no usable vault to
// return an error; keep the two alike.
constexpr std::string_view kLocked = "The vault is locked. Nothing changed.";

// Takes the slot, not a vault, because `switch_host` calls it while it does not hold the slot's
// lock.
Expected<void, std::string> place_heads(const vault::SharedVaultSlot& slot, const bouncer::BouncerClient& server) {
  auto placed = heads_place::place_all(slot, server);
  if (!placed) return std::unexpected(placed.error().message());
  return {};
}

}  // namespace

std::string vault_message(const vault::VaultError& error) {
  switch (error.kind()) {
    case vault::VaultErrorKind::Locked: return "The vault is locked. Nothing changed.";
    case vault::VaultErrorKind::InvalidInput:
      return "Nothing changed. The address must be https:// with a host name, and the token must have 16 to 512 "
             "characters without spaces.";
    default: return "Nothing changed. The vault could not store the choice (" + error.to_string() + ").";
  }
}

// An empty optional is a success and means the brain runs on this computer; an error means a
// server was chosen but cannot be used. Callers must keep the two apart.
Expected<std::optional<bouncer::BouncerClient>, std::string> hosting_client(vault::Vault& vault,
                                                                            std::shared_ptr<const http::TlsClient> tls) {
  auto host = vault.bouncer_host(false);
  if (!host) return std::unexpected(vault_message(host.error()));
  // No stored choice counts as this computer.
  if (!*host || (*host)->kind == vault::bouncer_host::HostKind::ThisMac) return std::optional<bouncer::BouncerClient>();
  if ((*host)->kind == vault::bouncer_host::HostKind::Connect) {
    return std::unexpected(std::string(
        "Tovrel Connect hosting needs the Connect sign-in, which this version does not have yet. The bouncer brain runs "
        "on this computer."));
  }
  auto token = vault.bouncer_host_bearer(false);
  if (!token) return std::unexpected(vault_message(token.error()));
  if (!*token) {
    return std::unexpected(std::string("The server of the bouncer brain has no token in the vault. Choose the server again."));
  }
  if (!visible(**token)) {
    return std::unexpected(std::string("The token of the bouncer brain server is not valid. Choose the server again."));
  }
  // The token moves into the bearer, so `token` must not be read after this call.
  auto client = bouncer::BouncerClient::remote((*host)->url, std::make_shared<bouncer::StaticBearer>(std::move(**token)),
                                               std::move(tls));
  if (!client) return std::unexpected("The address of the bouncer brain server is refused: " + client.error());
  return std::optional(std::move(*client));
}

// Works from the requested change alone and does not touch the vault, so `switch_host` can call it
// without the lock.
Expected<std::optional<bouncer::BouncerClient>, std::string> change_client(const vault::bouncer_host::BouncerHostChange& change,
                                                                           std::shared_ptr<const http::TlsClient> tls) {
  // A change to Connect also ends here with no client, so no head sets are placed for it.
  if (change.kind != vault::bouncer_host::HostKind::OwnServer) return std::optional<bouncer::BouncerClient>();
  if (!change.bearer || !visible(*change.bearer)) {
    return std::unexpected(std::string("Nothing changed. The token of the server is not valid."));
  }
  // The token is cloned because the change is const and still has to be stored with its own token
  // afterwards.
  auto client = bouncer::BouncerClient::remote(change.normalized_url(),
                                               std::make_shared<bouncer::StaticBearer>(change.bearer->clone()), std::move(tls));
  if (!client) return std::unexpected("Nothing changed. The address of the server is refused: " + client.error());
  return std::optional(std::move(*client));
}

// Address, consent version and host kind all go into the action, and training and hosting use
// different action types. A field added to the change that the owner should confirm has to be
// added here too.
owner::OwnerAction host_action(Purpose purpose, const vault::bouncer_host::BouncerHostChange& change) {
  const auto kind = static_cast<std::uint8_t>(change.kind);
  if (purpose == Purpose::Training) return owner::act::ChangeTrainingHost{change.normalized_url(), change.consent_version, kind};
  return owner::act::ChangeModelHost{change.normalized_url(), change.consent_version, kind};
}

Expected<void, std::string> change(vault::Vault& vault, Purpose purpose, const vault::bouncer_host::BouncerHostChange& change,
                                   const owner::OwnerProof& proof, std::uint64_t now) {
  // The proof is checked before the write, against the action rebuilt from this very change and
  // the vault's current epoch.
  if (auto refusal = shadow::proof_refusal(proof, host_action(purpose, change), vault.epoch())) return std::unexpected(*refusal);
  if (auto stored = vault.set_bouncer_host(purpose == Purpose::Training, change, now); !stored) {
    return std::unexpected(vault_message(stored.error()));
  }
  return {};
}

Expected<void, std::string> switch_host(const vault::SharedVaultSlot& slot, Purpose purpose,
                                        const vault::bouncer_host::BouncerHostChange& host_change,
                                        const owner::OwnerProof& proof, std::shared_ptr<const http::TlsClient> tls,
                                        const PlaceHeads& place, std::uint64_t now) {
  {
    // A first check, so that no head set goes to a server the owner has not confirmed. The inner
    // block ends the lock before the slow placing starts, and `vault` must not be used beyond it.
    auto guard = decide::lock(slot);
    auto* vault = slot->usable();
    if (vault == nullptr) return std::unexpected(std::string(kLocked));
    if (auto refusal = shadow::proof_refusal(proof, host_action(purpose, host_change), vault->epoch())) {
      return std::unexpected(*refusal);
    }
  }
  // A training change skips this part, since head sets are placed only on a hosting server.
  if (purpose == Purpose::Hosting) {
    auto server = change_client(host_change, std::move(tls));
    if (!server) return std::unexpected(server.error());
    if (*server) {
      // An empty `place` selects the default, which places the heads from the slot. Any failure
      // returns before the choice is stored, so the old host stays chosen.
      auto placed = place ? place(**server) : place_heads(slot, **server);
      if (!placed) {
        return std::unexpected("Nothing changed: the head sets must be on the new host first. " + placed.error());
      }
    }
  }
  // The vault may have been locked or changed while the lock was free, so the pointer is fetched
  // anew and `change` repeats the proof check with the epoch of this moment.
  auto guard = decide::lock(slot);
  auto* vault = slot->usable();
  if (vault == nullptr) return std::unexpected(std::string(kLocked));
  return change(*vault, purpose, host_change, proof, now);
}

}  // namespace tovrel::broker::brain_host
