// ImGui without a window or renderer, for tests of the kit: a context with the kit's theme,
// fonts and zeroing allocator, frames run on demand over a full-window page, and widgets
// found and pressed through the accessibility list. Header-only so the library holds no
// test code. Belongs to the test's thread.
#pragma once

#include <imgui.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "desktop/ui/kit/input.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/kit/zeroing_allocator.hpp"

namespace tovrel::desktop::ui::kit::testing {

class HeadlessUi {
 public:
  explicit HeadlessUi(ImVec2 size = ImVec2(1180, 800)) {
    install_zeroing_allocator();
    ctx_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = size;
    io.DeltaTime = 1.0f / 60.0f;
    init_io();
    apply_theme();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
  }
  ~HeadlessUi() {
    ImGui::SetCurrentContext(ctx_);
    shutdown();
    ImGui::DestroyContext(ctx_);
  }
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // One frame: the events so far, then `draw` (inside a full-window page when `page`).
  void frame(const std::function<void()>& draw, bool page = true) {
    ImGui::SetCurrentContext(ctx_);
    feed(events);
    ImGui::NewFrame();
    begin_frame();
    if (page) {
      const ImGuiViewport* v = ImGui::GetMainViewport();
      ImGui::SetNextWindowPos(v->Pos);
      ImGui::SetNextWindowSize(v->Size);
      ImGui::Begin("tovrel-test-page", nullptr,
                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                       ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav);
      draw();
      ImGui::End();
    } else {
      draw();
    }
    end_frame();
    ImGui::Render();
  }
  void frames(int n, const std::function<void()>& draw) {
    for (int i = 0; i < n; ++i) frame(draw);
  }

  const AccessNode* find(std::string_view label) const {
    for (const auto& n : access_list()) {
      if (n.label == label) return &n;
    }
    return nullptr;
  }
  const AccessNode& get(std::string_view label) const {
    const AccessNode* n = find(label);
    if (!n) throw std::runtime_error("no widget labelled " + std::string(label));
    return *n;
  }
  const AccessNode* focused_node() const {
    for (const auto& n : access_list()) {
      if (n.focused) return &n;
    }
    return nullptr;
  }
  std::string focused_label() const {
    const AccessNode* n = focused_node();
    return n ? n->label : std::string();
  }
  void press_label(std::string_view label) { press(get(label).id); }
  void tab(bool back = false) { events.tap(Key::Tab, back ? shift_mod : Mods{}); }
  void click_at(ImVec2 p) {
    events.push(InputEvent::pointer_move(p.x, p.y));
    events.push(InputEvent::pointer_button(0, true, p.x, p.y));
    events.push(InputEvent::pointer_button(0, false, p.x, p.y));
  }
  void click(std::string_view label) { click_at(get(label).rect.GetCenter()); }

  InputEvents events;

 private:
  ImGuiContext* ctx_ = nullptr;
};

}  // namespace tovrel::desktop::ui::kit::testing
