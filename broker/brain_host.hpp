// Where the bouncer brain answers runs: the vault's stored hosting choice (this Mac, the
// owner's own server with its token, or the hosted account service) turned into a
// bouncer client, and the client of a requested change, with the owner's sentences.
//
// Free functions over the vault the caller holds under the slot's lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "broker/bouncer_client.hpp"
#include "broker/http.hpp"
#include "common/error.hpp"
#include "vault/learning/bouncer_host.hpp"
#include "vault/types.hpp"

namespace tovrel::vault {
class Vault;
}  // namespace tovrel::vault

namespace tovrel::broker::brain_host {

// Nothing when the brain runs on this Mac, the remote client of the stored server, or why not.
Expected<std::optional<bouncer::BouncerClient>, std::string> hosting_client(vault::Vault& vault,
                                                                            std::shared_ptr<const http::TlsClient> tls);
// Nothing for a change that is not to a server, the new server's client, or why not.
Expected<std::optional<bouncer::BouncerClient>, std::string> change_client(const vault::bouncer_host::BouncerHostChange& change,
                                                                           std::shared_ptr<const http::TlsClient> tls);
// The owner's sentence for a vault failure while choosing the host.
std::string vault_message(const vault::VaultError& error);

}  // namespace tovrel::broker::brain_host
