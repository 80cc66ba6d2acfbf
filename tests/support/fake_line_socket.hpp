// A stand-in for one of the app's line sockets (the browser socket above all), on a real
// Unix socket in a temporary folder: each connection brings one request line, which is
// recorded, and gets the answer the test chose (a line, a hang-up, or silence until the
// client goes away). Header only; the answers run on the socket's own thread.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace tovrel::testing {

class FakeLineSocket {
 public:
  // Gets the request line (without its line feed) and the connection.
  using Answer = std::function<void(const std::string& line, int fd)>;

  explicit FakeLineSocket(Answer answer) : path_(dir_ / "app.sock"), answer_(std::move(answer)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
      throw std::runtime_error("the fake socket cannot listen");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeLineSocket() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  FakeLineSocket(const FakeLineSocket&) = delete;
  FakeLineSocket& operator=(const FakeLineSocket&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits until `count` lines have come.
  bool wait_lines(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
  }

  static Answer reply(std::string line) {
    return [line = std::move(line)](const std::string&, int fd) {
      const std::string text = line + "\n";
      (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    };
  }
  static Answer silence() {
    return [](const std::string&, int fd) {
      char c;
      while (::read(fd, &c, 1) > 0) {
      }
    };
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string line;
      char c;
      while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
      }
      changed_.notify_all();
      answer_(line, fd);
      ::close(fd);
    }
  }

  TempDir dir_;
  std::filesystem::path path_;
  Answer answer_;
  int listener_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace tovrel::testing
