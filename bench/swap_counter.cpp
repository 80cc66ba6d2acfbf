// Preloaded into a window program by the window benchmarks: counts the program's buffer
// swaps and the monotonic times of its first and latest one in a small file that the
// benchmark maps too, so frames are counted the same way in our window and in the bare
// program without either of them knowing. The file is named by BENCH_FRAME_FILE.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "bench/swap_counter.hpp"

struct GLFWwindow;

namespace {

tovrel::bench::SwapCounts* counts() {
  static tovrel::bench::SwapCounts* mapped = [] () -> tovrel::bench::SwapCounts* {
    const char* path = std::getenv("BENCH_FRAME_FILE");
    if (!path) return nullptr;
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* at = ::mmap(nullptr, sizeof(tovrel::bench::SwapCounts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return at == MAP_FAILED ? nullptr : static_cast<tovrel::bench::SwapCounts*>(at);
  }();
  return mapped;
}

}  // namespace

extern "C" void glfwSwapBuffers(GLFWwindow* window) {
  using Swap = void (*)(GLFWwindow*);
  static const Swap real = reinterpret_cast<Swap>(::dlsym(RTLD_NEXT, "glfwSwapBuffers"));
  if (real) real(window);
  if (auto* c = counts()) {
    const std::uint64_t now = tovrel::bench::monotonic_ns();
    std::uint64_t none = 0;
    c->first_ns.compare_exchange_strong(none, now);
    c->last_ns.store(now);
    c->swaps.fetch_add(1);
  }
}
