// The colours of the account screens, 8-bit and opaque.
#pragma once

#include <imgui.h>

namespace tovrel::desktop::ui::connect::colours {

inline constexpr ImU32 grey = IM_COL32(106, 106, 112, 255);
inline constexpr ImU32 dark = IM_COL32(29, 29, 31, 255);
inline constexpr ImU32 red = IM_COL32(200, 30, 30, 255);
inline constexpr ImU32 pale = IM_COL32(160, 160, 166, 255);
inline constexpr ImU32 dark_orange = IM_COL32(166, 82, 0, 255);

}  // namespace tovrel::desktop::ui::connect::colours
