// Summaries of the item use log for the owner's views (in which projects an agent used
// credentials, which kinds of action it ran and how they ended), and the test for a
// well-formed item uuid named from outside. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::vault::overview {

// The distinct non-empty labels, most frequent first; ties in ascending byte order.
std::vector<std::string> projects_by_use(std::span<const std::string_view> labels);
std::vector<std::string> projects_by_use(std::span<const std::string> labels);

// Exactly 32 characters of "0"-"9" and "a"-"f".
bool valid_item_uuid(std::string_view text);

}  // namespace tovrel::vault::overview
