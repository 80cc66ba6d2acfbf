/*
 * Checks the form of a request's nonce and of its host connection id by length and character set
 * alone. It does not look up whether either belongs to a live request or process.
 */
#include "browser/request_binding.hpp"

#include <algorithm>

namespace tovrel::browser::bypass {
namespace {

constexpr std::size_t kRequestIdLength = 36;
constexpr std::size_t kMaxHostConnectionBytes = 100;

}  // namespace

bool is_request_id(std::string_view text) {
  if (text.size() != kRequestIdLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Counted from 0, these places split the text into groups of 8, 4, 4, 4 and 12.
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool RequestBinding::valid() const {
  return is_request_id(bypass_nonce) && !host_connection.empty() && host_connection.size() <= kMaxHostConnectionBytes &&
         std::all_of(host_connection.begin(), host_connection.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace tovrel::browser::bypass
