// Reading the passkey fields that a login keeps beside its ordinary fields (names
// beginning "passkey_"), as the item store needs them: to carry them over on update
// and to tell whether they form a passkey. Not thread-safe (the connection is not).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::passkey {

// The item's "passkey_" fields in position order.
Result<std::vector<Field>> stored_fields(sql::Connection& conn, std::int64_t item_id);

// 1 to 253 bytes of dot-separated labels of "a"-"z", "0"-"9" and inner "-".
bool valid_rp_id(std::string_view text);

// Whether the fields hold one complete passkey: every required field present with the
// right secret flag, a known format word, a valid relying party, decodable ids of the
// allowed lengths, and a key that decodes (a P-256 key in its canonical form).
bool is_valid_passkey(std::span<const Field> fields);

}  // namespace tovrel::vault::passkey
