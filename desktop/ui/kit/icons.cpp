/*
 * Paints the kit's line icons, and the tiles, badges, avatars and logo built around them, straight
 * into ImGui draw lists. `paint_icon` fits a square into the given rectangle and draws strokes
 * through `Pen`, whose coordinates run from 0 to 1, so an icon scales with its square. The
 * `paint_` functions take a place chosen by the caller and reserve no layout space, while
 * `agent_avatar`, `icon_tile_sized` and `dot` call `allocate` first and skip painting when not
 * visible. Those that fetch the window's draw list must run while an ImGui window is being built.
 */
#include "desktop/ui/kit/icons.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"

namespace tovrel::desktop::ui::kit {
namespace {

constexpr float pi = std::numbers::pi_v<float>;

// Paints in fractions of the icon's square.
struct Pen {
  ImDrawList* dl;
  // The square's top left corner in pixels; `s` is its side and `w` the stroke width, also in
  // pixels.
  ImVec2 o;
  float s;
  float w;
  ImU32 c;

  // With the corner at (100, 50) and a side of 20, (0.5, 0.3) becomes (110, 56).
  ImVec2 at(float x, float y) const { return ImVec2(o.x + x * s, o.y + y * s); }
  void line(float x0, float y0, float x1, float y1) const { dl->AddLine(at(x0, y0), at(x1, y1), c, w); }
  // The segment count of 0 lets ImGui choose one to suit the radius.
  void ring(float cx, float cy, float r) const { dl->AddCircle(at(cx, cy), r * s, c, 0, w); }
  // Unlike the other shapes, the radius is in stroke widths, so dots keep their weight relative to
  // the lines: at a stroke of 2, 0.7 gives 1.4 pixels.
  void dot(float cx, float cy, float r_in_w) const { dl->AddCircleFilled(at(cx, cy), r_in_w * w, c); }
  void path(std::initializer_list<ImVec2> pts, bool closed) const {
    std::vector<ImVec2> v;
    for (auto p : pts) v.push_back(at(p.x, p.y));
    dl->AddPolyline(v.data(), static_cast<int>(v.size()), c, closed ? ImDrawFlags_Closed : 0, w);
  }
  void points(const std::vector<ImVec2>& v, bool closed) const {
    std::vector<ImVec2> out;
    for (auto p : v) out.push_back(at(p.x, p.y));
    dl->AddPolyline(out.data(), static_cast<int>(out.size()), c, closed ? ImDrawFlags_Closed : 0, w);
  }
  // `k` is the corner radius as a fraction of the side, rounded to whole pixels: 0.12 of 16 is
  // 1.92, drawn as 2.
  void rect(float x0, float y0, float x1, float y1, float k) const {
    const float r = std::clamp(std::round(k * s), 0.0f, 255.0f);
    dl->AddRect(at(x0, y0), at(x1, y1), c, r, 0, w);
  }
};

// Appends `n` points spread evenly from `a0` to `a1`, both ends included, so `n` must be at least
// 2. Angles are in radians and y grows downwards, so pi to 2 pi is the upper half and 0 to pi the
// lower. Appending lets several arcs and single points form one outline.
void arc_points(std::vector<ImVec2>& out, float cx, float cy, float rx, float ry, float a0, float a1, int n = 17,
                bool skip_first = false) {
  for (int j = skip_first ? 1 : 0; j < n; ++j) {
    const float a = a0 + (a1 - a0) * static_cast<float>(j) / static_cast<float>(n - 1);
    out.push_back(ImVec2(cx + rx * std::cos(a), cy + ry * std::sin(a)));
  }
}

void arc(const Pen& p, float cx, float cy, float rx, float ry, float a0, float a1, bool closed = false) {
  std::vector<ImVec2> v;
  arc_points(v, cx, cy, rx, ry, a0, a1);
  p.points(v, closed);
}

// The largest centred square: a 30 by 20 rectangle loses 5 on the left and 5 on the right.
ImRect square_in(const ImRect& r) {
  const float s = std::min(r.GetWidth(), r.GetHeight());
  const ImVec2 c = r.GetCenter();
  return ImRect(ImVec2(c.x - s / 2, c.y - s / 2), ImVec2(c.x + s / 2, c.y + s / 2));
}

void centred_text(const Galley& g, ImVec2 centre, ImU32 colour) {
  g.paint(ImGui::GetWindowDrawList(), ImVec2(centre.x - g.width() / 2, centre.y - g.height() / 2), colour);
}

}  // namespace

Icon tone_icon(Tone tone) {
  switch (tone) {
    case Tone::Good: return Icon::Check;
    case Tone::Warn:
    case Tone::Bad: return Icon::Warning;
    default: return Icon::Info;
  }
}

// Skips invalid bytes and anything that is not a letter or number, so "#7 bob" gives "7"; a name
// with neither gives `none`. The loop relies on `decode_utf8` reporting a length of at least 1 for
// bad bytes too, or it would not move on.
std::string initial_of(std::string_view name, std::string_view none) {
  for (std::size_t i = 0; i < name.size();) {
    const auto d = tovrel::text::decode_utf8(name, i);
    if (d.valid && tovrel::text::is_letter_or_number(d.code_point)) return tovrel::text::to_upper(name.substr(i, d.length));
    i += d.length;
  }
  return std::string(none);
}

// The letter is set even when the name yields no initial, so `paint_tile` takes its text branch
// for these tiles and not the icon branch.
Tile Tile::letter_of(ImU32 fill, std::string_view name) {
  Tile t;
  t.letter = initial_of(name);
  t.fill = fill;
  return t;
}

// A side of 22 gives a stroke of 2. Sides below 11 stay at 1 so lines don't fade, and sides above
// 28.6 stay at 2.6.
float icon_stroke(float s) { return std::clamp(s / 11.0f, 1.0f, 2.6f); }

// Does nothing without a draw list. The switch has no default, so a new `Icon` value paints
// nothing until it gets a case here.
void paint_icon(ImDrawList* dl, const ImRect& rect, Icon icon, ImU32 colour) {
  if (!dl) return;
  const ImRect sq = square_in(rect);
  const float s = sq.GetWidth();
  const Pen p{dl, sq.Min, s, icon_stroke(s), colour};
  switch (icon) {
    case Icon::Key:
      p.ring(0.27f, 0.5f, 0.19f);
      p.path({{0.46f, 0.5f}, {0.92f, 0.5f}, {0.92f, 0.68f}}, false);
      p.line(0.76f, 0.5f, 0.76f, 0.64f);
      break;
    case Icon::Person:
      p.ring(0.5f, 0.3f, 0.17f);
      arc(p, 0.5f, 0.92f, 0.32f, 0.34f, pi, 2 * pi);
      break;
    case Icon::Terminal:
      p.rect(0.08f, 0.16f, 0.92f, 0.84f, 0.12f);
      p.path({{0.26f, 0.37f}, {0.42f, 0.5f}, {0.26f, 0.63f}}, false);
      p.line(0.5f, 0.65f, 0.72f, 0.65f);
      break;
    case Icon::Database:
      // The lid is a full ellipse; the two arcs after the sides are lower halves only, which makes
      // the middle band and the base look curved towards the viewer.
      arc(p, 0.5f, 0.22f, 0.34f, 0.11f, 0, 2 * pi, true);
      p.line(0.16f, 0.22f, 0.16f, 0.78f);
      p.line(0.84f, 0.22f, 0.84f, 0.78f);
      arc(p, 0.5f, 0.5f, 0.34f, 0.11f, 0, pi);
      arc(p, 0.5f, 0.78f, 0.34f, 0.11f, 0, pi);
      break;
    case Icon::Asterisk:
      p.line(0.5f, 0.14f, 0.5f, 0.86f);
      // The ends lie 0.36 from the centre at 30 degrees: 0.36 * cos 30 = 0.31177 across and 0.18
      // down. All three strokes are thus 0.72 long and 60 degrees apart.
      p.line(0.18823f, 0.32f, 0.81177f, 0.68f);
      p.line(0.18823f, 0.68f, 0.81177f, 0.32f);
      break;
    case Icon::Lock: {
      p.rect(0.18f, 0.44f, 0.82f, 0.9f, 0.1f);
      // The shackle is one polyline: up from the body's top edge at 0.44, over a half circle, and
      // down again. Drawing it in one piece joins the legs to the arc without gaps.
      std::vector<ImVec2> v{{0.3f, 0.44f}};
      arc_points(v, 0.5f, 0.32f, 0.2f, 0.2f, pi, 2 * pi);
      v.push_back({0.7f, 0.44f});
      p.points(v, false);
      break;
    }
    case Icon::Chart:
      p.line(0.2f, 0.9f, 0.2f, 0.5f);
      p.line(0.5f, 0.9f, 0.5f, 0.26f);
      p.line(0.8f, 0.9f, 0.8f, 0.1f);
      break;
    case Icon::Plus:
      p.line(0.5f, 0.16f, 0.5f, 0.84f);
      p.line(0.16f, 0.5f, 0.84f, 0.5f);
      break;
    case Icon::ChevronRight: p.path({{0.36f, 0.18f}, {0.66f, 0.5f}, {0.36f, 0.82f}}, false); break;
    case Icon::ChevronLeft: p.path({{0.64f, 0.18f}, {0.34f, 0.5f}, {0.64f, 0.82f}}, false); break;
    case Icon::ChevronDown: p.path({{0.18f, 0.36f}, {0.5f, 0.66f}, {0.82f, 0.36f}}, false); break;
    case Icon::Shield:
      p.path({{0.5f, 0.08f}, {0.84f, 0.2f}, {0.84f, 0.48f}, {0.78f, 0.66f}, {0.66f, 0.8f}, {0.5f, 0.92f},
              {0.34f, 0.8f}, {0.22f, 0.66f}, {0.16f, 0.48f}, {0.16f, 0.2f}},
             true);
      break;
    case Icon::Globe:
      p.ring(0.5f, 0.5f, 0.38f);
      arc(p, 0.5f, 0.5f, 0.16f, 0.38f, 0, 2 * pi, true);
      p.line(0.12f, 0.5f, 0.88f, 0.5f);
      break;
    case Icon::Check: p.path({{0.18f, 0.54f}, {0.4f, 0.76f}, {0.84f, 0.28f}}, false); break;
    case Icon::Warning:
      p.path({{0.5f, 0.1f}, {0.92f, 0.86f}, {0.08f, 0.86f}}, true);
      p.line(0.5f, 0.38f, 0.5f, 0.6f);
      p.dot(0.5f, 0.73f, 0.7f);
      break;
    case Icon::Info:
      p.ring(0.5f, 0.5f, 0.4f);
      p.line(0.5f, 0.46f, 0.5f, 0.72f);
      p.dot(0.5f, 0.32f, 0.7f);
      break;
    case Icon::Close:
      p.line(0.24f, 0.24f, 0.76f, 0.76f);
      p.line(0.76f, 0.24f, 0.24f, 0.76f);
      break;
    case Icon::Clock:
      p.ring(0.5f, 0.5f, 0.4f);
      p.path({{0.5f, 0.26f}, {0.5f, 0.5f}, {0.68f, 0.6f}}, false);
      break;
    case Icon::Folder:
      p.path({{0.08f, 0.24f}, {0.38f, 0.24f}, {0.46f, 0.34f}, {0.92f, 0.34f}, {0.92f, 0.82f}, {0.08f, 0.82f}}, true);
      break;
    case Icon::Sidebar:
      p.rect(0.06f, 0.16f, 0.94f, 0.84f, 0.12f);
      p.line(0.38f, 0.16f, 0.38f, 0.84f);
      break;
    case Icon::Gear: {
      std::vector<ImVec2> v;
      for (int t = 0; t < 8; ++t) {
        // Eight teeth, 45 degrees apart, with four points each: root, tip, tip, root. The roots
        // lie 16.2 degrees either side of the tooth's middle at radius 0.34, the tips 7.65 degrees
        // at radius 0.45. The polyline's straight links between teeth form the valleys.
        const float th = static_cast<float>(t) * pi / 4;
        const std::pair<float, float> pts[] = {{-0.28274336f, 0.34f}, {-0.1335177f, 0.45f}, {0.1335177f, 0.45f},
                                               {0.28274336f, 0.34f}};
        for (auto [da, r] : pts) v.push_back({0.5f + r * std::cos(th + da), 0.5f + r * std::sin(th + da)});
      }
      p.points(v, true);
      p.ring(0.5f, 0.5f, 0.13f);
      break;
    }
    case Icon::CheckCircle:
      p.ring(0.5f, 0.5f, 0.4f);
      p.path({{0.33f, 0.52f}, {0.45f, 0.64f}, {0.68f, 0.38f}}, false);
      break;
    case Icon::Robot:
      p.rect(0.18f, 0.3f, 0.82f, 0.8f, 0.13f);
      p.line(0.5f, 0.14f, 0.5f, 0.3f);
      p.line(0.4f, 0.5f, 0.4f, 0.58f);
      p.line(0.6f, 0.5f, 0.6f, 0.58f);
      break;
    case Icon::People:
      p.ring(0.37f, 0.36f, 0.13f);
      arc(p, 0.37f, 0.86f, 0.25f, 0.3f, pi, 2 * pi);
      p.ring(0.72f, 0.4f, 0.1f);
      // The rear figure's shoulders start at 1.25 pi and not pi, so the arc begins near x = 0.593
      // instead of 0.54 and leaves out the part closest to the front figure.
      arc(p, 0.72f, 0.84f, 0.18f, 0.24f, 1.25f * pi, 2 * pi);
      break;
    case Icon::Search:
      p.ring(0.44f, 0.44f, 0.26f);
      // The ring's edge at 45 degrees is at 0.44 + 0.26 * 0.707, about 0.624, so the handle starts
      // just outside it.
      p.line(0.63f, 0.63f, 0.86f, 0.86f);
      break;
    case Icon::More:
      p.dot(0.22f, 0.5f, 1.1f);
      p.dot(0.5f, 0.5f, 1.1f);
      p.dot(0.78f, 0.5f, 1.1f);
      break;
    case Icon::Laptop:
      p.rect(0.2f, 0.22f, 0.8f, 0.66f, 0.06f);
      p.line(0.06f, 0.8f, 0.94f, 0.8f);
      break;
    case Icon::Download:
      p.ring(0.5f, 0.5f, 0.4f);
      p.line(0.5f, 0.28f, 0.5f, 0.7f);
      p.path({{0.33f, 0.54f}, {0.5f, 0.7f}, {0.67f, 0.54f}}, false);
      break;
    case Icon::Cloud: {
      // Three arcs in order: left lobe, top, right lobe. The first starts at (0.3, 0.78) and the
      // last ends at (0.74, 0.78), so closing the outline draws the flat base.
      std::vector<ImVec2> v;
      arc_points(v, 0.3f, 0.6f, 0.18f, 0.18f, pi / 2, 3 * pi / 2);
      arc_points(v, 0.52f, 0.44f, 0.24f, 0.24f, pi, 1.95f * pi);
      arc_points(v, 0.74f, 0.6f, 0.16f, 0.18f, 3 * pi / 2, 5 * pi / 2);
      p.points(v, true);
      break;
    }
    case Icon::Gauge:
      arc(p, 0.5f, 0.62f, 0.38f, 0.38f, pi, 2 * pi);
      p.line(0.12f, 0.62f, 0.88f, 0.62f);
      p.line(0.5f, 0.62f, 0.68f, 0.38f);
      break;
    case Icon::List:
      for (float y : {0.26f, 0.5f, 0.74f}) p.line(0.14f, y, 0.86f, y);
      break;
  }
}

// All proportions come from the width, so the rectangle should be square. At 32 the corner radius
// is 8, the icon gets the middle 16, and a letter is set at round(14.08) = 14.
void paint_tile(const ImRect& rect, const Tile& tile) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float w = rect.GetWidth();
  if (tile.round) dl->AddCircleFilled(rect.GetCenter(), w / 2, tile.fill);
  else dl->AddRectFilled(rect.Min, rect.Max, tile.fill, std::clamp(std::round(w / 4), 0.0f, 255.0f));
  if (!tile.letter) {
    ImRect inner = rect;
    inner.Expand(-w / 4);
    paint_icon(dl, inner, tile.icon, colour::white);
    return;
  }
  centred_text(galley(text(*tile.letter, Type::Body).sized(std::round(0.44f * w)).weighted(700)), rect.GetCenter(),
               colour::white);
}

