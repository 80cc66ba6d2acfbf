// Test support: a private copy of the app tree with the built helpers and a stand-in for
// `tovrel`, and a child started through that stand-in on pipes, as the app starts its
// helpers. Only tests include this (it needs the build's paths).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::helpers::testing {

namespace fs = std::filesystem;

// A fresh folder holding Tovrel.app with the programs copied in.
class AppTree {
 public:
  AppTree() {
    char pattern[] = "/tmp/tovrel-app-XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::chmod(root_.c_str(), 0700);
    app_ = root_ / "Tovrel.app";
    fs::create_directories(app_ / "Contents/MacOS");
    install(TOVREL_TEST_PARENT_EXE, "Contents/MacOS/tovrel");
  }
  ~AppTree() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  AppTree(const AppTree&) = delete;
  AppTree& operator=(const AppTree&) = delete;

  // Copies a built program into the tree at `relative` (a path under the app folder).
  fs::path install(const fs::path& built, const std::string& relative) {
    const fs::path target = app_ / relative;
    fs::create_directories(target.parent_path());
    fs::remove(target);
    // A hard link costs no space; the kernel names a program by the path it was started from.
    std::error_code linked;
    fs::create_hard_link(built, target, linked);
    if (linked) {
      fs::copy_file(built, target, fs::copy_options::overwrite_existing);
      fs::permissions(target, fs::perms::owner_all);
    }
    return target;
  }
  // Copies a program of the build's app tree to the same place in this tree.
  fs::path install_built(const std::string& relative) {
    return install(fs::path(TOVREL_BUILD_APP_CONTENTS).parent_path() / relative, relative);
  }

  const fs::path& root() const { return root_; }
  const fs::path& app() const { return app_; }
  fs::path parent() const { return app_ / "Contents/MacOS/tovrel"; }

 private:
  fs::path root_;
  fs::path app_;
};

// A process started with pipes on its standard input and output (and error).
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      std::vector<std::string> env_text = env;
      if (const char* home = std::getenv("HOME"); home && env.empty()) env_text.push_back(std::string("HOME=") + home);
      std::vector<char*> envp;
      for (auto& e : env_text) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    close_input();
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // One line of standard output without its line feed; empty on time-out or end.
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Everything left on standard error (after the child ended).
  std::string read_error() {
    std::string text;
    char chunk[4096];
    for (;;) {
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = ::read(err_, chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }
  // The exit status, or -1 when the child does not end within the limit.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(10'000);
    }
    return -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  std::string buffer_;
};

// The arguments a process runs with now.
inline std::vector<std::string> arguments_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\0', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Waits until `pid` runs with exactly `argv` (after an exec); false after two seconds.
inline bool wait_until_runs(pid_t pid, const std::vector<std::string>& argv) {
  for (int i = 0; i < 200; ++i) {
    if (arguments_of(pid) == argv) return true;
    ::usleep(10'000);
  }
  return false;
}

// The first child of `pid` (the program a stand-in started), once there is one.
inline std::optional<pid_t> first_child(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    if (in >> child) return child;
    ::usleep(10'000);
  }
  return std::nullopt;
}

// The state letter of a process ('Z' once it has ended but is not reaped), or 0 when gone.
inline char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

}  // namespace tovrel::helpers::testing
