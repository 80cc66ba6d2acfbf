/*
 * Gives threads a readable name and starts them, either as a NamedThread that is joined when
 * dropped or as a raw pthread with a chosen stack size. Both ways call set_thread_name on the new
 * thread before the body runs, so the thread-local full name and the shortened OS name are set by
 * then.
 */
#include "common/thread.hpp"

#include <memory>

#include <pthread.h>

namespace tovrel {
namespace {
thread_local std::string current_name;
}

std::string os_thread_name(std::string_view name) {
  if (name.size() <= kOsThreadNameBytes) return std::string(name);
  // With a 16-byte name whose last two bytes form one character, name[15] is a continuation byte,
  // so the cut moves to 14 and the whole character is dropped.
  std::size_t cut = kOsThreadNameBytes;
  // Step back over UTF-8 continuation bytes so the OS name stays valid text.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_thread_name(std::string_view name) {
  current_name = std::string(name);
  const std::string os = os_thread_name(name);
  pthread_setname_np(pthread_self(), os.c_str());
}

const std::string& thread_name() { return current_name; }

namespace {

struct SizedStart {
  std::string name;
  std::move_only_function<void()> body;
};

void* run_sized(void* raw) {
  const std::unique_ptr<SizedStart> start(static_cast<SizedStart*>(raw));
  set_thread_name(start->name);
  start->body();
  return nullptr;
}

}  // namespace

std::optional<pthread_t> start_sized_thread(std::string name, std::size_t stack, std::move_only_function<void()> body,
                                            bool detached) {
  auto start = std::make_unique<SizedStart>(SizedStart{std::move(name), std::move(body)});
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::nullopt;
  const bool set = pthread_attr_setstacksize(&attr, stack * kStackFactor) == 0 &&
                   pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE) == 0;
  pthread_t thread{};
  // The new thread may wrap the raw pointer before this call even returns. Ownership here is given
  // up only on success, so a failed start still frees the name and body.
  const bool started = set && pthread_create(&thread, &attr, run_sized, start.get()) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return std::nullopt;
  (void)start.release();  // the thread owns it now
  return thread;
}

NamedThread::NamedThread(std::string name, std::function<void()> body) : name_(std::move(name)) {
  thread_ = std::thread([n = name_, b = std::move(body)] {
    set_thread_name(n);
    b();
  });
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a std::thread that is still joinable ends the program, so the old thread is
    // joined first.
    join();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

NamedThread::~NamedThread() { join(); }

void NamedThread::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace tovrel
