// Small shared rules for what the owner and agents are shown about questions: cleaned and
// shortened paths, the refusal an agent receives, the owner's cleaned comment, whether a
// folder is too broad for a folder grant, and the baseline digest of a waiting request.
// Free functions without shared state (folder_is_broad reads HOME and the file system).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"

namespace tovrel::broker::approvals {

// The owner's comment keeps at most this many characters.
inline constexpr std::size_t kMaxRefusalComment = 500;
// Pass as `max` to shown_path to clean without shortening.
inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Control and invisible format characters become "?"; a text longer than `max` characters
// keeps its head and tail around one "…", so the result has exactly `max` characters.
std::string shown_path(std::string_view text, std::size_t max);

// "The owner denied this run." or "The owner refused: " and the comment.
std::string owner_refusal(const std::optional<std::string>& comment);

// The comment without controls and line or paragraph separators, cut to 500 characters and
// trimmed of white space; possibly empty.
std::string refusal_comment(std::string_view text);

// A folder is broad when a grant in it would cover the whole disk or the owner's home
// (HOME, canonical). Without a usable HOME only the root is broad.
bool folder_is_broad(const std::filesystem::path& folder);
bool folder_is_broad_with(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& home);

// Builds the baseline digest of a request: SHA-256 over a rendering that names every field
// with its value, in order, nested records included. Each piece is length-prefixed, so no
// two different values render alike. Digests are compared within one program run only.
class Baseline {
 public:
  Baseline& field(std::string_view name, std::string_view value);
  // Without this a literal would pick the bool overload.
  Baseline& field(std::string_view name, const char* value) { return field(name, std::string_view(value)); }
  Baseline& field(std::string_view name, std::uint64_t value);
  Baseline& field(std::string_view name, std::int64_t value);
  Baseline& field(std::string_view name, bool value);
  Baseline& field(std::string_view name, const std::vector<std::string>& values);
  Baseline& field(std::string_view name, const std::vector<std::uint64_t>& values);
  Baseline& absent(std::string_view name);
  template <class T>
  Baseline& field(std::string_view name, const std::optional<T>& value) {
    return value ? field(name, *value) : absent(name);
  }
  // A nested record: its fields follow until `end`.
  Baseline& begin(std::string_view name);
  Baseline& end();

  crypto::Sha256Digest digest();

 private:
  void piece(std::string_view tag, std::string_view text);
  crypto::Sha256 hash_;
};

}  // namespace tovrel::broker::approvals
