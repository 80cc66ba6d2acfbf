// The built `tovrel relay` as a test's child process: the hosted account service on a data
// directory of the test's own, its settings file naming a loopback port as both its listener
// and its public URL (`http://127.0.0.1:PORT`, which the account client takes on loopback).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tests/support/process.hpp"

namespace tovrel::testing {

// The running `tovrel relay`; killed and reaped when dropped.
class HostedService {
 public:
  // Writes the settings file of a service on 127.0.0.1:`port` with room for a test's accounts.
  static void write_settings(const std::filesystem::path& data_dir, std::uint16_t port) {
    std::filesystem::create_directories(data_dir);
    std::ofstream(data_dir / "relay.json") << R"({"public_url": "http://127.0.0.1:)" << port
                                           << R"(", "listen": "127.0.0.1:)" << port
                                           << R"(", "accounts_per_day": 100, "accounts_max": 200})";
  }

  explicit HostedService(const std::filesystem::path& data_dir) : data_dir_(data_dir) {
    child_ = spawn_piped(TOVREL_EXE, {"relay", "--data-dir", data_dir.string()}, environ);
    ::close(child_.in);
    ::close(child_.out);
  }
  HostedService(const HostedService&) = delete;
  HostedService& operator=(const HostedService&) = delete;
  ~HostedService() {
    if (child_.pid > 0) (void)signal_and_wait(SIGKILL);
    ::close(child_.err);
  }

  // Waits for the state file that the service writes once it serves (one that a killed run
  // left names another process).
  bool started() {
    const std::string mine = "\"pid\": " + std::to_string(child_.pid) + ",";
    for (int i = 0; i < 1200; ++i) {
      std::ifstream file(data_dir_ / "state.json");
      const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      if (text.find(mine) != std::string::npos) return true;
      int status = 0;
      if (::waitpid(child_.pid, &status, WNOHANG) == child_.pid) {
        child_.pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Sends the signal and gives the exit status (128 + signal when it killed it), with the
  // service's standard error kept in `errors()`.
  int signal_and_wait(int signal) {
    ::kill(child_.pid, signal);
    return reap(child_, errors_);
  }
  const std::string& errors() const { return errors_; }

 private:
  std::filesystem::path data_dir_;
  PipedChild child_;
  std::string errors_;
};

}  // namespace tovrel::testing
