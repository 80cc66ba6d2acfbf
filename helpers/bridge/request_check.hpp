// The bridge's check of one AutoFill request body against the fixed schema of its call,
// and the payload for the app built from the checked values alone: nothing of the body
// reaches the app unchecked. Thread-safe (pure functions).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace tovrel::helpers::bridge {

using Json = nlohmann::json;

enum class BridgeOp { passkey_list, passkey_assert, passkey_register, autofill_list, autofill_credential, autofill_code,
                      credential_identities };

inline constexpr std::array<BridgeOp, 7> kAllOps = {BridgeOp::passkey_list,       BridgeOp::passkey_assert,
                                                    BridgeOp::passkey_register,   BridgeOp::autofill_list,
                                                    BridgeOp::autofill_credential, BridgeOp::autofill_code,
                                                    BridgeOp::credential_identities};

std::string_view raw_value(BridgeOp op);
std::optional<BridgeOp> op_from(std::string_view raw);
bool needs_owner_check(BridgeOp op);

struct RequestError {
  std::string message;
};

struct CheckedRequest {
  BridgeOp op;
  Json payload;  // "op" and the checked fields
};

namespace limits {
inline constexpr std::size_t kMaxRpIdBytes = 253;
inline constexpr std::size_t kMaxCredentialIdBytes = 1023;
inline constexpr std::size_t kMaxUserHandleBytes = 64;
inline constexpr std::size_t kMaxPersonBytes = 256;
inline constexpr std::size_t kMaxTitleBytes = 128;
inline constexpr std::size_t kMaxCredentials = 256;
inline constexpr std::size_t kMaxAlgorithms = 32;
inline constexpr std::size_t kMaxDomains = 16;
inline constexpr std::size_t kMaxDomainBytes = 2048;
inline constexpr std::uint64_t kMaxInteger = 9'007'199'254'740'991ULL;
inline constexpr std::size_t kMaxErrorMessageCharacters = 1024;
inline constexpr std::size_t kMaxPrfInputBytes = 1024;
inline constexpr std::size_t kHashedPrfInputBytes = 32;
inline constexpr std::size_t kMaxLargeBlobBytes = 65'536;
}  // namespace limits

Expected<CheckedRequest, RequestError> check_request(std::string_view body);

bool is_relying_party_id(std::string_view text);

}  // namespace tovrel::helpers::bridge
