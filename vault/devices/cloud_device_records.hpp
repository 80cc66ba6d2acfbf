// What a restored copy does to the phone companion and to the records of cloud agents:
// its paired iPhones are forgotten and the companion switched off
// (vault/devices/companion_records.hpp), and cloud agents and runs are cleared, so that a copy
// brought back from a backup never acts for devices or nodes on its own. Runs inside
// the caller's transaction.
#pragma once

#include "common/sqlite.hpp"
#include "vault/devices/companion_records.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::cloud {
Status prepare_restored(sql::Connection& conn);
}  // namespace tovrel::vault::cloud
