// The bare GLFW and ImGui program that the window benchmarks measure our window against:
// the same window (size, OpenGL 3.3 core context, swap interval) and the same clear colour,
// one frame, then it waits for events until the window is asked to close. With --faces it
// first bakes the kit's faces (the same files, sizes, oversampling and glyph ranges) and
// draws a line in each; without, the frame is empty.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

const ImWchar ranges[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2000, 0x206F, 0x2190, 0x21FF,
                          0x2300, 0x23FF, 0x25A0, 0x25FF, 0x2713, 0x2717, 0};

ImFont* face(const char* file, float size) {
  ImFontConfig config;
  config.OversampleH = 2;
  config.OversampleV = 1;
  config.PixelSnapH = false;
  return ImGui::GetIO().Fonts->AddFontFromFileTTF(file, size, &config, ranges);
}

}  // namespace

int main(int argc, char** argv) {
  const bool faces = argc > 1 && std::strcmp(argv[1], "--faces") == 0;
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  GLFWwindow* window = glfwCreateWindow(1180, 800, "bare", nullptr, nullptr);
  if (!window) return 1;
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  std::vector<ImFont*> baked;
  if (faces) {
    const char* dir = "/usr/share/fonts/truetype/dejavu/";
    const std::pair<const char*, float> table[] = {{"DejaVuSans.ttf", 13},      {"DejaVuSans-Bold.ttf", 13},
                                                   {"DejaVuSans.ttf", 26},      {"DejaVuSans-Bold.ttf", 26},
                                                   {"DejaVuSansMono.ttf", 12}, {"DejaVuSansMono-Bold.ttf", 12}};
    for (const auto& [file, size] : table) baked.push_back(face((std::string(dir) + file).c_str(), size));
    ImGui::GetIO().Fonts->Build();
  }
  ImGui::StyleColorsLight();
  ImGui_ImplOpenGL3_Init("#version 330 core");

  ImGui_ImplOpenGL3_NewFrame();
  int w = 0, h = 0;
  glfwGetWindowSize(window, &w, &h);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(static_cast<float>(w), static_cast<float>(h));
  io.DeltaTime = 1.0f / 60.0f;
  ImGui::NewFrame();
  if (faces) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
    for (ImFont* f : baked) {
      ImGui::PushFont(f);
      ImGui::TextUnformatted("Welcome to Tovrel");
      ImGui::PopFont();
    }
    ImGui::End();
  }
  ImGui::Render();
  glfwGetFramebufferSize(window, &w, &h);
  glViewport(0, 0, w, h);
  glClearColor(250.0f / 255.0f, 250.0f / 255.0f, 251.0f / 255.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);

  while (!glfwWindowShouldClose(window)) glfwWaitEvents();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}
