// The owner's answer to a scoped access request, given at this machine: allowing needs a
// fresh owner proof for exactly this request; denying needs none. The vault records the
// answer once, with a receipt, and refuses any later one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "broker/approvals/owner_gate.hpp"
#include "vault/access_card.hpp"
#include "vault/access_once.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::access_once {

// Safe to show (controls, invisible and direction characters escaped), then cut after the
// last whole character within `limit` bytes.
std::string short_text(std::string_view text, std::size_t limit);

// The receipt of an answer to a stored request by the named device.
vault::access_request::Receipt receipt(const vault::access_once::AccessRecord& request, bool allow,
                                       std::string_view device_uuid, std::string_view device_name,
                                       vault::access_request::DeviceKind kind);

// Nothing on success, else the message to show. Runs on the caller's vault, which the
// caller holds under the vault slot's mutex.
std::optional<std::string> local_answer(vault::Vault& vault, std::uint64_t request_id, bool allow,
                                        const std::optional<approvals::owner_auth::OwnerProof>& proof);

}  // namespace tovrel::broker::access_once
