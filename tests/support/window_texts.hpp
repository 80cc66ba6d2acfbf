// The texts the window reads out to assistive technology, as well as its widgets: a test
// asks whether the last frame showed a text. Test use only; one at a time.
#pragma once

#include <algorithm>
#include <string_view>

#include "desktop/ui/kit/access_texts.hpp"
#include "desktop/ui/kit/accessible_window.hpp"

namespace tovrel::testing {

class WindowTexts {
 public:
  WindowTexts() { desktop::ui::kit::keep_texts(true); }
  ~WindowTexts() { desktop::ui::kit::keep_texts(false); }
  WindowTexts(const WindowTexts&) = delete;
  WindowTexts& operator=(const WindowTexts&) = delete;

  // Whether the last frame read out a node named `text`.
  bool shows(std::string_view text) const {
    const auto nodes = desktop::ui::kit::accessible_window("Tovrel", {}).nodes;
    return std::any_of(nodes.begin(), nodes.end(), [&](const auto& n) { return n.name == text; });
  }
};

}  // namespace tovrel::testing
