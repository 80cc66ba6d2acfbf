// Reads the records of a 1PUX document from a JSON cursor (internal to the import). Each
// reader returns false once the cursor has failed; the cursor keeps the position.
#pragma once

#include <functional>
#include <string_view>

#include "vault/importers/json_cursor.hpp"
#include "vault/importers/onepassword.hpp"

namespace tovrel::import::onepassword {

// Receives each item with its vault's name, in document order.
using ItemSink = std::function<void(ItemJson&, std::string_view)>;

// Walks the document and hands over each item with its vault's name; items that come
// before their vault's name wait until the vault object is read.
bool read_export(JsonCursor& c, const ItemSink& sink);

}  // namespace tovrel::import::onepassword
