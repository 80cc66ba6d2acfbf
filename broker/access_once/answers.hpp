// The owner's answer to a scoped access request, given at this machine or on one of the
// owner's paired devices. At this machine allowing needs a fresh owner proof for exactly
// this request; denying needs none. A device's signed answer is verified first and
// committed later; the commit reads again everything the verification relied on. The vault
// records one answer, with a receipt, and refuses any later one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "broker/approval_queue/owner_gate.hpp"
#include "questions/access_request.hpp"
#include "vault/access/access_once.hpp"
#include "vault/access/access_request_card.hpp"
#include "vault/device_records/question_keys.hpp"
#include "vault/device_records/trusted_device.hpp"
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

// A device's answer that passed its checks, waiting to be committed.
struct RemoteAccessAnswer {
  std::string digest;  // the request's card digest at verification
  questions::access_request::Answer answer;
  vault::TrustedDevice device;  // as read at verification
  std::uint64_t request_id = 0;
  vault::Epoch epoch{};  // the vault's epoch at verification

  // The request is live, the answering device is a trusted non-Mac device that sent it
  // through its relay device of the card's team, and its signature verifies with the key
  // the answer needs. Changes nothing.
  static vault::Result<RemoteAccessAnswer> verify(vault::Vault& vault, std::uint64_t request_id,
                                                  const questions::access_request::Answer& answer,
                                                  std::uint64_t relay_device_id);
  // Records the answer with its receipt and key evidence, after checking again that the
  // vault session, the device, the card and the answer's time still hold.
  vault::Status commit(vault::Vault& vault) const;
};

}  // namespace tovrel::broker::access_once
