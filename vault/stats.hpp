// Small helpers of the bouncer statistics and log listing: the local time zone's offset
// for counting decisions by local day, and whether a logged decision declared a
// production credential. Pure; thread-safe (localtime_r only).
#pragma once

#include <cstdint>
#include <string_view>

namespace tovrel::vault::stats {

// The local offset from UTC in seconds at `unix_seconds` (positive east of UTC); 0 before
// 1970, from the year 10000 on, when the conversion fails, or for an offset of 26 hours
// or more either way.
std::int64_t local_offset(std::int64_t unix_seconds);

// True when the text is a JSON array holding an object whose "environment" is the string
// "production"; false for anything else, text that is not JSON included.
bool declares_production(std::string_view declarations_json);

}  // namespace tovrel::vault::stats
