#include "desktop/ui/kit/zeroing_allocator.hpp"

#include <imgui.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/secret.hpp"

namespace tovrel::desktop::ui::kit {
namespace {

// The header keeps the block's size and the returned pointer aligned for any type.
constexpr std::size_t header = alignof(std::max_align_t);

struct Book {
  std::mutex mutex;
  std::unordered_map<void*, std::size_t> live;  // user pointer -> size
  std::vector<std::pair<unsigned char*, std::size_t>> quarantine;
  bool quarantine_on = false;
  std::size_t wiped = 0;
};

Book& book() {
  static Book* b = new Book;  // outlives every toolkit context, also at exit
  return *b;
}

void* zeroing_alloc(std::size_t size, void*) {
  auto* raw = static_cast<unsigned char*>(std::malloc(size + header));
  if (!raw) return nullptr;
  std::memcpy(raw, &size, sizeof size);
  void* user = raw + header;
  std::lock_guard lock(book().mutex);
  book().live.emplace(user, size);
  return user;
}

void zeroing_free(void* ptr, void*) {
  if (!ptr) return;
  Book& b = book();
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

bool contains(const unsigned char* data, std::size_t size, std::string_view needle) {
  if (needle.empty() || size < needle.size()) return false;
  const auto* end = data + size;
  return std::search(data, end, needle.begin(), needle.end(),
                     [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }) != end;
}

}  // namespace

void install_zeroing_allocator() { ImGui::SetAllocatorFunctions(zeroing_alloc, zeroing_free, nullptr); }

AllocatorStats allocator_stats() {
  Book& b = book();
  std::lock_guard lock(b.mutex);
  AllocatorStats s;
  s.live_blocks = b.live.size();
  for (const auto& [p, size] : b.live) s.live_bytes += size;
  s.wiped_blocks = b.wiped;
  return s;
}

void set_allocator_quarantine(bool on) {
  std::lock_guard lock(book().mutex);
  book().quarantine_on = on;
}

bool toolkit_heap_contains(std::string_view needle) {
  Book& b = book();
  std::lock_guard lock(b.mutex);
  for (const auto& [p, size] : b.live) {
    if (contains(static_cast<const unsigned char*>(p), size, needle)) return true;
  }
  return false;
}

bool quarantine_contains(std::string_view needle) {
  Book& b = book();
  std::lock_guard lock(b.mutex);
  for (const auto& [p, size] : b.quarantine) {
    if (contains(p, size, needle)) return true;
  }
  return false;
}

void release_quarantine() {
  Book& b = book();
  std::lock_guard lock(b.mutex);
  for (auto& [p, size] : b.quarantine) std::free(p);
  b.quarantine.clear();
}

}  // namespace tovrel::desktop::ui::kit
