/*
 * Chooses and cleans the name shown for this computer. The lookup takes the first usable source
 * and returns none if neither fits; cleaning is a separate step that always yields a visible name.
 */
#include "companion/hosts.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace tovrel::companion::hosts {

std::string clean_mac_name(std::string_view name) {
  std::string kept;
  std::size_t count = 0;
  // Counts decoded characters, not bytes, so a multi-byte character is never cut and the result
  // may exceed 40 bytes. Control characters are dropped without using up the limit.
  for (std::size_t pos = 0; pos < name.size() && count < kMacNameChars;) {
    const auto decoded = text::decode_utf8(name, pos);
    if (!text::is_control(decoded.code_point)) {
      kept.append(name.substr(pos, decoded.length));
      ++count;
    }
    pos += decoded.length;
  }
  // Trimming serves this test alone; spaces around a real name are kept.
  if (text::trim_white_space(kept).empty()) return "Computer";
  return kept;
}

namespace {

// Dots are refused, so "ada.local" doesn't pass.
bool plain_host_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxLocalHostName || name.front() == '-' || name.back() == '-') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

std::optional<std::string> computer_name(const platform::ComputerName& computer,
                                         const std::optional<std::string>& local_host_name) {
  if (auto name = computer.read(); name && text::is_valid_utf8(*name)) {
    const auto trimmed = text::trim_white_space(*name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (local_host_name && text::is_valid_utf8(*local_host_name)) {
    const auto trimmed = text::trim_white_space(*local_host_name);
    if (plain_host_name(trimmed)) return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::string> computer_name() {
  return computer_name(*platform::computer_name_source(), platform::local_host_name());
}

}  // namespace tovrel::companion::hosts
