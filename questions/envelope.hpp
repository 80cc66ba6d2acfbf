// The identifiers that every sealed owner-question record carries: the question id (qid),
// the key id and the canonical decimal form of numbers. The text rules are shared with the
// vault's access-request cards, which carry the same ids. Pure functions; thread-safe.
#pragma once

#include <string>

#include "common/error.hpp"
#include "vault/access/access_request_card.hpp"

namespace tovrel::questions::envelope {

// 22 base64url characters that decode to 16 bytes.
using vault::access_request::valid_qid;
// 16 lower-case hexadecimal digits.
using vault::access_request::valid_key_id;
// 1 to 20 digits, no sign, no leading zero unless "0", fits an unsigned 64-bit number.
using vault::access_request::parse_decimal;

// A fresh question id: 16 random bytes in unpadded base64url. Fails only when the
// entropy source does.
Result<std::string> new_qid();

}  // namespace tovrel::questions::envelope
