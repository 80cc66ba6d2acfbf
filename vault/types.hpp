// The vault store's error value and the types that every vault module shares.
//
// Every fallible store operation returns its result or one VaultError. The error carries
// its kind and nothing else: no message, no cause, no data, so it can never leak a secret.
// Callers outside the store turn kinds into their own codes and sentences.
// All types here are plain values; they are safe to use from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/secret.hpp"

namespace tovrel::vault {

// The closed set of kinds; the numbers are their positions and never change.
enum class VaultErrorKind : std::uint8_t {
  Locked = 0,
  AlreadyExists = 1,
  NotFound = 2,
  Conflict = 3,
  InvalidInput = 4,
  WrongKeyOrCorrupt = 5,
  UnsupportedSchema = 6,
  Busy = 7,
  Io = 8,
  Storage = 9,
  Expired = 10,
  Damaged = 11,
  OtherVault = 12,
  // The engine found no room on the disk: the owner can act on it, unlike a storage fault.
  DiskFull = 13,
};

inline constexpr int kVaultErrorKindCount = 14;

// The member name of a kind, as debug output shows it ("Io", "Busy", ...).
std::string_view kind_name(VaultErrorKind kind);
// The display text of a kind: a lower-case phrase without a final full stop.
std::string_view kind_text(VaultErrorKind kind);

class VaultError {
 public:
  constexpr explicit VaultError(VaultErrorKind kind) : kind_(kind) {}

  constexpr VaultErrorKind kind() const { return kind_; }
  // The display text; also the error's description.
  std::string_view text() const { return kind_text(kind_); }
  std::string to_string() const { return std::string(text()); }
  explicit operator std::string() const { return to_string(); }
  // The record form: "VaultError { kind: Io }".
  std::string debug() const;

  friend constexpr bool operator==(VaultError a, VaultError b) { return a.kind_ == b.kind_; }
  friend constexpr bool operator==(VaultError a, VaultErrorKind k) { return a.kind_ == k; }

 private:
  VaultErrorKind kind_;
};

std::ostream& operator<<(std::ostream& out, VaultError error);
std::ostream& operator<<(std::ostream& out, VaultErrorKind kind);

template <class T>
using Result = Expected<T, VaultError>;
using Status = Expected<void, VaultError>;

// `return fail(VaultErrorKind::Locked);`
inline std::unexpected<VaultError> fail(VaultErrorKind kind) { return std::unexpected(VaultError(kind)); }
// The two failures that most steps give.
inline std::unexpected<VaultError> invalid() { return fail(VaultErrorKind::InvalidInput); }
inline std::unexpected<VaultError> storage() { return fail(VaultErrorKind::Storage); }

// ---- item model ----
// Stored in `item.kind` and carried by other subsystems' JSON records as text.
enum class CredentialKind : std::uint8_t { ApiKey = 0, Login = 1, SshKey = 2, Database = 3, Custom = 4 };

// "api_key", "login", "ssh_key", "database" or "custom".
std::string_view kind_text(CredentialKind kind);
// Exact, case-sensitive; any other text gives none.
std::optional<CredentialKind> kind_from_str(std::string_view text);

// A field value: UTF-8 text that is wiped when dropped and has no print form.
class SecretValue {
 public:
  SecretValue() = default;
  explicit SecretValue(std::string_view text) : text_(text) {}
  explicit SecretValue(SecretText text) : text_(std::move(text)) {}
  SecretValue(SecretValue&&) noexcept = default;
  SecretValue& operator=(SecretValue&&) noexcept = default;
  SecretValue(const SecretValue&) = delete;
  SecretValue& operator=(const SecretValue&) = delete;

  SecretValue clone() const { return SecretValue(text_.clone()); }
  std::string_view view() const { return text_.view(); }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  bool equals(std::string_view other) const { return text_.equals(other); }

  // Hands the text on without leaving a copy behind; this value is left empty.
  SecretText into_zeroizing() {
    SecretText out = std::move(text_);
    text_ = SecretText();
    return out;
  }

 private:
  SecretText text_;
};

// One field of an item; its position is its index in the item's field list.
struct Field {
  std::string name;
  SecretValue value;
  bool secret = false;

  Field clone() const { return Field{name, value.clone(), secret}; }
};

// Fields whose names begin with this hold passkey data and never appear in a draft.
inline constexpr std::string_view kHiddenFieldPrefix = "passkey_";
inline bool is_hidden_field_name(std::string_view name) { return name.starts_with(kHiddenFieldPrefix); }

// A new item, or the full new state of an existing one.
struct ItemDraft {
  std::string title;
  std::string notes;
  std::vector<std::string> tags;
  std::vector<Field> fields;
  CredentialKind kind = CredentialKind::Custom;
};

// One row of an item listing; no tags and no field data.
struct ItemSummary {
  std::string title;
  std::int64_t id = 0;
  std::int64_t revision = 0;
  CredentialKind kind = CredentialKind::Custom;
  friend bool operator==(const ItemSummary&, const ItemSummary&) = default;
};

// A field without its value.
struct FieldSummary {
  std::string name;
  bool secret = false;
  friend bool operator==(const FieldSummary&, const FieldSummary&) = default;
};

// What the owner sees of an item without revealing anything: never a field value.
struct ItemDetails {
  std::string title;
  std::int64_t id = 0;
  std::int64_t revision = 0;
  CredentialKind kind = CredentialKind::Custom;
  std::string notes;
  std::vector<std::string> tags;
  std::vector<FieldSummary> fields;
};
// ---- end item model ----

}  // namespace tovrel::vault

// "{}" formats the display text; "{:?}"-style record output is VaultError::debug().
template <>
struct fmt::formatter<tovrel::vault::VaultError> : fmt::formatter<std::string_view> {
  auto format(tovrel::vault::VaultError e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};

template <>
struct fmt::formatter<tovrel::vault::VaultErrorKind> : fmt::formatter<std::string_view> {
  auto format(tovrel::vault::VaultErrorKind k, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tovrel::vault::kind_name(k), ctx);
  }
};
