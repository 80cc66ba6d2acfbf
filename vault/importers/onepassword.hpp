// 1Password exports: the records of a 1PUX "export.data" document, read with the wiping
// JSON cursor, and the mapping of each 1Password item or CSV row onto the import item
// builder. Reading is all or nothing; a single item never fails the import, it becomes a
// skipped entry or carries remarks. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "vault/importers/builder.hpp"
#include "vault/importers/import_error.hpp"

namespace tovrel::import::onepassword {

struct SshMetadata {
  SecretText private_key;
  std::string public_key;
  std::string fingerprint;
  std::string key_type;
};

struct SshKeyJson {
  SecretText private_key;
  SshMetadata metadata;
};

// The value of a section field.
struct FieldValue {
  enum class Kind : std::uint8_t { Empty, Typed, Dated, SshKey, Unsupported };
  Kind kind = Kind::Empty;
  std::string type;  // the kind name of Typed, Dated and Unsupported
  SecretText text;
  SshKeyJson ssh;
};

struct FieldJson {
  std::string title;
  std::string id;
  FieldValue value;
};

struct SectionJson {
  std::vector<FieldJson> fields;
};

struct LoginFieldJson {
  SecretText value;
  std::string name;
  std::string field_type;
  std::string designation;
};

struct Details {
  std::vector<LoginFieldJson> login_fields;
  SecretText notes_plain;
  SecretText password;
  std::vector<SectionJson> sections;
  bool passkey = false;
};

struct Overview {
  std::string title;
  std::string url;
  std::vector<std::string> urls;
  std::vector<std::string> tags;
};

struct ItemJson {
  std::string category_uuid;
  std::string state;
  std::string trashed;
  Overview overview;
  Details details;
};

// The whole export.data document mapped in document order; from_csv is false. Any
// reading fault is the 1PUX data error with its line and column.
[[nodiscard]] ImportResult<ImportPreview> parse_1pux_json(std::string_view bytes);
ImportItem map_item(ItemJson& item, std::string_view vault_name);
// The custom finish: the first secret "password" part, else the first secret part that is
// no one-time code, else the first secret part, becomes the field "secret".
ImportItem custom(ItemBuilder builder, Parts parts, std::optional<std::string> warning);
void warn_passkey(ItemBuilder& builder);

// The CSV export: the header row names the columns; every further row is one item.
[[nodiscard]] ImportResult<ImportPreview> parse_csv(std::string_view text);

enum class Column : std::uint8_t { Title, Website, Username, Password, Otp, Archived, Tags, Notes, Vault, Ignored, Custom };
ImportItem map_row(std::span<const Column> columns, std::span<const std::string> labels, std::span<SecretText> row);

}  // namespace tovrel::import::onepassword
