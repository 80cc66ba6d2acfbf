#include "vault/detect/detect_text.hpp"

#include "common/percent.hpp"
#include "common/text.hpp"

namespace tovrel::vault::detect {

SecretText decode(std::string_view text) {
  if (auto decoded = tovrel::text::percent_decode(text)) return std::move(*decoded);
  return SecretText(text);
}

std::string title_case(std::string_view text) {
  std::string out;
  std::string piece;
  const auto flush = [&] {
    if (piece.empty()) return;
    const tovrel::text::Decoded first = tovrel::text::decode_utf8(piece, 0);
    if (!out.empty()) out.push_back(' ');
    out += tovrel::text::to_upper(std::string_view(piece).substr(0, first.length));
    out.append(piece, first.length);
    piece.clear();
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const tovrel::text::Decoded d = tovrel::text::decode_utf8(text, pos);
    const bool separator =
        d.code_point == '-' || d.code_point == '_' || (d.valid && tovrel::text::is_white_space(d.code_point));
    if (separator) {
      flush();
    } else {
      piece.append(text.substr(pos, d.length));
    }
    pos += d.length;
  }
  flush();
  return out;
}

std::string clip_title(std::string_view title) {
  const std::string visible = tovrel::text::remove_controls(title);
  std::string_view clipped = tovrel::text::trim_white_space(visible);
  clipped = tovrel::text::trim_end_white_space(tovrel::text::cut_to(clipped, kMaxTitleBytes));
  return clipped.empty() ? std::string("Credential") : std::string(clipped);
}

}  // namespace tovrel::vault::detect
