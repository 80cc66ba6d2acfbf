// The execution rule of an execution grant: command prefixes, forbidden words, an expiry,
// an hourly run limit and an instruction for the agent. Its JSON form is shared with the
// relay's team policies, so the reader is exact: unknown or repeated keys are refused.
// Thread-safe (values only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "vault/types.hpp"

namespace tovrel::vault::agents {

struct ExecRule {
  static constexpr std::size_t kMaxEntries = 32;
  static constexpr std::size_t kMaxEntryBytes = 128;
  static constexpr std::size_t kMaxInstructionBytes = 1000;

  std::vector<std::string> allowed_prefixes;
  std::vector<std::string> forbidden_words;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::uint32_t> max_runs_per_hour;
  std::string instruction;

  // Entries trimmed and blank ones dropped; limits checked. Order and duplicates stay.
  vault::Result<ExecRule> normalized() const;

  // Compact JSON with all five keys in field order, absent values as null.
  std::string to_json() const;
  // Missing keys take their defaults ("{}" is the default rule). Errors carry a code
  // ("invalid_json", "unknown_field", "duplicate_field", "invalid_type") and a sentence.
  static ::tovrel::Result<ExecRule> from_json(std::string_view text);

  friend bool operator==(const ExecRule&, const ExecRule&) = default;
};

}  // namespace tovrel::vault::agents
