// The window's one light theme: fonts, colours, the kit's nine text styles (`Type`), the
// five tones (`Tone`) with their colour tables, the per-agent colour and styled text.
//
// Fonts: DejaVu Sans and DejaVu Sans Mono (Debian's fonts-dejavu-core) stand in for the
// system's variable fonts. ImGui 1.86 bakes static faces, so each style's weight is drawn
// with the nearest face (regular for weights up to 550, bold above), the optical size axis
// has no effect; sizes and letter spacing are exact.
//
// GUI thread only.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::desktop::ui::kit {

enum class Type : std::uint8_t { LargeTitle, Title, Heading, Emphasis, Body, Callout, Caption, Plain, PlainSmall };
enum class Tone : std::uint8_t { Neutral, Info, Good, Warn, Bad };

// An opaque colour from #RRGGBB.
constexpr ImU32 rgb(std::uint32_t hex) {
  return IM_COL32((hex >> 16) & 0xFF, (hex >> 8) & 0xFF, hex & 0xFF, 0xFF);
}
// A colour given as premultiplied RGBA bytes, in ImGui's straight-alpha form.
ImU32 premul(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);
// An opaque colour at alpha `a` of 255.
ImU32 with_alpha(ImU32 colour, std::uint8_t a);
// Every channel (alpha included) multiplied by `f`, as a premultiplied colour scales.
ImU32 scaled(ImU32 colour, float f);

namespace colour {
inline constexpr ImU32 text = rgb(0x1D1D1F);
inline constexpr ImU32 secondary = rgb(0x6A6A70);
inline constexpr ImU32 hint = rgb(0xA0A0A6);
inline constexpr ImU32 white = rgb(0xFFFFFF);
inline constexpr ImU32 panel = rgb(0xFAFAFB);
inline constexpr ImU32 faint = rgb(0xF8F8FA);
inline constexpr ImU32 code = rgb(0xF0F0F3);
inline constexpr ImU32 link = rgb(0x0066D6);
inline constexpr ImU32 warning = rgb(0xA65200);
inline constexpr ImU32 error = rgb(0xC81E1E);
inline constexpr ImU32 selection = rgb(0xC4DEFF);
inline constexpr ImU32 accent = rgb(0x007AFF);
inline constexpr ImU32 outline = rgb(0xE4E4E9);
inline constexpr ImU32 focus_ring = rgb(0x007AFF);
}  // namespace colour

struct ToneColours {
  ImU32 text, mark, notice_fill, notice_border, badge_fill, badge_text;
};
const ToneColours& tone_colours(Tone tone);

struct TypeSpec {
  float size;
  std::optional<float> weight;   // the "wght" value the style asks for
  std::optional<float> optical;  // the "opsz" value
  float spacing;
};
TypeSpec type_spec(Type type);

// Styled text: the text, its size and axis values, and an optional colour and font family.
struct Styled {
  std::string str;
  float size = 13;
  std::optional<float> weight;
  std::optional<float> optical;
  float spacing = 0;
  std::optional<ImU32> colour;
  bool mono = false;

  Styled& color(ImU32 c) { colour = c; return *this; }
  Styled& sized(float s) { size = s; return *this; }
  Styled& weighted(float w) { weight = w; return *this; }
  Styled& spaced(float s) { spacing = s; return *this; }
  Styled& monospace() { mono = true; return *this; }
};

Styled text(std::string_view str, Type type);

// Text laid out on one line; `cut` when it was shortened with "…".
struct Galley {
  std::string str;
  ImFont* font = nullptr;
  float size = 13;
  ImVec2 extent{0, 0};
  bool cut = false;
  std::optional<ImU32> colour;
  float spacing = 0;  // extra space between characters

  float width() const { return extent.x; }
  float height() const { return extent.y; }
  void paint(ImDrawList* painter, ImVec2 top_left, ImU32 fallback) const;
};
// One line, no width limit.
Galley galley(const Styled& styled);
// One line no wider than `max_width`, cut with "…".
Galley galley_cut(const Styled& styled, float max_width);
// The baked face nearest to a weight, drawn at any size.
ImFont* font_for(float weight, bool mono);

ImU32 agent_color(std::string_view name);

// Installs the fonts (once per font atlas) and the theme.
void apply_theme();
// Adds the kit's faces to the atlas and builds it; false when the DejaVu files are missing
// (the toolkit's own font stands in).
bool install_fonts();
// Forgets the faces of the current context's atlas (before the context is destroyed).
void release_fonts();

}  // namespace tovrel::desktop::ui::kit
