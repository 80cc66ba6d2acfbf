// The floors of the screen benchmarks: a bare ImGui frame of as many text rows as the screen
// shows, in a context of its own (no kit, no focus chain, no accessibility list) at the
// harness's window size, and a vault with the app's connection for the bare statements.
#pragma once

#include <imgui.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/ui/kit/zeroing_allocator.hpp"

namespace tovrel::bench {

class BareFrame {
 public:
  BareFrame() {
    // The window's allocator, so that both frames pay the same for each block.
    desktop::ui::kit::install_zeroing_allocator();
    ImGuiContext* before = ImGui::GetCurrentContext();
    ctx_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1180, 800);
    io.DeltaTime = 1.0f / 60.0f;
    io.IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
    ImGui::SetCurrentContext(before);
  }
  ~BareFrame() { ImGui::DestroyContext(ctx_); }
  BareFrame(const BareFrame&) = delete;
  BareFrame& operator=(const BareFrame&) = delete;

  // One frame, NewFrame to Render, of `rows` as text lines in a scrolled child window.
  void draw(const std::vector<std::string>& rows) {
    ImGuiContext* before = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(ctx_);
    ImGui::NewFrame();
    const ImGuiViewport* v = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(v->Pos);
    ImGui::SetNextWindowSize(v->Size);
    ImGui::Begin("bare", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::BeginChild("bare-rows", ImGui::GetContentRegionAvail());
    for (const auto& r : rows) ImGui::TextUnformatted(r.c_str());
    ImGui::EndChild();
    ImGui::End();
    ImGui::Render();
    ImGui::SetCurrentContext(before);
  }

 private:
  ImGuiContext* ctx_ = nullptr;
};

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace tovrel::bench
