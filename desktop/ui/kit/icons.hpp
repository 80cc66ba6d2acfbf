// Painted icons and marks: every symbol of the window is drawn each frame from lines, arcs,
// circles and rounded rectangles scaled to its rectangle. Nothing is kept between frames.
// GUI thread only.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::desktop::ui::kit {

// The order is fixed: other code stores icons by these values.
enum class Icon : std::uint8_t {
  Key, Person, Terminal, Database, Asterisk, Lock, Chart, Plus, ChevronRight, ChevronLeft, ChevronDown,
  Shield, Globe, Check, Warning, Info, Close, Clock, Folder, Sidebar, Gear, CheckCircle, Robot, People,
  Search, More, Laptop, Download, Cloud, Gauge, List,
};
inline constexpr int icon_count = 31;

Icon tone_icon(Tone tone);

struct Tile {
  std::optional<std::string> letter;  // absent: the icon is shown
  Icon icon = Icon::Key;
  ImU32 fill = colour::accent;
  bool round = false;

  static Tile letter_of(ImU32 fill, std::string_view name);
};

// An icon, or a name with a colour from which a letter tile is made.
struct NamedLead {
  std::string name;
  ImU32 colour;
};
using Lead = std::variant<Icon, NamedLead>;

struct Badge {
  std::string_view label;
  std::uint64_t count = 0;
  Tone tone = Tone::Neutral;
};

// The first letter or digit of a name, upper-cased (which may be two characters), or "?".
std::string initial_of(std::string_view name, std::string_view none = "?");

// The stroke width of an icon painted in a square of side `s`.
float icon_stroke(float s);
void paint_icon(ImDrawList* painter, const ImRect& rect, Icon icon, ImU32 colour);
void paint_tile(const ImRect& rect, const Tile& tile);
void paint_lead(const Lead& lead, float cx, float cy, float size);
// The count pill; returns its rectangle.
ImRect paint_badge(std::uint64_t count, Tone tone, bool compact, float right, float cy);
void paint_avatar(const ImRect& rect, std::string_view name);
Response agent_avatar(std::string_view name, bool cloud, float size);
void paint_cloud_badge(ImDrawList* painter, ImVec2 centre, float g);
void icon_tile_sized(Icon icon, ImU32 fill, float size);
Response dot(Tone tone);
void paint_app_logo(ImDrawList* painter, const ImRect& rect);

}  // namespace tovrel::desktop::ui::kit
