// One window with one widget of every clickable kind the kit draws, under the window
// shell's own GLFW input glue, for end-to-end tests that click it under a real X server as
// a hand does. It writes to the file named by its one argument, one line each:
//   "at LABEL\tX\tY\tWIDTH" when a widget of the accessibility list first shows or moves
//   (its centre and width, in window coordinates), and
//   "did ACTION" when a widget's action happens (the list row's names the Shift or Ctrl
//   held with it).
// The window is called "Kit gallery"; closing it ends the program.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/desktop_app/window_input.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/buttons.hpp"
#include "desktop/ui/kit/choices.hpp"
#include "desktop/ui/kit/inputs.hpp"
#include "desktop/ui/kit/rows.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "desktop/ui/kit/toolkit.hpp"
#include "desktop/ui/kit/zeroing_allocator.hpp"

namespace {

namespace kit = tovrel::desktop::ui::kit;
using kit::ButtonRole;
using kit::ButtonSize;

// Owns the output file, which opening empties; copying is deleted because two owners would close
// it twice. Check `open()` before the first line, since `line` writes without testing for null.
class Log {
 public:
  explicit Log(const char* path) : file_(std::fopen(path, "w")) {}
  ~Log() {
    if (file_) std::fclose(file_);
  }
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  bool open() const { return file_ != nullptr; }

  void line(const std::string& text) {
    std::fputs((text + "\n").c_str(), file_);
    // Flushed after each line, so a test that follows the file while the window runs sees an
    // action at once and not when a buffer fills.
    std::fflush(file_);
  }
  void did(std::string_view action) { line(fmt::format("did {}", action)); }
  // Each widget's centre once, and again when it moves.
  void places(const std::vector<kit::AccessNode>& nodes) {
    for (const auto& n : nodes) {
      if (n.label.empty()) continue;
      const ImVec2 c = n.rect.GetCenter();
      // Rounding comes before the comparison, so a shift within the same whole pixel writes
      // nothing: centres at 84.1 and 84.3 both give 84.
      const std::array<int, 3> at{static_cast<int>(std::lround(c.x)), static_cast<int>(std::lround(c.y)),
                                  static_cast<int>(std::lround(n.rect.GetWidth()))};
      // `try_emplace` leaves an existing entry alone, so `it->second` is still the place logged
      // last. A widget at 84, 40 with width 120 is logged once, and again only when one of the
      // three numbers changes. The label is the key, so widgets need distinct labels to be
      // followed apart.
      auto [it, fresh] = seen_.try_emplace(n.label, at);
      if (!fresh && it->second == at) continue;
      it->second = at;
      line(fmt::format("at {}\t{}\t{}\t{}", n.label, at[0], at[1], at[2]));
    }
  }

