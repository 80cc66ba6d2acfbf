// The records of the AutoFill extension's calls as the credential bridge forwards them:
// one payload record per call ("op"), read strictly, and the answer records of a passkey
// sign-in, a password fill and a one-time-code fill. Byte values stay base64 text here;
// the handler decodes them with its own bounds. Plain values; thread-safe to copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/autofill_calls.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/secret.hpp"

namespace tovrel::desktop::passkey_socket {

using ListArgs = autofill_calls::PasskeyListCall;
using DomainsArgs = autofill_calls::AutofillListCall;
struct ItemArgs {
  std::uint64_t id = 0;
};
struct NoArgs {};
using PrfArgs = autofill_calls::PrfCallInput;
using LargeBlobArgs = autofill_calls::LargeBlobCallInput;
using AssertArgs = autofill_calls::PasskeyAssertCall;
using RegisterArgs = autofill_calls::PasskeyRegisterCall;

// Readers of the payload (the call's object without "op"); a refusal's text stays with
// the app, the handler answers with its own message.
Result<ListArgs> read_list_args(const json::Json& payload);
Result<DomainsArgs> read_domains_args(const json::Json& payload);
Result<ItemArgs> read_item_args(const json::Json& payload);
Result<NoArgs> read_no_args(const json::Json& payload);
Result<AssertArgs> read_assert_args(const json::Json& payload);
Result<RegisterArgs> read_register_args(const json::Json& payload);

struct PlatformPrf {
  SecretText first;
  std::optional<SecretText> second;
};
struct PlatformLargeBlob {
  std::optional<std::string> data;  // the blob that was read, or
  std::optional<bool> written;      // whether the write was done
};
struct PlatformAssertion {
  std::string credential_id;
  std::string user_handle;
  std::string authenticator_data;
  std::string signature;
  std::int64_t algorithm = -7;
  std::optional<PlatformPrf> prf;
  std::optional<PlatformLargeBlob> large_blob;

  // Members in record order; "prf" and "large_blob" only when there is something in them.
  json::OrderedJson to_json() const;
};

struct Login {
  std::string username;
  SecretText password;
  json::OrderedJson to_json() const;
};
struct Code {
  SecretText code;
  std::uint64_t remaining = 0;
  json::OrderedJson to_json() const;
};

}  // namespace tovrel::desktop::passkey_socket
