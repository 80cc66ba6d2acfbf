// The seven calls that AutoFill makes of the app through the bridge, written as compact
// JSON with sorted keys, and the answers read back strictly into their records: a required
// field that is missing or of another type makes the whole answer unreadable.
// Thread-safe (values and pure functions).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/autofill_calls.hpp"
#include "common/error.hpp"
#include "common/secret.hpp"
#include "helpers/autofill/failure.hpp"

namespace tovrel::helpers::autofill {

using Json = nlohmann::json;

template <class T>
using Provided = Expected<T, ProviderFailure>;

using autofill_calls::AutofillListCall;
using autofill_calls::LargeBlobCallInput;
using autofill_calls::PasskeyAssertCall;
using autofill_calls::PasskeyListCall;
using autofill_calls::PasskeyRegisterCall;
using autofill_calls::PrfCallInput;

struct ItemCall {
  std::string op;  // "autofill_credential" or "autofill_code"
  std::uint64_t id = 0;
};
struct IdentitiesCall {};

using Call = std::variant<PasskeyListCall, PasskeyAssertCall, PasskeyRegisterCall, AutofillListCall, ItemCall,
                          IdentitiesCall>;

// The call's JSON, at most 131,072 bytes.
Provided<std::string> encode_call(const Call& call);

struct PasskeyEntry {
  std::uint64_t id = 0;
  std::string title, rp_id, user_name, user_display_name, credential_id, user_handle;
};
struct PasskeyListAnswer {
  std::vector<PasskeyEntry> passkeys;
};
struct PrfAnswer {
  std::string first;
  std::optional<std::string> second;
};
struct LargeBlobAnswer {
  std::optional<std::string> data;
  std::optional<bool> written;
};
struct PasskeyAssertAnswer {
  std::string credential_id, user_handle, authenticator_data, signature;
  std::optional<std::int64_t> algorithm;
  std::optional<PrfAnswer> prf;
  std::optional<LargeBlobAnswer> large_blob;
};
struct PasskeyRegisterAnswer {
  std::uint64_t id = 0;
  std::string credential_id, attestation_object;
};
struct FillEntry {
  std::uint64_t id = 0;
  std::string title, username;
  std::optional<std::string> website;
  bool has_totp = false;
  std::optional<std::uint64_t> revision;
  std::optional<bool> has_passkey;
};
struct FillListAnswer {
  std::vector<FillEntry> matches, others;
};
struct LoginSecretAnswer {
  std::string username;
  SecretText password;
};
struct OneTimeCodeAnswer {
  SecretText code;
};
struct LoginIdentity {
  std::uint64_t id = 0;
  std::string username, host;
};
struct CodeIdentity {
  std::uint64_t id = 0;
  std::string title, username, host;
};
struct IdentitiesAnswer {
  std::vector<LoginIdentity> identities;
  std::vector<PasskeyEntry> passkeys;
  std::vector<CodeIdentity> totp;
};

// Reads an answer as the record the call expects; an error answer gives its failure.
template <class Answer>
Provided<Answer> decode_answer(std::string_view bytes);

// The failure an error answer carries, without reading its result; nothing otherwise.
std::optional<ProviderFailure> answer_failure(std::string_view bytes);

// "rp_id" -> "rpId", as the answer reader matches keys.
std::string camel_key(std::string_view key);

}  // namespace tovrel::helpers::autofill
