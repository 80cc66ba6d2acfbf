// Reading dotenv text (one KEY=value assignment per line, as in a project's .env file)
// into keyed values. The reader never fails: lines it cannot use come back as skipped
// entries with a reason. Values are secrets and live in wiped buffers. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret.hpp"

namespace tovrel::vault::detect::dotenv {

// One accepted assignment.
struct Line {
  std::string key;    // as written
  SecretText value;   // after quote and escape handling
  std::size_t line = 0;  // where the assignment starts, from 1
};

// One line that gave no value.
struct Skipped {
  std::string reason;
  std::size_t line = 0;
  bool not_key_value = false;  // the line is not an assignment at all
};

struct Parsed {
  std::vector<Line> lines;
  std::vector<Skipped> skipped;
};

// The assignments and skipped entries of the text, each in line order. A quote that never
// closes ends the reading with its skipped entry.
Parsed parse(std::string_view text);

// The key and the raw text after the first "=" of one line ("export " allowed in front),
// or none when the line is not an assignment.
std::optional<std::pair<std::string_view, std::string_view>> env_key(std::string_view line);

// The item field name under which the value of the key is stored: the lower-cased key,
// with "value_" in front where it would take a name the item forms use themselves.
std::string custom_field(std::string_view key);
// The same into `out`, whose content it replaces.
void custom_field_into(std::string_view key, std::string& out);

}  // namespace tovrel::vault::detect::dotenv