 private:
  std::FILE* file_;
  std::map<std::string, std::array<int, 3>> seen_;
};

// What the widgets show, kept between frames because `draw` builds them anew from it each time.
struct Gallery {
  bool lock_on_sleep = false;
  bool details_open = false;
  bool sheet_open = false;
  std::size_t frequency = 0;
  std::optional<std::size_t> segment = 0;
  int counted = 0;
};

// Each number must equal its pair's position, because `draw` uses the picked number as an index
// into this array.
constexpr std::pair<int, std::string_view> kFrequencies[] = {{0, "Daily"}, {1, "Weekly"}};

void draw(Gallery& g, Log& log) {
  const ImGuiViewport* view = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(view->Pos);
  ImGui::SetNextWindowSize(view->Size);
  // The window covers the whole viewport, so `NoBringToFrontOnFocus` matters: a click on it must
  // not raise it above other windows.
  ImGui::Begin("kit-gallery", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav);
  ImGui::SetCursorPos(ImVec2(24, 24));
  // Inside the group each new line starts at the group's left edge, x = 24, and not at the
  // window's own.
  ImGui::BeginGroup();
  if (kit::button_named(std::nullopt, "Save", std::nullopt, ButtonRole::Primary, 120, ButtonSize::Regular).clicked) {
    log.did("Save");
  }
  kit::space(12);
  if (kit::button_named(std::nullopt, "Count", std::nullopt, ButtonRole::Secondary, 120, ButtonSize::Regular).clicked) {
    // The running number tells clicks apart in the log: two clicks give "did Count 1" and "did
    // Count 2", so a lost or doubled click shows.
    log.did(fmt::format("Count {}", ++g.counted));
  }
  kit::space(12);
  if (kit::toolbar_button(kit::Icon::Plus, "", "Add item").clicked) log.did("Add item");
  kit::space(12);
  if (kit::button_named(std::nullopt, "Forgot passphrase?", std::nullopt, ButtonRole::Link, 0, ButtonSize::Small).clicked) {
    log.did("link");
  }
  kit::space(12);
  if (kit::back_link("Back")) log.did("Back");
  kit::space(12);
  kit::with_width(320, [&] {
    kit::ListEntry entry;
    entry.title = "Stripe key";
    entry.subtitle = "API key";
    if (kit::list_row(entry).clicked) {
      const ImGuiIO& io = ImGui::GetIO();
      // Both modifiers can appear, Shift first: "did row Stripe key with shift with ctrl".
      log.did(fmt::format("row Stripe key{}{}", io.KeyShift ? " with shift" : "", io.KeyCtrl ? " with ctrl" : ""));
    }
  });
  kit::space(12);
  kit::with_width(200, [&] {
    kit::SidebarEntry entry;
    entry.name = "Decisions";
    entry.lead = kit::Icon::Shield;
    if (kit::sidebar_row(entry).second == kit::SidebarAction::Activated) log.did("sidebar Decisions");
  });
  kit::space(12);
  if (kit::toggle(g.lock_on_sleep, "Lock on sleep").changed) log.did(g.lock_on_sleep ? "toggle on" : "toggle off");
  kit::space(12);
  if (kit::disclosure(g.details_open, "Details").changed) log.did(g.details_open ? "disclose open" : "disclose closed");
  kit::space(12);
  const std::span<const std::pair<int, std::string_view>> choices(kFrequencies);
  // The picker works on an int copy, while `g.frequency` keeps the old index to name the current
  // choice. Picking Weekly takes the copy from 0 to 1 and logs "did pick Weekly"; the new index is
  // stored after that.
  int frequency = static_cast<int>(g.frequency);
  if (kit::picker(kit::id_of("gallery-frequency"), frequency, choices, choices[g.frequency].second, 160).changed) {
    log.did(fmt::format("pick {}", choices[static_cast<std::size_t>(frequency)].second));
  }
  g.frequency = static_cast<std::size_t>(frequency);
  kit::space(12);
  static constexpr std::string_view kSegments[] = {"List", "Grid"};
  const auto [segmented, picked] =
      kit::segmented_at(kit::id_of("gallery-view"), g.segment, std::vector<std::string_view>(std::begin(kSegments), std::end(kSegments)));
  (void)segmented;
  // Empty in a frame without a pick, so the stored segment stays as it was.
  if (picked) {
    g.segment = picked;
    log.did(fmt::format("segment {}", kSegments[*picked]));
  }
  kit::space(12);
  if (kit::button_named(std::nullopt, "Open sheet", std::nullopt, ButtonRole::Secondary, 120, ButtonSize::Regular).clicked) {
    // Set before the check below, so the sheet is drawn in the same frame as the click that opens
    // it.
    g.sheet_open = true;
    log.did("Open sheet");
  }
  ImGui::EndGroup();
  ImGui::End();

  // Called after `ImGui::End`, outside the gallery's own window. Done and Cancel clear the flag
  // and log their names; a true result from the sheet itself clears it without a log line.
  if (g.sheet_open && kit::sheet("gallery-sheet", 360, [&] {
        kit::sheet_title("A sheet", std::nullopt);
        kit::sheet_buttons({}, [&] {
          if (kit::button_named(std::nullopt, "Done", std::nullopt, ButtonRole::Primary, 0, ButtonSize::Regular).clicked) {
            g.sheet_open = false;
            log.did("Done");
          }
          if (kit::button_named(std::nullopt, "Cancel", std::nullopt, ButtonRole::Secondary, 0, ButtonSize::Regular).clicked) {
            g.sheet_open = false;
            log.did("Cancel");
          }
        });
      })) {
    g.sheet_open = false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Exit status 2 means a wrong argument count; 1 means that the log file, GLFW or the window
  // could not be opened.
  if (argc != 2) return 2;
  Log log(argv[1]);
  if (!log.open() || !glfwInit()) return 1;
  // GLFW applies these hints to windows created afterwards, so they must precede
  // `glfwCreateWindow`. Version 3.3 core matches the "#version 330 core" given to the ImGui
  // backend.
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  GLFWwindow* window = glfwCreateWindow(640, 720, "Kit gallery", nullptr, nullptr);
  if (!window) return 1;
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  // Lives outside the loop, because the callbacks installed with it run while events are polled or
  // waited for, and each pass then reads what they left.
  tovrel::desktop::WindowInput input;
  tovrel::desktop::install_input_callbacks(window, input);
  // Comes before `CreateContext`, so that the context's own memory is covered too.
  kit::install_zeroing_allocator();
  ImGui::CreateContext();
  kit::init_io();
  kit::apply_theme();
  ImGui_ImplOpenGL3_Init("#version 330 core");

  Gallery gallery;
  double last = 0;
  int settle = 2;  // as the app's window: a few frames after each input, then sleep until the next
  while (!glfwWindowShouldClose(window)) {
    // With `settle` at 2, the input's own pass draws and leaves 1, the next polls, draws and
    // leaves 0, and the one after waits. The wait ends after half a second at the latest, and that
    // pass draws a frame too.
    if (settle <= 0) glfwWaitEventsTimeout(0.5);
    else glfwPollEvents();
    // Takes the flags and resets them in one step, so one input does not restart the count on
    // later passes.
    if (std::exchange(input.flags, {}).owner_input) settle = 2;
    ImGuiIO& io = ImGui::GetIO();
    int w = 0, h = 0;
    glfwGetWindowSize(window, &w, &h);
    io.DisplaySize = ImVec2(static_cast<float>(w), static_cast<float>(h));
    const double now = glfwGetTime();
    // ImGui needs a time step above zero, so two passes at the same clock reading still give
    // 0.0001 s. The first pass has no earlier time and takes a sixtieth of a second.
    io.DeltaTime = last > 0 ? static_cast<float>(std::max(now - last, 1e-4)) : 1.0f / 60.0f;
    last = now;
    ImGui_ImplOpenGL3_NewFrame();
    kit::feed(input.events);
    ImGui::NewFrame();
    kit::begin_frame();
    draw(gallery, log);
    kit::end_frame();
    if (kit::take_repaint_request()) settle = std::max(settle, 1);
    ImGui::Render();
    log.places(kit::access_list());
    int fw = 0, fh = 0;
    // The viewport is set in pixels, which on a scaled display can differ from the window
    // coordinates used for layout and for the logged places.
    glfwGetFramebufferSize(window, &fw, &fh);
    glViewport(0, 0, fw, fh);
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
    --settle;
  }
  // The backend frees its GL objects here, so it must go while the window's GL context and the
  // ImGui context both still exist.
  ImGui_ImplOpenGL3_Shutdown();
  kit::shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}
