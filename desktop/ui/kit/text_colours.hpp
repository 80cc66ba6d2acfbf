// The plain colours that the screens draw their own text and marks in, under the names the
// screens give them: each is the kit's colour of that role (kit/theme.hpp).
// Thread-safety: constants.
#pragma once

#include "desktop/ui/kit/theme.hpp"

namespace tovrel::desktop::ui {

inline constexpr ImU32 kDark = kit::colour::text;
inline constexpr ImU32 kGrey = kit::colour::secondary;
inline constexpr ImU32 kBlue = kit::colour::link;
// A sheet's line while its work runs.
inline constexpr ImU32 kBusy = kit::colour::link;
inline constexpr ImU32 kRed = kit::colour::error;
inline constexpr ImU32 kGreen = kit::rgb(0x1D8036);

}  // namespace tovrel::desktop::ui
