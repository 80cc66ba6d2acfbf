// The vault store's error value and the types that every vault module shares.
//
// Every fallible store operation returns its result or one VaultError. The error carries
// its kind and nothing else: no message, no cause, no data, so it can never leak a secret.
// Callers outside the store turn kinds into their own codes and sentences.
// All types here are plain values; they are safe to use from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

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
};

inline constexpr int kVaultErrorKindCount = 13;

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
using Result = std::expected<T, VaultError>;
using Status = std::expected<void, VaultError>;

// `return fail(VaultErrorKind::Locked);`
inline std::unexpected<VaultError> fail(VaultErrorKind kind) { return std::unexpected(VaultError(kind)); }

// ---- item model ----
// (SecretValue, CredentialKind, Field, ItemDraft, ItemSummary, ItemDetails)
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
