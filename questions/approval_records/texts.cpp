/*
 * Texts are cut into UTF-8 characters before anything is dropped or shortened, so limits count
 * characters and no multi-byte sequence is split. Whether a folder is broad is decided first on
 * path parts, then on resolved paths, and last on file identity. The digest builder sends
 * everything through one length-prefixing writer into one running hash, so the order of calls is
 * part of the result.
 */
#include "questions/approval_records/texts.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "common/hidden_chars.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace tovrel::broker::approvals {
namespace {

namespace fs = std::filesystem;

// The text cut into characters, each a slice of the original bytes.
std::vector<std::string_view> characters(std::string_view text) {
  // The slices point into the text, which must outlive them. The byte count is enough room, since
  // a character takes at least one byte.
  std::vector<std::string_view> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = text::decode_utf8(text, i);
    out.push_back(text.substr(i, decoded.length));
    i += decoded.length;
  }
  return out;
}

char32_t code_point(std::string_view character) { return text::decode_utf8(character, 0).code_point; }

std::string joined(const std::vector<std::string_view>& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += chars[i];
  return out;
}

// A path as its parts, without empty and "." parts, and whether it is absolute.
struct Parts {
  bool absolute = false;
  std::vector<std::string> names;
};

// The root goes into the flag, not the names, so "/a//b/./" gives absolute with a and b. A leading
// "." stays, so "./a" and "a" differ, and ".." is not resolved.
Parts parts_of(const fs::path& path) {
  Parts parts;
  const std::string& text = path.native();
  parts.absolute = !text.empty() && text.front() == '/';
  for (const auto& element : path) {
    const std::string& name = element.native();
    if (name.empty() || name == "/" || (name == "." && !parts.names.empty())) continue;
    parts.names.push_back(name);
  }
  return parts;
}

// The root alone (or nothing) has no parent.
bool has_no_parent(const fs::path& path) {
  const Parts parts = parts_of(path);
  return parts.names.empty() && (parts.absolute || path.empty());
}

// `path` begins with `prefix`, compared part by part.
bool starts_with(const fs::path& path, const fs::path& prefix) {
  // Equal paths count as a prefix. Whole parts are compared, so "/users/own" is not a prefix of
  // "/users/owner".
  const Parts p = parts_of(path);
  const Parts q = parts_of(prefix);
  if (p.absolute != q.absolute || q.names.size() > p.names.size()) return false;
  for (std::size_t i = 0; i < q.names.size(); ++i) {
    if (p.names[i] != q.names[i]) return false;
  }
  return true;
}

// None when the path cannot be resolved, for example because it does not exist; the error code
// form reports this without throwing.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canon;
}

}  // namespace

std::string shown_path(std::string_view text, std::size_t max) {
  std::vector<std::string_view> chars = characters(text);
  for (auto& c : chars) {
    // One character replaces one, so the count tested below is unchanged. The literal has static
    // storage, so the slice stays valid.
    if (text::is_hidden_char(code_point(c))) c = "?";
  }
  if (chars.size() <= max) return joined(chars, 0, chars.size());
  // One place goes to the ellipsis, and an odd remainder favours the tail: "abcdef" with max 4
  // keeps 3, head 1 and tail 2, giving "a…ef". The test for 0 prevents unsigned wrap-around; max 0
  // still yields the ellipsis.
  const std::size_t keep = max == 0 ? 0 : max - 1;
  const std::size_t head = keep / 2;
  const std::size_t tail = keep - head;
  return joined(chars, 0, head) + "\u2026" + joined(chars, chars.size() - tail, chars.size());
}

std::string owner_refusal(const std::optional<std::string>& comment) {
  if (!comment) return "The owner denied this run.";
  return "The owner refused: " + *comment;
}

std::string refusal_comment(std::string_view text) {
  std::string kept;
  std::size_t count = 0;
  // Only kept characters count towards the limit. Trimming comes after the cut, so the result can
  // be shorter than the limit even for a long comment.
  for (std::size_t i = 0; i < text.size() && count < kMaxRefusalComment;) {
    const auto decoded = text::decode_utf8(text, i);
    const std::string_view character = text.substr(i, decoded.length);
    i += decoded.length;
    const char32_t c = decoded.code_point;
    if (text::is_control(c) || c == 0x2028 || c == 0x2029) continue;
    kept += character;
    ++count;
  }
  return std::string(text::trim_white_space(kept));
}

