// The brain folder holds the bouncer brains the owner runs: their hosts, the head sets on
// them, shadow candidates beside the live brain, and fine-tuning a new candidate.
//
// Where the bouncer brain answers runs: the vault's stored hosting choice (this computer, the
// owner's own server with its token, or the hosted account service) turned into a
// bouncer client, and the client of a requested change, with the owner's sentences.
//
// `hosting_client`, `change_client` and `change` work on the vault the caller holds under
// the slot's lock; `switch_host` takes the slot's lock itself, never while head sets are
// placed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "broker/approval_queue/owner_gate.hpp"
#include "broker/bouncer_model/client.hpp"
#include "common/http.hpp"
#include "common/error.hpp"
#include "vault/learning_store/bouncer_host.hpp"
#include "vault/storage/slot.hpp"
#include "vault/types.hpp"

namespace tovrel::vault {
class Vault;
}  // namespace tovrel::vault

namespace tovrel::broker::brain_host {

// Nothing when the brain runs on this computer, the remote client of the stored server, or why not.
Expected<std::optional<bouncer::BouncerClient>, std::string> hosting_client(vault::Vault& vault,
                                                                            std::shared_ptr<const http::TlsClient> tls);
// Nothing for a change that is not to a server, the new server's client, or why not.
Expected<std::optional<bouncer::BouncerClient>, std::string> change_client(const vault::bouncer_host::BouncerHostChange& change,
                                                                           std::shared_ptr<const http::TlsClient> tls);
// The owner's sentence for a vault failure while choosing the host.
std::string vault_message(const vault::VaultError& error);

enum class Purpose : std::uint8_t { Hosting, Training };

// The owner action that confirms this change; the one place that builds it, for the
// screen that asks the owner and for the check here.
approvals::owner_auth::OwnerAction host_action(Purpose purpose, const vault::bouncer_host::BouncerHostChange& change);

// Puts the head sets on a new hosting server before it is chosen; the sentence why not.
// Without one, `switch_host` places the vault's current head sets itself.
using PlaceHeads = std::function<Expected<void, std::string>(const bouncer::BouncerClient& server)>;

// Stores the change after checking the owner's proof of it again.
Expected<void, std::string> change(vault::Vault& vault, Purpose purpose,
                                   const vault::bouncer_host::BouncerHostChange& change,
                                   const approvals::owner_auth::OwnerProof& proof, std::uint64_t now);
// Checks the proof, places the head sets on a new hosting server, and stores the change.
Expected<void, std::string> switch_host(const vault::SharedVaultSlot& slot, Purpose purpose,
                                        const vault::bouncer_host::BouncerHostChange& change,
                                        const approvals::owner_auth::OwnerProof& proof,
                                        std::shared_ptr<const http::TlsClient> tls, const PlaceHeads& place,
                                        std::uint64_t now);

}  // namespace tovrel::broker::brain_host