void paint_lead(const Lead& lead, float cx, float cy, float size) {
  if (const Icon* icon = std::get_if<Icon>(&lead)) {
    paint_icon(ImGui::GetWindowDrawList(), ImRect(cx - size / 2, cy - size / 2, cx + size / 2, cy + size / 2), *icon,
               colour::accent);
    return;
  }
  const auto& named = std::get<NamedLead>(lead);
  // A named tile is filled, so it is drawn 2 smaller than an icon in the same place: 18 for a size
  // of 20.
  const float s = size - 2;
  paint_tile(ImRect(cx - s / 2, cy - s / 2, cx + s / 2, cy + s / 2), Tile::letter_of(named.colour, named.name));
}

// The badge is fixed at its right edge and grows to the left with the digits. It is never narrower
// than its height plus 2, so a single digit still gets a pill: text 5 wide needs 15, but the
// regular badge is 18. The returned rectangle tells the caller how much room was taken.
ImRect paint_badge(std::uint64_t count, Tone tone, bool compact, float right, float cy) {
  const Galley g = galley(text(fmt::format("{}", count), Type::Caption).weighted(560).sized(compact ? 9 : 11));
  const float h = compact ? 14 : 16;
  const float w = std::max(g.width() + 10, h + 2);
  const ImRect r(right - w, cy - h / 2, right, cy + h / 2);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ToneColours& tc = tone_colours(tone);
  dl->AddRectFilled(r.Min, r.Max, tc.badge_fill, std::round(h / 2));
  centred_text(g, r.GetCenter(), tc.badge_text);
  return r;
}

