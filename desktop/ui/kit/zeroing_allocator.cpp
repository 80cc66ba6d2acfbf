#include "desktop/ui/kit/zeroing_allocator.hpp"

#include <imgui.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/secret.hpp"

namespace tovrel::desktop::ui::kit {
namespace {

// The header keeps the block's size and the returned pointer aligned for any type.
constexpr std::size_t header = alignof(std::max_align_t);

void* zeroing_alloc(std::size_t size, void*) {
  auto* raw = static_cast<unsigned char*>(std::malloc(size + header));
  if (!raw) return nullptr;
  std::memcpy(raw, &size, sizeof size);
  void* user = raw + header;
  std::lock_guard lock(zeroing_book().mutex);
  zeroing_book().live.emplace(user, size);
  return user;
}

void zeroing_free(void* ptr, void*) {
  if (!ptr) return;
  ZeroingBook& b = zeroing_book();
  std::unique_lock lock(b.mutex);
  if (!b.live.contains(ptr)) {
    // A block the toolkit took before this allocator was installed: its own heap's.
    lock.unlock();
    std::free(ptr);
    return;
  }
  b.live.erase(ptr);
  auto* raw = static_cast<unsigned char*>(ptr) - header;
  std::size_t size = 0;
  std::memcpy(&size, raw, sizeof size);
  wipe(raw, size + header);
  ++b.wiped;
  if (b.quarantine_on) {
    b.quarantine.emplace_back(raw, size + header);
    return;
  }
  lock.unlock();
  std::free(raw);
}

}  // namespace

ZeroingBook& zeroing_book() {
  static ZeroingBook* b = new ZeroingBook;  // outlives every toolkit context, also at exit
  return *b;
}

void install_zeroing_allocator() { ImGui::SetAllocatorFunctions(zeroing_alloc, zeroing_free, nullptr); }

}  // namespace tovrel::desktop::ui::kit
