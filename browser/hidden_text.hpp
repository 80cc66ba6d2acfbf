// Characters that can hide or disguise text (controls, zero-width characters, directional
// marks, embeddings, overrides and isolates). Page texts, titles, user names, labels and
// browser identities that hold one are refused. Pure; thread-safe.
#pragma once

#include <string_view>

namespace tovrel::browser::wire {

constexpr bool hides_text(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

// True when a character of the UTF-8 text hides text. A byte that is not well-formed UTF-8
// counts as hiding too: what it would show cannot be told.
bool has_hidden_text(std::string_view text);

}  // namespace tovrel::browser::wire
