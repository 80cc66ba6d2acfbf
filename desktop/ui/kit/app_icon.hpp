// The app's icon, painted in code at any size: the window's own icon and the launcher's
// pictures are made from the same drawing, so they cannot drift apart. Thread-safe (no state).
#pragma once

#include <cstdint>
#include <vector>

namespace tovrel::desktop::ui::kit {

// The icon as `size` × `size` pixels, 8-bit RGBA, rows top to bottom, straight (not
// premultiplied) alpha, as window systems and PNG files take it. `size` from 1 to 1024.
std::vector<std::uint8_t> paint_app_icon(int size);

}  // namespace tovrel::desktop::ui::kit