// Colour and initial both come from the name, so no stored picture is needed. The disc fits the
// shorter side; at 24 the letter is set at round(10.08) = 10.
void paint_avatar(const ImRect& rect, std::string_view name) {
  const float d = std::min(rect.GetWidth(), rect.GetHeight());
  ImGui::GetWindowDrawList()->AddCircleFilled(rect.GetCenter(), d / 2, agent_color(name));
  centred_text(galley(text(initial_of(name), Type::Body).sized(std::round(0.42f * d)).weighted(600)), rect.GetCenter(),
               colour::white);
}

// `g` is the badge's diameter. The white disc and faint rim set the cloud apart from whatever was
// painted before, so call this after painting what lies beneath.
void paint_cloud_badge(ImDrawList* dl, ImVec2 centre, float g) {
  const float r = g / 2;
  dl->AddCircleFilled(centre, r, colour::white);
  dl->AddCircle(centre, r, premul(0, 0, 0, 38), 0, 0.5f);
  const float side = 0.66f * g;
  paint_icon(dl, ImRect(centre.x - side / 2, centre.y - side / 2, centre.x + side / 2, centre.y + side / 2), Icon::Cloud,
             colour::accent);
}

Response agent_avatar(std::string_view name, bool cloud, float size) {
  Response r = allocate(ImVec2(size, size), Sense::Hover);
  if (!r.visible) return r;
  paint_avatar(r.rect, name);
  if (cloud) {
    const float g = std::max(0.54f * r.rect.GetWidth(), 11.0f);
    // The inset is 0.3 of the badge, while its radius is 0.5, so it sticks out by 0.2 past the
    // right and bottom edges of the allocated square. An avatar of 32 gets a badge of 17.28 that
    // overhangs by about 3.5; one of 16 gets the minimum of 11.
    const float inset = g / 2 - 0.2f * g;
    paint_cloud_badge(ImGui::GetWindowDrawList(), ImVec2(r.rect.Max.x - inset, r.rect.Max.y - inset), g);
  }
  return r;
}

