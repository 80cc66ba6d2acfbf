// Temporary credentials of an item: the fields each kind needs and the form of their
// values, the item's `short_lived` row, and switching temporary credentials on and off
// (switching off puts the item back on a static binding). The connection functions run
// inside the caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"
#include "vault/agent_records/short_lived_settings.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::short_lived {

struct ShortLived {
  std::int64_t item_id = 0;
  ShortLivedKind kind = ShortLivedKind::AwsSts;
  std::string settings;  // as stored, not parsed
  bool enabled = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const ShortLived&, const ShortLived&) = default;
};

// The draft has each field that the kind needs, once, with the right secret flag and an
// acceptable value; InvalidInput otherwise (the problem text stays inside).
Status check_draft_fields(ShortLivedKind kind, std::span<const Field> fields);

// None when the value suits the kind's field, else a sentence naming the problem.
std::optional<std::string> field_value_problem(ShortLivedKind kind, std::string_view field, std::string_view value);

// "AKIA" and 16 characters A-Z or 0-9.
bool is_aws_access_key_id(std::string_view text);
// 40 characters of A-Z, a-z, 0-9, "/" and "+".
bool is_aws_secret_access_key(std::string_view text);
// A PEM block labelled RSA PRIVATE KEY or PRIVATE KEY with something inside.
bool is_private_key_pem(std::string_view text);

// The six stored columns as a row; Storage for an id below 1, an unknown kind word or a
// negative time.
Result<ShortLived> short_lived_from_row(std::int64_t item_id, std::string_view kind, std::string settings,
                                        std::int64_t enabled, std::int64_t created_at, std::int64_t updated_at);

// Puts the item on its kind's static binding unless the owner bound it to a name of
// their own.
Status static_binding(sql::Connection& conn, std::int64_t item_id, ShortLivedKind kind);

// The owner's "change delivery" activity record, with the log kept to its newest rows.
Status owner_activity(sql::Connection& conn, std::int64_t at, std::int64_t item_id, std::string_view reason);

}  // namespace tovrel::vault::short_lived
