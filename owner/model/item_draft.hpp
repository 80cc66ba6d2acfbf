// The owner's item form (`ItemDraft` with its custom details) and the session's row of an
// item in a list (`OwnerSummary`). Neither ever carries a secret value: secrets travel
// beside a draft. Plain values; thread-safe as any value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vault/types.hpp"

namespace tovrel::owner::model {

using vault::CredentialKind;

struct DetailDraft {
  bool hidden = false;
  std::string label;
  std::string value;  // for a hidden detail already stored, blank keeps the stored value
  std::optional<std::string> stored_field;

  friend bool operator==(const DetailDraft&, const DetailDraft&) = default;
};

// Declared in the order of comparison.
struct ItemDraft {
  std::string name;
  CredentialKind category = CredentialKind::ApiKey;
  std::string service;
  std::string project;
  std::string notes;
  std::string username;
  std::string website;
  std::string host;
  std::string database_name;
  std::string field_name;
  std::string public_label;
  std::vector<DetailDraft> details;

  friend bool operator==(const ItemDraft&, const ItemDraft&) = default;
};

// The six optional text fields of a draft, in draft order.
enum class ExtraField : std::uint8_t { Username, Website, Host, DatabaseName, FieldName, PublicLabel };

// The draft's text for one extra field.
inline std::string& extra_field(ItemDraft& draft, ExtraField field) {
  switch (field) {
    case ExtraField::Username: return draft.username;
    case ExtraField::Website: return draft.website;
    case ExtraField::Host: return draft.host;
    case ExtraField::DatabaseName: return draft.database_name;
    case ExtraField::FieldName: return draft.field_name;
    case ExtraField::PublicLabel: break;
  }
  return draft.public_label;
}

}  // namespace tovrel::owner::model

namespace tovrel::owner::owner_store {

struct OwnerSummary {
  std::int64_t id = 0;
  std::string name;
  vault::CredentialKind kind = vault::CredentialKind::Custom;
  std::int64_t revision = 0;
  std::string service;  // empty when the item has no "service" field
  std::string project;

  friend bool operator==(const OwnerSummary&, const OwnerSummary&) = default;
};

}  // namespace tovrel::owner::owner_store
