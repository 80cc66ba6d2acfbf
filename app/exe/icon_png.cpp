// Writes the app's icon as a PNG file of one size, for the launcher's icon theme:
//   tovrel-icon-png SIZE FILE
// A build step only; it is not installed.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/ui/kit/app_icon.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tovrel-icon-png SIZE FILE\n");
    return 2;
  }
  const int size = std::atoi(argv[1]);
  if (size < 1 || size > 1024) {
    std::fprintf(stderr, "tovrel-icon-png: SIZE must be 1 to 1024\n");
    return 2;
  }
  const auto pixels = tovrel::desktop::ui::kit::paint_app_icon(size);
  const std::string out = argv[2];
  if (stbi_write_png(out.c_str(), size, size, 4, pixels.data(), size * 4) == 0) {
    std::fprintf(stderr, "tovrel-icon-png: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
