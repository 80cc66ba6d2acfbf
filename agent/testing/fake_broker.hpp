// A broker stand-in for tests of the agent side, on a real Unix socket in a temporary
// folder. It accepts connections one after another; each reads one request line and then
// does what the test scripted for that connection (answer, hang up, or wait for the client
// to give up). Connections beyond the script are closed at once. The recorded lines may be
// read while the broker runs; the script itself runs on the broker's own thread.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace tovrel::agent::testing {

class FakeBroker {
 public:
  // Gets the connected socket, after the request line has been read.
  using Reply = std::function<void(int fd)>;

  explicit FakeBroker(std::vector<Reply> script) : path_(dir_ / "broker.sock"), script_(std::move(script)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
      throw std::runtime_error("the fake broker cannot listen");
    }
    thread_ = std::thread([this] { serve(); });
  }
  explicit FakeBroker(Reply reply) : FakeBroker(std::vector<Reply>{std::move(reply)}) {}
  ~FakeBroker() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The request lines received so far, with their line feeds.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string line(std::size_t index) const {
    auto all = lines();
    return index < all.size() ? all[index] : std::string();
  }

  // Waits until `count` connections have been answered and closed, for tests whose client
  // may return before the broker has read its line.
  void wait_handled(std::size_t count) const {
    std::unique_lock lock(mutex_);
    handled_changed_.wait(lock, [&] { return handled_ >= count; });
  }

  // Writes `text` as it is; the client may hang up early, so failures are ignored.
  static Reply send(std::string text) {
    return [text = std::move(text)](int fd) {
      std::string_view left = text;
      while (!left.empty()) {
        const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        left.remove_prefix(static_cast<std::size_t>(n));
      }
    };
  }
  // Closes the connection without a word.
  static Reply hang_up() {
    return [](int) {};
  }
  // Answers nothing and waits until the client closes its end.
  static Reply stall() {
    return [](int fd) {
      char c;
      while (::read(fd, &c, 1) > 0) {
      }
    };
  }

 private:
  void serve() {
    for (std::size_t index = 0;; ++index) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string received;
      char c;
      while (::read(fd, &c, 1) == 1) {
        received.push_back(c);
        if (c == '\n') break;
      }
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(received);
      }
      if (index < script_.size()) script_[index](fd);
      ::close(fd);
      {
        std::lock_guard lock(mutex_);
        ++handled_;
      }
      handled_changed_.notify_all();
    }
  }

  tovrel::testing::TempDir dir_;
  std::filesystem::path path_;
  std::vector<Reply> script_;
  int listener_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::size_t handled_ = 0;
  mutable std::condition_variable handled_changed_;
};

// A socket file that nobody listens on: connecting to it is refused.
class DeadSocket {
 public:
  DeadSocket() : path_(dir_ / "broker.sock"), fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("the dead socket cannot be bound");
    }
  }
  ~DeadSocket() { ::close(fd_); }
  DeadSocket(const DeadSocket&) = delete;
  DeadSocket& operator=(const DeadSocket&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  tovrel::testing::TempDir dir_;
  std::filesystem::path path_;
  int fd_;
};

}  // namespace tovrel::agent::testing
