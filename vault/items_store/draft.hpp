// The one gate that every new or changed item passes before anything is written:
// title, notes, tags and field rules, the kind's required fields, and the size of the
// item's JSON form, measured without building it. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "vault/types.hpp"

namespace tovrel::vault {

inline constexpr std::size_t kTitleMaxBytes = 128;
inline constexpr std::size_t kNotesMaxBytes = 8192;
inline constexpr std::size_t kMaxTags = 32;
inline constexpr std::size_t kTagMaxBytes = 64;
inline constexpr std::size_t kMaxFields = 64;
inline constexpr std::size_t kFieldNameMaxBytes = 64;
inline constexpr std::size_t kFieldValueMaxBytes = 65536;
inline constexpr std::size_t kPayloadMaxBytes = 1048576;

// Checks a draft against every rule; `hidden` are the stored passkey fields that stay
// with the item (empty for a new one). `lenient` relaxes the kind rule for a login that
// carries a valid passkey. Returns the draft with its title trimmed, or InvalidInput;
// a refused draft is dropped and its values wiped.
Result<ItemDraft> validate_draft_with(ItemDraft draft, std::span<const Field> hidden, bool lenient);

// The strict rule of the kind: which fields must be present, secret and not empty.
Result<void> validate_kind_fields(CredentialKind kind, std::span<const Field> fields);

// The first field named "password" must be secret and not empty.
Result<void> require_secret_value(std::span<const Field> fields);

// The first field named "password", or null.
const Field* find_field(std::span<const Field> fields);

// A field as it is measured: borrowed from a Field.
struct StoredFieldWire {
  std::string_view name;
  std::string_view value;
  bool secret = false;
};

// Counts the bytes a JSON writer would emit; fails once the count would pass the limit.
class PayloadSize {
 public:
  explicit PayloadSize(std::size_t limit) : limit_(limit) {}
  bool raw(std::string_view structural);
  bool string(std::string_view text);
  std::size_t count() const { return count_; }

 private:
  bool add(std::size_t n);
  std::size_t limit_;
  std::size_t count_ = 0;
};

// The compact JSON form of the item ({"title","kind","notes","tags","fields"}) must not
// pass kPayloadMaxBytes. Success or InvalidInput.
Result<void> reject_oversized_payload(std::string_view title, CredentialKind kind, std::string_view notes,
                                      std::span<const std::string> tags, std::span<const StoredFieldWire> fields);

// The measured size, for callers that report it; none once the limit is passed.
std::optional<std::size_t> payload_size(std::string_view title, CredentialKind kind, std::string_view notes,
                                        std::span<const std::string> tags, std::span<const StoredFieldWire> fields);

}  // namespace tovrel::vault
