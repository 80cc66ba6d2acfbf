/*
 * Supplies the fonts, colours and text measuring that the kit draws with. apply_theme installs the
 * faces for the current context's atlas and then replaces the context's style. Text goes from
 * `text`, which fills a Styled from a style's numbers, to `galley` or `galley_cut`, which pick a
 * face and measure, to Galley::paint. Faces are looked up by the current context's atlas, so the
 * right context must be current when fonts are installed, text is laid out or fonts are released.
 * Font file bytes are read once and shared by the atlases.
 */
#include "desktop/ui/kit/theme.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "common/text.hpp"

namespace tovrel::desktop::ui::kit {
namespace {

// read_font tells files apart by pointer, not by spelling, so pass these constants themselves. Its
// cache has one slot for each of the four.
constexpr const char* sans_path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* sans_bold_path = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr const char* mono_path = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
constexpr const char* mono_bold_path = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf";
// Faces are baked at the body size and scaled; 26 pt titles get their own bake for sharpness.
constexpr float bake_size = 13.0f;
constexpr float title_bake_size = 26.0f;
// Weights above this are drawn with the bold face.
constexpr float bold_from = 550.0f;

// The faces of one atlas: [mono][bold][large].
struct Faces {
  ImFont* face[2][2][2] = {};
};
// Per atlas, as the main window and the floating prompt each draw with a context and an
// atlas of their own: faces kept for one alone would leave the other drawing every style in
// its default face.
std::map<const ImFontAtlas*, Faces>& all_faces() {
  static std::map<const ImFontAtlas*, Faces> faces;
  return faces;
}
// The faces of the current context's atlas, or none before they are installed.
const Faces* current_faces() {
  const auto& all = all_faces();
  const auto found = all.find(ImGui::GetIO().Fonts);
  return found == all.end() ? nullptr : &found->second;
}

// Returns the file's bytes, or null when it is missing, empty or unreadable. A failure is
// remembered as an empty entry, so the file is not tried again. The cache is static and a filled
// entry is never changed, which lets atlases point straight into it.
const std::vector<char>* read_font(const char* path) {
  static std::array<std::pair<const char*, std::vector<char>>, 4> cache{};
  for (auto& [p, data] : cache) {
    if (p == path) return data.empty() ? nullptr : &data;
  }
  for (auto& [p, data] : cache) {
    if (p) continue;
    p = path;
    // One read of the whole file: the faces are read before the first frame, and going
    // through a stream a byte at a time cost milliseconds there.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // The stream was opened at its end, so the position is the file's size. A failed open counts
    // as 0 and a failed tellg is negative; both skip the read.
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    if (size > 0) {
      data.resize(static_cast<std::size_t>(size));
      in.seekg(0);
      // A partial font must not reach the atlas, so a short read is treated like a missing file.
      if (!in.read(data.data(), size)) data.clear();
    }
    return data.empty() ? nullptr : &data;
  }
  // Reached when the four slots are taken by other paths; a fifth font file needs a larger cache.
  return nullptr;
}

// Pairs of first and last code point, ended by 0. The array is static because ImGui keeps the
// pointer until the atlas is built. The "…" that galley_cut appends is U+2026, inside the 0x2000
// to 0x206F pair.
const ImWchar* glyph_ranges() {
  static const ImWchar ranges[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2000, 0x206F, 0x2190, 0x21FF,
                                   0x2300, 0x23FF, 0x25A0, 0x25FF, 0x2713, 0x2717, 0};
  return ranges;
}

// Without the file, ImGui's built-in font is added at the same size, so the caller still gets a
// face for its slot.
ImFont* add_face(ImFontAtlas* atlas, const char* path, float size) {
  const std::vector<char>* data = read_font(path);
  ImFontConfig config;
  config.OversampleH = 2;
  config.OversampleV = 1;
  config.PixelSnapH = false;
  if (!data) {
    config.SizePixels = size;
    return atlas->AddFontDefault(&config);
  }
  config.FontDataOwnedByAtlas = false;  // the file bytes live as long as the program
  return atlas->AddFontFromMemoryTTF(const_cast<char*>(data->data()), static_cast<int>(data->size()), size, &config,
                                     glyph_ranges());
}

}  // namespace

// Divides the alpha back out of each channel: premul(0, 34, 71, 71) gives 34 * 255 / 71 = 122 and
// 71 * 255 / 71 = 255, so (0, 122, 255) at alpha 71. Alpha 0 would divide by zero and returns
// clear black; a channel larger than its alpha is capped at 255.
ImU32 premul(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  if (a == 0) return IM_COL32(0, 0, 0, 0);
  auto un = [a](std::uint8_t c) { return static_cast<int>(std::min(255.0, std::round(c * 255.0 / a))); };
  return IM_COL32(un(r), un(g), un(b), a);
}

// Replaces the alpha that `colour` had; it does not multiply by it.
ImU32 with_alpha(ImU32 colour, std::uint8_t a) { return (colour & ~IM_COL32_A_MASK) | (static_cast<ImU32>(a) << IM_COL32_A_SHIFT); }

// In straight-alpha form, scaling each premultiplied channel comes down to scaling the alpha
// alone, so the colour bits stay. Alpha 71 at 0.5 becomes 35.5, rounded to 36. The clamp keeps
// factors above 1 or below 0 within a byte.
ImU32 scaled(ImU32 colour, float f) {
  const float a = static_cast<float>((colour >> IM_COL32_A_SHIFT) & 0xFF);
  return with_alpha(colour, static_cast<std::uint8_t>(std::clamp(std::round(a * f), 0.0f, 255.0f)));
}

// The rows are indexed by the enum's value, so they must stay in the order of Tone, and the
// entries of a row in the order of ToneColours' fields.
const ToneColours& tone_colours(Tone tone) {
  static const ToneColours table[] = {
      {rgb(0x6A6A70), rgb(0x8E8E93), rgb(0xF0F0F3), premul(40, 40, 41, 71), premul(0, 0, 0, 36), rgb(0x1D1D1F)},
      {rgb(0x0066D6), rgb(0x007AFF), rgb(0xE8F2FF), premul(0, 34, 71, 71), rgb(0x007AFF), rgb(0xFFFFFF)},
      {rgb(0x1D8036), rgb(0x34C759), rgb(0xE9F7ED), premul(15, 56, 25, 71), rgb(0x34C759), rgb(0xFFFFFF)},
      {rgb(0xA65200), rgb(0xFF9500), rgb(0xFFF5E5), premul(71, 42, 0, 71), rgb(0xFF9500), rgb(0xFFFFFF)},
      {rgb(0xC81E1E), rgb(0xFF3B30), rgb(0xFFEEED), premul(71, 17, 13, 71), rgb(0xE0352B), rgb(0xFFFFFF)},
  };
  return table[static_cast<int>(tone)];
}

// Each result lists size, weight, optical size and letter spacing. The Plain styles leave the
// weight unset, which font_of reads as 400. The 600 and 700 weights lie above bold_from and so get
// the bold face.
TypeSpec type_spec(Type type) {
  switch (type) {
    case Type::LargeTitle: return {26, 700, 26, -0.3f};
    case Type::Title: return {22, 700, 22, -0.3f};
    case Type::Heading: return {15, 600, 17, 0};
    case Type::Emphasis: return {13, 600, 17, 0};
    case Type::Body: return {13, 400, 17, 0};
    case Type::Callout: return {12, 400, 17, 0};
    case Type::Caption: return {11, 400, 17, 0};
    case Type::Plain: return {12, std::nullopt, std::nullopt, 0};
    case Type::PlainSmall: return {11, std::nullopt, std::nullopt, 0};
  }
  return {13, std::nullopt, std::nullopt, 0};
}

Styled text(std::string_view str, Type type) {
  const TypeSpec spec = type_spec(type);
  Styled s;
  s.str.assign(str);
  s.size = spec.size;
  s.weight = spec.weight;
  s.optical = spec.optical;
  s.spacing = spec.spacing;
  return s;
}

// Picks from the small bakes whatever size the caller draws at; font_of is the one that also
// chooses by size. Before the faces are installed, ImGui's current font is used.
ImFont* font_for(float weight, bool mono) {
  const Faces* f = current_faces();
  if (!f) return ImGui::GetFont();
  ImFont* face = f->face[mono ? 1 : 0][weight > bold_from ? 1 : 0][0];
  return face ? face : ImGui::GetFont();
}

namespace {
ImFont* font_of(const Styled& s) {
  const Faces* f = current_faces();
  if (!f) return ImGui::GetFont();
  const int bold = s.weight.value_or(400) > bold_from ? 1 : 0;
  // From size 20 the large bake is used, so Title at 22 is scaled down from 26 and not up from 13.
  const int large = s.size >= 20 ? 1 : 0;
  ImFont* face = f->face[s.mono ? 1 : 0][bold][large];
  return face ? face : ImGui::GetFont();
}
}  // namespace

namespace {

// The width of `text` with `spacing` added between its characters.
float spaced_width(ImFont* font, float size, std::string_view s, float spacing) {
  const float plain = font->CalcTextSizeA(size, FLT_MAX, 0.0f, s.data(), s.data() + s.size()).x;
  if (spacing == 0 || s.empty()) return plain;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); i += tovrel::text::decode_utf8(s, i).length) ++chars;
  // n characters have n - 1 spaces between them: five at -0.3 lose 1.2. The floor at 0 covers
  // negative spacing wider than the text itself.
  return std::max(plain + spacing * static_cast<float>(chars - 1), 0.0f);
}

}  // namespace

