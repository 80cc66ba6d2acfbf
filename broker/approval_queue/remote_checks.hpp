// Consents that arrive from the owner's other devices as signed statements: an approval
// signed on the paired iPhone, an answer of another device to an owner question, and a
// removal sent through the feed. Each stands only for a narrow set of actions, must be
// signed by a key this vault holds for that device, and must be fresh.
//
// The checks read the vault under the slot's mutex and release it before any time or
// signature test; they change nothing. Thread-safe: they keep no state.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "broker/approval_queue/owner_gate.hpp"
#include "vault/device_records/question_keys.hpp"
#include "vault/device_records/trusted_device.hpp"

namespace tovrel::broker::approvals::owner_auth {

// A signed statement may be this many seconds early or late, this exact age included.
inline constexpr std::uint64_t kRemoteFreshnessSeconds = 60;

// t <= now + 60 and now <= t + 60, both sums saturating.
bool fresh_signing_time(std::uint64_t signed_at, std::uint64_t now);

// An answer of another device to an owner question: pass, DeviceStale or DeviceUnknown.
// `team_id` and `question_id` enter the signed answer text unchanged.
std::expected<void, OwnerAuthError> verify_remote_answer(const vault::TrustedDevice& device,
                                                         std::string_view team_id, std::string_view question_id,
                                                         const questions::envelope::Choice& choice,
                                                         std::string_view question_digest, std::uint64_t answered_at,
                                                         std::span<const std::uint8_t> signature, std::uint64_t now);

// A removal action of an iPhone from the feed: pass, DeviceStale or DeviceUnknown.
std::expected<void, OwnerAuthError> verify_remote_action(const vault::TrustedDevice& device,
                                                         const questions::feed::RemovalAction& removal,
                                                         std::span<const std::uint8_t> signature, std::uint64_t now);

// The fresh check of one remote alternative of `check` for `action`, against the vault
// session whose epoch the gate read at the start. Ends before the gate's common
// post-check; the method of the proof follows from the check. `now` is in Unix seconds.
std::expected<void, OwnerAuthError> verify_remote_check(const SharedVaultSlot& slot, const Epoch& session,
                                                        const OwnerAction& action, const OwnerCheck& check,
                                                        std::uint64_t now);

}  // namespace tovrel::broker::approvals::owner_auth
