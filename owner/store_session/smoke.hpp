// The owner session's smoke round trip for "--smoke-test": one real session drives a new
// vault file in a private temporary directory through create, a refused wrong passphrase,
// unlock, add, search, reveal with a wrong and a right owner proof, lock, backup, restore
// and delete. Nothing outside that directory is written, and it is removed afterwards.
#pragma once

#include <optional>
#include <string>

namespace tovrel::owner::owner_store {

// None on success; otherwise a sentence naming the first step that went wrong.
[[nodiscard]] std::optional<std::string> smoke_roundtrip();

}  // namespace tovrel::owner::owner_store