void Galley::paint(ImDrawList* painter, ImVec2 top_left, ImU32 fallback) const {
  if (!painter || str.empty()) return;
  // GetColorU32 multiplies in the style's current alpha, so text fades together with the widgets
  // around it. The galley's own colour wins over `fallback`.
  const ImU32 c = ImGui::GetColorU32(colour.value_or(fallback));
  if (spacing == 0) {
    painter->AddText(font, size, top_left, c, str.data(), str.data() + str.size());
    return;
  }
  // ImGui lays text out without letter spacing: place the characters one by one.
  float x = top_left.x;
  for (std::size_t i = 0; i < str.size();) {
    const std::size_t n = tovrel::text::decode_utf8(str, i).length;
    const char* b = str.data() + i;
    painter->AddText(font, size, ImVec2(x, top_left.y), c, b, b + n);
    // Advances by the same glyph width plus spacing that spaced_width adds up, so the painted text
    // ends where the measured extent says.
    x += font->CalcTextSizeA(size, FLT_MAX, 0.0f, b, b + n).x + spacing;
    i += n;
  }
}

// Measures with the current context's face and keeps a pointer to it. That face belongs to the
// atlas, so a galley must not outlive an atlas clear or its context.
Galley galley(const Styled& s) {
  Galley g;
  g.font = font_of(s);
  g.size = s.size;
  g.str = s.str;
  g.colour = s.colour;
  g.spacing = s.spacing;
  const ImVec2 e = g.font->CalcTextSizeA(s.size, FLT_MAX, 0.0f, s.str.data(), s.str.data() + s.str.size());
  g.extent = ImVec2(spaced_width(g.font, s.size, s.str, s.spacing), std::max(e.y, s.size));
  return g;
}

