// Custom item fields are stored under "x_" and the hex of the owner's label, so any
// label (spaces, punctuation, other scripts) fits the field-name rules. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovrel::vault::access {

// The label that a field name encodes: "x_" then an even number (two or more) of hex
// digits whose bytes are valid UTF-8. Any other name gives none.
std::optional<std::string> custom_detail_label(std::string_view field_name);

// The field name of a custom detail with this label: "x_" and the label's bytes in
// lower-case hex.
std::string custom_field_name(std::string_view label);

// True when the field holds a one-time-code seed: its label names a one-time code, or
// its value is a TOTP provisioning URI.
bool is_setup_key_field(std::string_view field_name, std::string_view value);

}  // namespace tovrel::vault::access
