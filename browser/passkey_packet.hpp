// The passkey packets of the browser wire ("passkey_get", "passkey_create") with their PRF
// and large-blob records, and the structural checks that make them checked commands:
// formats, lengths, counts and consistency inside one request. No vault, no owner.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/passkey_request.hpp"
#include "browser/wire_request.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace tovrel::browser::wire {

inline constexpr std::size_t kMaxPrfInputBytes = 1024;
inline constexpr std::size_t kMaxLargeBlobWriteBytes = 65536;

struct PrfValuesPacket {
  std::string first;  // standard base64
  std::optional<std::string> second;

  Expected<PasskeyPrfValues, WireError> values() const;
};

struct PrfPacket {
  std::optional<PrfValuesPacket> eval;
  // base64url credential id -> inputs, in ascending byte order of the ids.
  std::optional<std::map<std::string, PrfValuesPacket>> eval_by_credential;
};

struct LargeBlobPacket {
  bool read = false;
  std::optional<std::string> write;  // standard base64
};

struct PasskeyGetPacket {
  std::uint32_t v = 0;
  std::string rid;
  std::string origin;
  std::string rp_id;
  std::string client_data_json;
  std::vector<std::string> allowed;
  std::optional<PrfPacket> prf;
  std::optional<LargeBlobPacket> large_blob;

  static std::optional<PasskeyGetPacket> read(const json::Json& object);
  Checked command() &&;
};

struct PasskeyCreatePacket {
  std::uint32_t v = 0;
  std::string rid;
  std::string origin;
  std::string rp_id;
  std::string client_data_json;
  std::string user_handle;
  std::string user_name;
  std::string user_display_name;
  std::vector<std::int64_t> algorithms;
  std::vector<std::string> excluded;
  std::string title;

  static std::optional<PasskeyCreatePacket> read(const json::Json& object);
  Checked command() &&;
};

// The checks both passkey requests share: request id, origin, relying party id and the
// client data's encoding.
Expected<void, WireError> check_passkey_common(std::string_view rid, std::string_view origin,
                                                    std::string_view rp_id, std::string_view client_data_json);

// Reads and checks one packet; an unreadable packet gets the answer of every unreadable line.
Checked passkey_get_command(const json::Json& object);
Checked passkey_create_command(const json::Json& object);

}  // namespace tovrel::browser::wire