// With a limit of 50, dots of 10 and letters 8 wide without spacing, the fifth letter gives 32 + 8
// + 10 = 50 and stays, while a sixth would give 58 and stops the loop. When not even one letter
// fits, the "…" stands alone, whatever its own width.
Galley galley_cut(const Styled& s, float max_width) {
  Galley g = galley(s);
  if (g.extent.x <= max_width) return g;
  static const std::string ellipsis = "\xE2\x80\xA6";
  const float dots = g.font->CalcTextSizeA(s.size, FLT_MAX, 0.0f, ellipsis.data(), ellipsis.data() + ellipsis.size()).x;
  // The longest prefix (at a character boundary) that fits together with the "…".
  std::size_t keep = 0;
  float width = 0;
  for (std::size_t i = 0; i < s.str.size();) {
    const auto d = tovrel::text::decode_utf8(s.str, i);
    const float w = g.font->CalcTextSizeA(s.size, FLT_MAX, 0.0f, s.str.data() + i, s.str.data() + i + d.length).x + s.spacing;
    if (width + w + dots > max_width) break;
    width += w;
    i += d.length;
    keep = i;
  }
  g.str = s.str.substr(0, keep) + ellipsis;
  g.extent.x = width + dots;
  g.cut = true;
  return g;
}

// Reduces the name to its lower-case letters and digits, so "T3 Code" matches "t3code". The known
// names are tried in order and the first match wins.
ImU32 agent_color(std::string_view name) {
  static constexpr ImU32 palette[] = {rgb(0x007AFF), rgb(0x5856D6), rgb(0xBF5AF2), rgb(0x30B0C7), rgb(0xFF375F), rgb(0x8E8E93)};
  std::string key;
  for (std::size_t i = 0; i < name.size();) {
    const auto d = tovrel::text::decode_utf8(name, i);
    if (d.valid && tovrel::text::is_letter_or_number(d.code_point)) key += tovrel::text::to_lower(name.substr(i, d.length));
    i += d.length;
  }
  if (key.find("claude") != std::string::npos) return rgb(0xD97757);
  if (key.find("codex") != std::string::npos) return rgb(0x10A37F);
  if (key.find("t3code") != std::string::npos) return rgb(0x6E5AE6);
  if (key.find("github") != std::string::npos) return rgb(0x24292F);
  // Other names get a palette entry from the sum of their bytes, which is the same on every run:
  // "ab" is 97 + 98 = 195, and 195 % 6 picks entry 3. A name with no letters or digits sums to 0
  // and gets the first entry.
  std::uint64_t sum = 0;
  for (unsigned char c : key) sum += c;
  return palette[sum % 6];
}

