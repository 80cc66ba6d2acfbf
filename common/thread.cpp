#include "common/thread.hpp"

#include <pthread.h>

namespace tovrel {
namespace {
thread_local std::string current_name;
}

std::string os_thread_name(std::string_view name) {
  if (name.size() <= kOsThreadNameBytes) return std::string(name);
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

NamedThread::NamedThread(std::string name, std::function<void()> body) : name_(std::move(name)) {
  thread_ = std::thread([n = name_, b = std::move(body)] {
    set_thread_name(n);
    b();
  });
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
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
