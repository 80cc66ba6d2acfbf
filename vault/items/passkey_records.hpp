// The passkey that a sign-in or creation is about, and the WebAuthn extensions a page asks
// for with a sign-in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::vault {

struct PasskeyTarget {
  std::string rp_id;
  std::string user_name;
  std::vector<std::uint8_t> user_handle;
  std::optional<std::int64_t> item_id;  // the login item the passkey is stored with
  friend bool operator==(const PasskeyTarget&, const PasskeyTarget&) = default;
};

struct LargeBlobRequest {
  bool read = false;
  std::optional<std::vector<std::uint8_t>> write;  // the data to store
  friend bool operator==(const LargeBlobRequest&, const LargeBlobRequest&) = default;
};

struct PasskeyAssertionExtensions {
  bool prf = false;
  std::optional<LargeBlobRequest> large_blob;
  friend bool operator==(const PasskeyAssertionExtensions&, const PasskeyAssertionExtensions&) = default;
};

}  // namespace tovrel::vault
