// The check that a "created" event really marks a conflict copy made by a merge, not a
// detail that merely looks like one. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tovrel::vault::merge {

// True only for a 58-byte marker naming another item's uuid whose event uuid is the one
// derived for that pair.
bool verified_conflict_origin(std::string_view item_uuid, std::string_view detail, std::string_view event_uuid);

}  // namespace tovrel::vault::merge
