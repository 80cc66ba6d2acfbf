/*
 * Undoes percent-escapes in URL parts and builds the titles of credentials. title_case and
 * title_case_into share one pass over the text, the second letting a caller keep its buffer.
 * clip_title bounds a title, and clip_title_in_place leaves the string untouched when plain_title
 * shows that clipping would change nothing.
 */
#include "vault/detect/detect_text.hpp"

#include <algorithm>

#include "common/percent.hpp"
#include "common/text.hpp"

namespace tovrel::vault::detect {

SecretText decode(std::string_view text) {
  if (auto decoded = tovrel::text::percent_decode(text)) return std::move(*decoded);
  return SecretText(text);
}

namespace {

bool ascii_white_space(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

// Printable ASCII without a space at either end, at most kMaxTitleBytes: clip_title keeps it as it is.
bool plain_title(std::string_view title) {
  if (title.empty() || title.size() > kMaxTitleBytes || title.front() == ' ' || title.back() == ' ') return false;
  // A tab or a byte of 0x80 and above fails here and sends the title through the full steps of
  // clip_title.
  return std::all_of(title.begin(), title.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace

std::string title_case(std::string_view text) {
  std::string out;
  title_case_into(text, out);
  return out;
}

void title_case_into(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  // Pieces are the runs between separators; the first character of each is upper-cased.
  bool piece_start = true;
  for (std::size_t pos = 0; pos < text.size();) {
    if (const auto b = static_cast<unsigned char>(text[pos]); b < 0x80) {
      // A separator writes nothing: the space comes with the next piece, so runs collapse and no
      // space is left at the end. "a--b_" gives "A B".
      if (b == '-' || b == '_' || ascii_white_space(b)) {
        piece_start = true;
      } else if (piece_start) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(b >= 'a' && b <= 'z' ? static_cast<char>(b - 'a' + 'A') : static_cast<char>(b));
        piece_start = false;
      } else {
        // The rest of a piece keeps its case: "myAPI" gives "MyAPI".
        out.push_back(static_cast<char>(b));
      }
      ++pos;
      continue;
    }
    // The loop moves on by d.length, which must not be 0 even for a malformed sequence.
    const tovrel::text::Decoded d = tovrel::text::decode_utf8(text, pos);
    const std::string_view unit = text.substr(pos, d.length);
    if (d.valid && tovrel::text::is_white_space(d.code_point)) {
      piece_start = true;
    } else if (piece_start) {
      if (!out.empty()) out.push_back(' ');
      out += tovrel::text::to_upper(unit);
      piece_start = false;
    } else {
      out.append(unit);
    }
    pos += d.length;
  }
}

void clip_title_in_place(std::string& title) {
  if (!plain_title(title)) title = clip_title(std::move(title));
}

std::string clip_title(std::string title) {
  if (plain_title(title)) return title;
  // `clipped` is a view into `visible`, which must live until the result is copied.
  const std::string visible = tovrel::text::remove_controls(title);
  std::string_view clipped = tovrel::text::trim_white_space(visible);
  clipped = tovrel::text::trim_end_white_space(tovrel::text::cut_to(clipped, kMaxTitleBytes));
  return clipped.empty() ? std::string("Credential") : std::string(clipped);
}

}  // namespace tovrel::vault::detect