bool install_fonts() {
  ImGuiIO& io = ImGui::GetIO();
  ImFontAtlas* atlas = io.Fonts;
  // Requires both the map entry and a built atlas, so repeated calls are cheap and an atlas that
  // was cleared since is filled again.
  if (all_faces().contains(atlas) && atlas->IsBuilt()) return read_font(sans_path) != nullptr;
  // Clearing destroys the atlas's earlier fonts, so the face pointers kept for it are reset just
  // below before new ones are stored.
  atlas->Clear();
  Faces& f = all_faces()[atlas];
  f = Faces{};
  // The first face added is the toolkit's default: the body style.
  f.face[0][0][0] = add_face(atlas, sans_path, bake_size);
  f.face[0][1][0] = add_face(atlas, sans_bold_path, bake_size);
  f.face[0][0][1] = add_face(atlas, sans_path, title_bake_size);
  f.face[0][1][1] = add_face(atlas, sans_bold_path, title_bake_size);
  f.face[1][0][0] = add_face(atlas, mono_path, 12.0f);
  f.face[1][1][0] = add_face(atlas, mono_bold_path, 12.0f);
  // Monospace has no large bake: big monospace text is scaled up from the 12-pixel faces.
  f.face[1][0][1] = f.face[1][0][0];
  f.face[1][1][1] = f.face[1][1][0];
  atlas->Build();
  io.FontDefault = f.face[0][0][0];
  // Reports on the regular sans file alone, and from the cache, as add_face has already tried it.
  return read_font(sans_path) != nullptr;
}

// Needs the context still alive and current, since the atlas address is the key. A stale entry
// could be taken for a later atlas created at the same address, with pointers to destroyed faces.
// Without a context there is no key to look up, and nothing happens.
void release_fonts() {
  if (ImGui::GetCurrentContext()) all_faces().erase(ImGui::GetIO().Fonts);
}

void apply_theme() {
  install_fonts();
  ImGuiStyle style;  // the toolkit's defaults, so that a second call gives the same state
  ImGui::StyleColorsLight(&style);
  style.WindowRounding = 12;
  style.ChildRounding = 0;
  style.PopupRounding = 8;
  style.FrameRounding = 6;
  style.GrabRounding = 6;
  style.ScrollbarRounding = 6;
  style.TabRounding = 6;
  style.WindowBorderSize = 0;
  style.PopupBorderSize = 1;
  style.FrameBorderSize = 1;
  style.ItemSpacing = ImVec2(8, 6);
  style.ItemInnerSpacing = ImVec2(6, 4);
  style.FramePadding = ImVec2(10, 4);
  style.WindowPadding = ImVec2(16, 16);
  style.IndentSpacing = 16;
  style.ScrollbarSize = 10;
  style.WindowMenuButtonPosition = ImGuiDir_None;

  ImVec4* c = style.Colors;
  // The style stores colours as four floats, while the kit's colours are packed 32-bit values.
  auto set = [&](ImGuiCol slot, ImU32 col) { c[slot] = ImGui::ColorConvertU32ToFloat4(col); };
  set(ImGuiCol_Text, colour::text);
  set(ImGuiCol_TextDisabled, colour::hint);
  set(ImGuiCol_WindowBg, colour::panel);
  set(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  set(ImGuiCol_PopupBg, colour::white);
  set(ImGuiCol_Border, colour::outline);
  set(ImGuiCol_BorderShadow, IM_COL32(0, 0, 0, 0));
  set(ImGuiCol_FrameBg, colour::white);
  set(ImGuiCol_FrameBgHovered, colour::white);
  set(ImGuiCol_FrameBgActive, colour::white);
  set(ImGuiCol_Button, rgb(0xF0F0F3));
  set(ImGuiCol_ButtonHovered, rgb(0xE8E8EC));
  set(ImGuiCol_ButtonActive, rgb(0xDEDEE3));
  set(ImGuiCol_Header, colour::selection);
  set(ImGuiCol_HeaderHovered, rgb(0xE8E8EC));
  set(ImGuiCol_HeaderActive, rgb(0xDEDEE3));
  set(ImGuiCol_TextSelectedBg, colour::selection);
  set(ImGuiCol_CheckMark, colour::accent);
  set(ImGuiCol_SliderGrab, colour::accent);
  set(ImGuiCol_SliderGrabActive, colour::accent);
  set(ImGuiCol_Separator, rgb(0xE8E8EC));
  set(ImGuiCol_NavHighlight, colour::accent);
  set(ImGuiCol_ModalWindowDimBg, IM_COL32(0, 0, 0, 46));
  set(ImGuiCol_ScrollbarBg, IM_COL32(0, 0, 0, 0));
  // Overwrites the whole style at once, so changes made to this context's style before the call
  // are lost.
  ImGui::GetStyle() = style;
}

}  // namespace tovrel::desktop::ui::kit
