// A floating owner-prompt window without a display, for tests: a second ImGui context with
// its own kit state (focus chain, accessibility list), drawn at the size the request asks for. The test
// finds and presses widgets in it as in the main window. No product mode uses it.
//
// Thread-safety: the test's thread, which plays the GUI thread.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>

#include "app/desktop_app/floating_prompt.hpp"
#include "desktop/ui/kit/toolkit.hpp"

namespace tovrel::testing {

class HeadlessFloating {
 public:
  // What the app's backend records; shared by the backend and the test.
  struct Record {
    std::vector<desktop::ui::FloatingSpec> opened;  // every window opened, in order
    int closes = 0;
    bool open = false;
    std::optional<std::pair<float, float>> monitor{{1920.0f, 1080.0f}};
    ImGuiContext* imgui = nullptr;
    std::vector<desktop::ui::kit::AccessNode> nodes;  // the last frame's accessibility list
  };

  HeadlessFloating() : record_(std::make_shared<Record>()) {}
  // The factory to put into DesktopDeps::floating.
  desktop::FloatingFactory factory() const;
  const Record& record() const { return *record_; }
  void set_monitor(std::optional<std::pair<float, float>> size) { record_->monitor = size; }
  // The widget labelled `label` in the window's last frame, or none.
  const desktop::ui::kit::AccessNode* find(std::string_view label) const;
  // Presses it in the window's next frame; false when there is none.
  bool press(std::string_view label);

 private:
  std::shared_ptr<Record> record_;
};

}  // namespace tovrel::testing
