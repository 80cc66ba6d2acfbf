// Reads the records of a 1PUX document from a JSON cursor (internal to the import). Each
// reader returns false once the cursor has failed; the cursor keeps the position.
#pragma once

#include <functional>
#include <string_view>

#include "vault/import/json_cursor.hpp"
#include "vault/import/onepassword.hpp"

namespace tovrel::import::onepassword {

// Walks the document and hands over each vault's items with the vault's name once the
// vault object is read (its name may follow its items).
bool read_export(JsonCursor& c, const std::function<void(std::vector<ItemJson>&, std::string_view)>& vault);

}  // namespace tovrel::import::onepassword
