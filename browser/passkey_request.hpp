// The checked passkey requests of the browser wire (sign-in and creation) with their PRF
// and large-blob inputs, and the answer records of those two extensions. Built by the
// passkey packet checks, consumed by the desktop's passkey handlers. Plain values that
// compare field by field; thread-safe to copy and compare.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/secret.hpp"

namespace tovrel::browser::wire {

using Bytes = std::vector<std::uint8_t>;

struct PasskeyPrfValues {
  Bytes first;
  std::optional<Bytes> second;
  friend bool operator==(const PasskeyPrfValues&, const PasskeyPrfValues&) = default;
};

struct PasskeyPrfRequest {
  std::optional<PasskeyPrfValues> eval;  // inputs not tied to a passkey
  // (credential id, inputs) in ascending order of the ids' texts; every id is allowed.
  std::vector<std::pair<Bytes, PasskeyPrfValues>> by_credential;
  friend bool operator==(const PasskeyPrfRequest&, const PasskeyPrfRequest&) = default;
};

struct LargeBlobRead {
  friend bool operator==(const LargeBlobRead&, const LargeBlobRead&) = default;
};
struct LargeBlobWrite {
  Bytes data;
  friend bool operator==(const LargeBlobWrite&, const LargeBlobWrite&) = default;
};
// No request, a read, or a write.
using LargeBlobRequest = std::variant<std::monostate, LargeBlobRead, LargeBlobWrite>;

struct PasskeyGetRequest {
  std::string request_id;
  std::string origin;
  std::string rp_id;
  std::string client_data_json;      // base64, as received
  std::vector<std::string> allowed;  // base64 credential ids, as received and in order
  std::optional<PasskeyPrfRequest> prf;
  LargeBlobRequest large_blob;
  friend bool operator==(const PasskeyGetRequest&, const PasskeyGetRequest&) = default;
};

struct PasskeyCreateRequest {
  std::string request_id;
  std::string origin;
  std::string rp_id;
  std::string client_data_json;  // base64, as received
  std::string user_handle;       // base64, as received
  std::string user_name;
  std::string user_display_name;
  std::vector<std::int64_t> algorithms;  // COSE numbers in the page's order
  std::vector<std::string> excluded;     // base64 credential ids, as received
  std::string title;                     // trimmed
  friend bool operator==(const PasskeyCreateRequest&, const PasskeyCreateRequest&) = default;
};

// PRF outputs of a sign-in, standard base64 of 32 bytes each.
struct PasskeyPrfResults {
  SecretText first;
  std::optional<SecretText> second;
};

// What a large-blob operation gave: the blob read (standard base64) or whether it was written.
struct PasskeyLargeBlobResult {
  std::variant<SecretText, bool> outcome;
};

}  // namespace tovrel::browser::wire
