// Which live folder files each credential, read in one pass, for the screens that show the
// folder of every credential at once (a read per credential costs a statement each).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/sqlite.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::folders {

// Every credential filed in a live folder, with that folder's uuid; a credential in no folder
// or in a deleted one is not listed. Runs inside the caller's transaction.
Result<std::map<std::int64_t, std::string>> item_folders_in(sql::Connection& conn);

}  // namespace tovrel::vault::folders