bool folder_is_broad(const fs::path& folder) {
  const std::optional<fs::path> home = paths::home_dir();
  if (!home) return folder_is_broad_with(folder, std::nullopt);
  // A home that does not resolve is passed as none, just like a missing one.
  return folder_is_broad_with(folder, canonical_or_none(*home));
}

bool folder_is_broad_with(const fs::path& folder, const std::optional<fs::path>& home) {
  const std::optional<fs::path> canon = canonical_or_none(folder);
  if (!home) return has_no_parent(folder) || (canon && has_no_parent(*canon));

  // The folder is tested as written first, which also works when it does not exist, then again
  // with its links resolved. The home is compared as given, so callers pass it canonical.
  if (has_no_parent(folder)) return true;
  if (starts_with(*home, folder)) return true;
  if (canon && (has_no_parent(*canon) || starts_with(*home, *canon))) return true;

  struct stat home_info {};
  if (::stat(home->c_str(), &home_info) != 0) return false;
  // A folder that reaches the home under another path (a link, or a name that differs in
  // letter case on a file system that ignores case) contains it too.
  const Parts home_parts = parts_of(*home);
  // Appends ever longer tails of the home path to the folder. For the home /users/owner it tries
  // the folder itself, then folder/owner, then folder/users/owner; a link to /users matches on the
  // second try. The decrement inside the condition lets the unsigned depth reach 0 and stop.
  for (std::size_t depth = home_parts.names.size() + 1; depth-- > 0;) {
    fs::path candidate = folder;
    for (std::size_t i = depth; i < home_parts.names.size(); ++i) candidate /= home_parts.names[i];
    struct stat info {};
    // Inode numbers repeat across file systems, so the device must match as well.
    if (::stat(candidate.c_str(), &info) == 0 && info.st_dev == home_info.st_dev && info.st_ino == home_info.st_ino) {
      return true;
    }
  }
  return false;
}

void Baseline::piece(std::string_view tag, std::string_view text) {
  // The length counts bytes: field "a" with text "xy" is hashed as "n1:a" and "s2:xy". Tags must
  // not contain digits, or they would run into the length.
  const std::string header = std::string(tag) + std::to_string(text.size()) + ":";
  hash_.update(crypto::view(header));
  hash_.update(crypto::view(text));
}

Baseline& Baseline::field(std::string_view name, std::string_view value) {
  piece("n", name);
  piece("s", value);
  return *this;
}

Baseline& Baseline::field(std::string_view name, std::uint64_t value) {
  piece("n", name);
  // Each value type has its own tag, so the number 5 ("u1:5") and the text "5" ("s1:5") differ.
  piece("u", std::to_string(value));
  return *this;
}

Baseline& Baseline::field(std::string_view name, std::int64_t value) {
  piece("n", name);
  piece("i", std::to_string(value));
  return *this;
}

Baseline& Baseline::field(std::string_view name, bool value) {
  piece("n", name);
  piece("b", value ? "1" : "0");
  return *this;
}

Baseline& Baseline::field(std::string_view name, const std::vector<std::string>& values) {
  piece("n", name);
  // The element count comes first, which fixes where the list ends; an empty list still writes
  // "l1:0".
  piece("l", std::to_string(values.size()));
  for (const auto& value : values) piece("s", value);
  return *this;
}

Baseline& Baseline::field(std::string_view name, const std::vector<std::uint64_t>& values) {
  piece("n", name);
  piece("l", std::to_string(values.size()));
  for (auto value : values) piece("u", std::to_string(value));
  return *this;
}

Baseline& Baseline::absent(std::string_view name) {
  piece("n", name);
  // Hashed as "a0:", whereas a present but empty text gives "s0:".
  piece("a", "");
  return *this;
}

Baseline& Baseline::begin(std::string_view name) {
  piece("n", name);
  // Every begin needs its own end: the closing piece separates a nested record's last field from
  // the next field of the outer one.
  piece("{", "");
  return *this;
}

Baseline& Baseline::end() {
  piece("}", "");
  return *this;
}

// Finishes the running hash, so call it after the last field.
crypto::Sha256Digest Baseline::digest() { return hash_.finish(); }

}  // namespace tovrel::broker::approvals
