// The requests the vault's authenticator takes: a registration (`NewPasskey`) and the
// WebAuthn extensions a page asks for with a sign-in. They are what an owner confirms, so
// the owner actions carry them as they are and they compare field by field. Plain values
// without secrets; thread-safe to copy and compare.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovrel::vault::passkey {

using Bytes = std::vector<std::uint8_t>;

struct PasskeyPrfInput {
  Bytes first;
  std::optional<Bytes> second;
  bool salted = false;  // true: the values are the 32-byte salts already
  friend bool operator==(const PasskeyPrfInput&, const PasskeyPrfInput&) = default;
};

struct LargeBlobRead {
  friend bool operator==(const LargeBlobRead&, const LargeBlobRead&) = default;
};
struct LargeBlobWrite {
  Bytes data;
  friend bool operator==(const LargeBlobWrite&, const LargeBlobWrite&) = default;
};
using LargeBlobRequest = std::variant<LargeBlobRead, LargeBlobWrite>;

struct PasskeyAssertionExtensions {
  std::optional<PasskeyPrfInput> prf;
  std::optional<LargeBlobRequest> large_blob;
  friend bool operator==(const PasskeyAssertionExtensions&, const PasskeyAssertionExtensions&) = default;
};

struct NewLogin {
  std::string title;
  friend bool operator==(const NewLogin&, const NewLogin&) = default;
};
struct ExistingLogin {
  std::int64_t item_id = 0;
  std::int64_t revision = 0;  // the login must still be at this revision
  friend bool operator==(const ExistingLogin&, const ExistingLogin&) = default;
};
// Where a new passkey goes.
using PasskeyTarget = std::variant<NewLogin, ExistingLogin>;

struct NewPasskey {
  PasskeyTarget target;
  std::string rp_id;
  Bytes user_handle;
  std::string user_name;
  std::string user_display_name;
  std::vector<std::int64_t> algorithms;  // COSE numbers in the relying party's order
  std::vector<Bytes> exclude;            // credential ids
  friend bool operator==(const NewPasskey&, const NewPasskey&) = default;
};

}  // namespace tovrel::vault::passkey
