/*
 * Turns vault error kinds into text from one fixed table. The name and text lookups both go
 * through the same bounds-checked accessor, and the debug form and stream operators build on those
 * lookups, so a kind's wording is kept in one place.
 */
#include "vault/types.hpp"

#include <array>

namespace tovrel::vault {
namespace {

struct KindEntry {
  std::string_view name;
  std::string_view text;
};

// Indexed by the enum's number, so the rows must stay in enum order. An extra row fails to
// compile, but a missing one would leave an empty entry at the end.
constexpr std::array<KindEntry, kVaultErrorKindCount> kKinds{{
    {"Locked", "the vault is locked"},
    {"AlreadyExists", "the target already exists"},
    {"NotFound", "the item or vault was not found"},
    {"Conflict", "the item revision is not current"},
    {"InvalidInput", "the input is invalid"},
    {"WrongKeyOrCorrupt", "the key is wrong or the vault is corrupt"},
    {"UnsupportedSchema", "the vault schema is not supported"},
    {"Busy", "the vault is busy"},
    {"Io", "the vault I/O operation failed"},
    {"Storage", "the vault storage operation failed"},
    {"Expired", "the agent token expired"},
    {"Damaged", "the synced copy is damaged"},
    {"OtherVault", "the synced copy holds another vault"},
    {"DiskFull", "the disk is full"},
}};

// For example, a cast from 200 is past the 14 rows and yields the Storage row.
const KindEntry& entry(VaultErrorKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // A value outside the enumeration can only come from a cast; show it as a storage fault.
  return index < kKinds.size() ? kKinds[index] : kKinds[static_cast<std::size_t>(VaultErrorKind::Storage)];
}

}  // namespace

std::string_view kind_name(VaultErrorKind kind) { return entry(kind).name; }
std::string_view kind_text(VaultErrorKind kind) { return entry(kind).text; }

// Doubled braces are fmt's escape for literal ones.
std::string VaultError::debug() const { return fmt::format("VaultError {{ kind: {} }}", kind_name(kind_)); }

std::ostream& operator<<(std::ostream& out, VaultError error) { return out << error.text(); }
std::ostream& operator<<(std::ostream& out, VaultErrorKind kind) { return out << kind_name(kind); }

}  // namespace tovrel::vault
