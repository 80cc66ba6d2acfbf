// The checks that turn the text fields of an AutoFill call into checked values: base64
// byte fields with their bounds, PRF and large-blob inputs, credential id lists, the exact
// shape of a bridge line, and the hosts under which a login is offered to the system.
// Every failure has the code "bad_request" and names the field. Pure; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "native/autofill_calls.hpp"

namespace tovrel::desktop::passkey_socket {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kMaxLargeBlob = 139264;

struct PrfInput {
  Bytes first;
  std::optional<Bytes> second;
  bool hashed = false;
};
struct LargeBlobOperation {
  bool read = false;         // a read, or
  std::optional<Bytes> write;  // a write of these bytes
};

Error bad(std::string message);
Result<Bytes> bytes_in(std::string_view text, std::size_t lowest, std::size_t highest, std::string_view field);
Result<std::array<std::uint8_t, 32>> hash_in(std::string_view text);
Result<PrfInput> prf_in(const PrfArgs& args);
Result<LargeBlobOperation> large_blob_in(const LargeBlobArgs& args);
Result<std::vector<Bytes>> ids_in(const std::vector<std::string>& texts);
// The object's keys are exactly `expected` (given in byte order) and "v" is the integer 1.
bool exact(const json::Json& object, std::span<const std::string_view> expected);
// The hosts ("example.com" or "example.com:8443") of a login's website texts, in order,
// each once.
std::vector<std::string> login_hosts(const std::vector<std::string>& websites);

}  // namespace tovrel::desktop::passkey_socket
