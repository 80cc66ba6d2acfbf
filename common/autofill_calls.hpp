// The records of the passkey and fill-list calls that AutoFill makes of the app: the
// helper's side writes them and the app's side reads them back, so both share one shape.
// Byte values stay base64 text. Plain values; thread-safe to copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::autofill_calls {

struct PrfCallInput {
  std::string first;
  std::optional<std::string> second;
  bool hashed = false;
  friend bool operator==(const PrfCallInput&, const PrfCallInput&) = default;
};
// A read, or the write of `write`. The helper writes a call without a value as a read.
struct LargeBlobCallInput {
  bool read = false;
  std::optional<std::string> write;
  friend bool operator==(const LargeBlobCallInput&, const LargeBlobCallInput&) = default;
};

struct PasskeyListCall {
  std::string rp_id;
  std::vector<std::string> allowed;
};
struct PasskeyAssertCall {
  std::uint64_t id = 0;
  std::string rp_id;
  std::string credential_id;
  std::string client_data_hash;
  std::optional<PrfCallInput> prf;
  std::optional<LargeBlobCallInput> large_blob;
};
struct PasskeyRegisterCall {
  std::string rp_id;
  std::string user_name;
  std::string user_display_name;
  std::string user_handle;
  std::string client_data_hash;
  std::vector<std::int64_t> algorithms;
  std::vector<std::string> excluded;
  std::optional<std::uint64_t> attach_id;
  std::optional<std::uint64_t> attach_revision;
  std::string title;
};
struct AutofillListCall {
  std::vector<std::string> domains;
};

}  // namespace tovrel::autofill_calls
