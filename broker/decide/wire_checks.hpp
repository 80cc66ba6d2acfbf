// The broker's checks of agent wire values after reading: the version rule, the operation
// envelope, the idempotency fingerprint, prompt submissions, and the generator and extract
// settings of credential actions. The wire readers check JSON types only; these checks
// answer with the refusals of the wire vocabulary. Pure functions: safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/wire.hpp"
#include "common/secret.hpp"

namespace tovrel::broker {

namespace decide {

// unsupported_version when the request's `v` breaks the version rule; nothing otherwise.
std::optional<agent::wire::WireResponse> version_refusal(const agent::wire::WireRequest& request);

}  // namespace decide

namespace operations {

// Longest idempotency key, in bytes.
inline constexpr std::size_t kMaxIdempotencyKey = 128;

// The kinds that always run inside an operation.
bool is_mutating(agent::wire::Kind kind);

// Exactly 32 ASCII hexadecimal digits, in either case.
bool valid_operation_id(std::string_view id);

// For tracked, operation_status and cancel_operation: invalid_request unless the operation
// ID is valid, a present idempotency key has 1 to 128 bytes, and a tracked envelope holds
// one mutating action. Nothing for any other kind.
std::optional<agent::wire::WireResponse> envelope_refusal(const agent::wire::Action& action);

// The exact text that the idempotency comparison digests, for the inner action of a tracked
// envelope: the writer's text of a copy with a run's items and codes sorted and the
// generator's defaults filled in. Wiped, since a saved value is part of it.
SecretBytes fingerprint_bytes(const agent::wire::Action& inner);

}  // namespace operations

namespace prompts {

// The limits of a prompt submission, checked in the order of the fields.
inline constexpr std::size_t kMaxHostName = 32;
inline constexpr std::size_t kMaxHostSession = 128;
inline constexpr std::size_t kMaxHostPath = 4096;
inline constexpr std::size_t kMaxPrompt = 32768;

std::expected<void, agent::wire::WireResponse> check_submission(const std::optional<std::string>& host_session,
                                                                const agent::wire::SubmitUserRequest& request);

}  // namespace prompts

namespace agent_items {

inline constexpr std::uint32_t kDefaultLength = 32;
inline constexpr std::uint32_t kMinLength = 16;
inline constexpr std::uint32_t kMaxLength = 128;
inline constexpr std::string_view kDefaultAlphabet = "alnum";

struct Generation {
  std::uint32_t length = kDefaultLength;
  std::string_view characters;  // the character set to draw from (static text)
};

// The length and character set of a generated value, with the defaults for absent settings.
std::expected<Generation, agent::wire::WireResponse> generation(std::optional<std::uint32_t> length,
                                                                const std::optional<std::string>& alphabet);

// An absent extract passes; a present one must stay within its variant's limits.
std::expected<void, agent::wire::WireResponse> checked_extract(const std::optional<agent::wire::Extract>& extract);

}  // namespace agent_items

}  // namespace tovrel::broker
