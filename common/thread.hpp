// Named threads. The system names its threads ("tovrel-broker", "tovrel-sync", ...);
// the full name is kept for diagnostics, the OS name is its first 15 bytes (Linux's limit).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tovrel {

inline constexpr std::size_t kOsThreadNameBytes = 15;

// Names the calling thread: records the full name and sets the OS name.
void set_thread_name(std::string_view name);
// The full name given to the calling thread, or "" when it was never named.
const std::string& thread_name();
// The OS form of a name: the first 15 bytes, cut back to a UTF-8 character boundary.
std::string os_thread_name(std::string_view name);

// Frames grow several times over under the sanitizers: a small stack keeps its margin there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kStackFactor = 8;
#else
inline constexpr std::size_t kStackFactor = 1;
#endif

// Starts `body` on a thread named `name` with `stack` bytes of stack (times kStackFactor), for
// threads that many run at once and need little. A detached thread ends with its body; a
// joinable one is joined with pthread_join on the handle. None when the system cannot start
// it; the body is then dropped on the calling thread.
std::optional<pthread_t> start_sized_thread(std::string name, std::size_t stack, std::move_only_function<void()> body,
                                            bool detached);

// A joinable thread that names itself before running `body` and is joined when dropped,
// so a thread never outlives the object that owns it.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(std::string name, std::function<void()> body);
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();

  bool joinable() const { return thread_.joinable(); }
  void join();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::thread thread_;
};

}  // namespace tovrel
