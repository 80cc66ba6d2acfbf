/*
 * Runs the floating window in an ImGui context of its own, made on the first frame and current
 * only between the start and end of a frame, after which the caller's context is put back. Backend
 * and test share one record: each finished frame copies its accessibility list there, lookups
 * search that copy, and a press goes by id to the window's context for a later frame.
 */
#include "tests/support/decisions_floating.hpp"

#include "desktop/ui/kit/input.hpp"
#include "desktop/ui/kit/theme.hpp"

namespace tovrel::testing {
namespace {

namespace kit = desktop::ui::kit;

class Backend final : public desktop::FloatingBackend {
 public:
  explicit Backend(std::shared_ptr<HeadlessFloating::Record> record) : r_(std::move(record)) {}
  ~Backend() override { close(); }

  bool begin_frame(const desktop::ui::FloatingSpec& spec) override {
    // Another identity counts as a new window: the old context is closed and a fresh one opened,
    // which adds to both `closes` and `opened`.
    if (r_->open && identity_ != spec.identity) close();
    if (!r_->open) {
      saved_ = ImGui::GetCurrentContext();
      r_->imgui = ImGui::CreateContext();
      ImGui::SetCurrentContext(r_->imgui);
      ImGuiIO& io = ImGui::GetIO();
      kit::init_io();
      kit::apply_theme();
      unsigned char* pixels = nullptr;
      int w = 0, h = 0;
      io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);  // no renderer: the atlas is only built
      io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
      ImGui::SetCurrentContext(saved_);
      r_->open = true;
      r_->opened.push_back(spec);
      identity_ = spec.identity;
    }
    // Taken anew on each frame, as `end_frame` must restore whatever was current just before this
    // one.
    saved_ = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(r_->imgui);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(spec.width, spec.height);
    io.DeltaTime = 1.0f / 60;
    kit::feed(events_);
    ImGui::NewFrame();
    kit::begin_frame();
    return true;
  }

  void end_frame() override {
    kit::end_frame();
    // Copied while this window's context is still current, because the kit keeps a list for each
    // context.
    r_->nodes = kit::access_list();
    ImGui::Render();
    ImGui::SetCurrentContext(saved_);
  }

  void close() override {
    // Makes a repeated close harmless, including the destructor's, so `closes` goes up once for
    // each opened window.
    if (!r_->open) return;
    ImGuiContext* saved = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(r_->imgui);
    kit::shutdown();
    ImGui::DestroyContext(r_->imgui);
    // If the window's own context was current, putting it back would leave a pointer to a
    // destroyed one.
    ImGui::SetCurrentContext(saved == r_->imgui ? nullptr : saved);
    r_->imgui = nullptr;
    r_->open = false;
    r_->nodes.clear();
    ++r_->closes;
  }

  std::optional<std::pair<float, float>> monitor_size() const override { return r_->monitor; }

 private:
  std::shared_ptr<HeadlessFloating::Record> r_;
  ImGuiContext* saved_ = nullptr;
  std::uint32_t identity_ = 0;
  kit::InputEvents events_;
};

}  // namespace

desktop::FloatingFactory HeadlessFloating::factory() const {
  // The backend holds the record by shared pointer, so it stays valid even if the test's object
  // goes first.
  return [r = record_] { return std::make_unique<Backend>(r); };
}

const kit::AccessNode* HeadlessFloating::find(std::string_view label) const {
  // The first match wins. The pointer is into the recorded list, so it holds only until the next
  // frame ends or the window closes.
  for (const auto& n : record_->nodes) {
    if (n.label == label) return &n;
  }
  return nullptr;
}

bool HeadlessFloating::press(std::string_view label) {
  const auto* n = find(label);
  if (!n || !record_->imgui) return false;
  ImGuiContext* saved = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(record_->imgui);
  kit::press(n->id);
  ImGui::SetCurrentContext(saved);
  return true;
}

}  // namespace tovrel::testing