void icon_tile_sized(Icon icon, ImU32 fill, float size) {
  const Response r = allocate(ImVec2(size, size), Sense::Hover);
  if (!r.visible) return;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float w = r.rect.GetWidth();
  dl->AddRectFilled(r.rect.Min, r.rect.Max, fill, std::clamp(std::round(0.26f * w), 0.0f, 255.0f));
  ImRect inner = r.rect;
  // Taking 0.21 off each side leaves 0.58 of the tile for the icon: 23.2 of 40.
  inner.Expand(-0.21f * w);
  paint_icon(dl, inner, icon, colour::white);
}

Response dot(Tone tone) {
  Response r = allocate(ImVec2(10, 10), Sense::Hover);
  if (r.visible) ImGui::GetWindowDrawList()->AddCircleFilled(r.rect.GetCenter(), 4, tone_colours(tone).mark);
  return r;
}

// Builds the logo from filled shapes and one thick arc, all scaled to the largest centred square.
// `pct` takes percentages of that square; `grid` takes a finer drawing grid and maps it onto
// percentages, so (114.5, 114.5) lands at about (50, 52.19).
void paint_app_logo(ImDrawList* dl, const ImRect& rect) {
  if (!dl) return;
  const ImRect sq = square_in(rect);
  const float c = sq.GetWidth();
  auto pct = [&](float x, float y) { return ImVec2(sq.Min.x + x / 100 * c, sq.Min.y + y / 100 * c); };
  auto grid = [&](float gx, float gy) { return pct(gx * 0.279476f + 18, gy * 0.279476f + 20.19f); };
  dl->AddRectFilled(sq.Min, sq.Max, rgb(0x0E1820), std::round(0.225f * c));
  std::vector<ImVec2> arc_pts;
  for (int k = 0; k <= 48; ++k) {
    const float a = pi + static_cast<float>(k) / 48 * pi;
    arc_pts.push_back(grid(114.5f + 84.75f * std::cos(a), 114.5f + 84.75f * std::sin(a)));
  }
  // The stroke equals the width of the left leg below, 34.628822 - 18 = 16.628822 percent, and the
  // arc's left end is centred on that leg. The leg starts at 50.93, a little above the arc's end
  // at 52.19, so the overlap hides the seam.
  const float stroke = 0.1662882f * c;
  if (stroke > 0) dl->AddPolyline(arc_pts.data(), static_cast<int>(arc_pts.size()), colour::white, 0, stroke);
  dl->AddRectFilled(pct(18, 50.932358f), pct(34.628822f, 77.81795f), colour::white);
  std::vector<ImVec2> bowl{pct(65.371185f, 50.932358f), pct(82, 50.932358f), pct(82, 77.81795f), pct(71.24017f, 77.81795f)};
  // Starts at 1 because step 0 would repeat the last corner listed above. The quarter circle ends
  // at x = 65.37 percent, directly below the first point, so the closing edge is the straight left
  // side. The points must stay convex and clockwise for `AddConvexPolyFilled`.
  for (int k = 1; k <= 16; ++k) {
    const float a = pi / 2 + static_cast<float>(k) / 16 * pi / 2;
    bowl.push_back(grid(190.5f + 21 * std::cos(a), 185.2f + 21 * std::sin(a)));
  }
  dl->AddConvexPolyFilled(bowl.data(), static_cast<int>(bowl.size()), colour::white);
  std::vector<ImVec2> accent{pct(38.960701f, 46.740219f), pct(47.495895f, 50.032448f)};
  for (int k = 1; k <= 20; ++k) {
    // The angle runs from -1.174289 to 0. Step 0 would fall on the second point above, so it is
    // skipped; the last step reaches x = 51.96 percent, from where the next point continues
    // straight down.
    const float a = -1.174289f * (1 - static_cast<float>(k) / 20);
    accent.push_back(grid(95.5f + 26 * std::cos(a), 130.76f + 26 * std::sin(a)));
  }
  accent.push_back(pct(51.956333f, 70.635414f));
  accent.push_back(pct(38.960701f, 77.81795f));
  dl->AddConvexPolyFilled(accent.data(), static_cast<int>(accent.size()), rgb(0x0A77FE));
}

}  // namespace tovrel::desktop::ui::kit
