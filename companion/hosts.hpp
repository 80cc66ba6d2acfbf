// The Mac name that the companion shows to the iPhone: the computer name the owner set,
// else a plain local host name, cleaned to at most 40 characters without control
// characters. Thread-safe (no shared state).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/computer_name.hpp"

namespace tovrel::companion::hosts {

inline constexpr std::size_t kMacNameChars = 40;
inline constexpr std::size_t kMaxLocalHostName = 63;

// The first 40 characters that are not control characters; "Computer" when that leaves
// nothing but white space.
std::string clean_mac_name(std::string_view name);

// The trimmed computer name when it is not empty; else a local host name of 1 to 63
// letters, digits and inner "-"; else none (the caller says "Computer").
std::optional<std::string> computer_name(const platform::ComputerName& computer,
                                         const std::optional<std::string>& local_host_name);
// The same from this system's sources.
std::optional<std::string> computer_name();

}  // namespace tovrel::companion::hosts
