// A stand-in for the helper programs in tests: a small shell program placed where the app
// looks for each helper. It records its pid and the request line, then prints the answer
// file set for that call (the answer set for its "cmd", else the Nth call's own file when
// there is one), hangs when told to,
// or stays alive after answering.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "native/native_helper.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::native::testing {

class FakeHelpers {
 public:
  FakeHelpers() {
    const auto macos = dir_.path() / "Tovrel.app/Contents/MacOS";
    std::filesystem::create_directories(macos);
    helpers_ = NativeHelper::for_executable(macos / "tovrel");
    for (const auto& program : {helpers_.helper, helpers_.keychain_helper, helpers_.notifier}) install(program);
  }

  const NativeHelper& helpers() const { return helpers_; }
  NativeHelper& helpers() { return helpers_; }

  // What `program` prints for every call (or only for call `n`, counted from 1).
  static void answer(const std::filesystem::path& program, const std::string& bytes, int n = 0) {
    write(n == 0 ? path(program, ".answer") : path(program, ".answer." + std::to_string(n)), bytes);
  }
  // What `program` prints for every request whose "cmd" is `cmd`; before the other answers.
  static void answer_cmd(const std::filesystem::path& program, const std::string& cmd, const std::string& bytes) {
    write(path(program, ".cmd." + cmd), bytes);
  }
  static void hang(const std::filesystem::path& program) { write(path(program, ".hang"), ""); }
  static void linger(const std::filesystem::path& program) { write(path(program, ".linger"), ""); }
  static std::vector<std::string> requests(const std::filesystem::path& program) { return lines(path(program, ".requests")); }
  static std::vector<pid_t> pids(const std::filesystem::path& program) {
    std::vector<pid_t> out;
    for (const auto& l : lines(path(program, ".pids"))) out.push_back(static_cast<pid_t>(std::stol(l)));
    return out;
  }

 private:
  static std::filesystem::path path(const std::filesystem::path& program, const std::string& suffix) {
    return std::filesystem::path(program.string() + suffix);
  }
  static void write(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::vector<std::string> lines(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  static void install(const std::filesystem::path& program) {
    std::filesystem::create_directories(program.parent_path());
    write(program,
          "#!/bin/sh\n"
          "echo $$ >> \"$0.pids\"\n"
          "IFS= read -r line\n"
          "printf '%s\\n' \"$line\" >> \"$0.requests\"\n"
          "n=$(wc -l < \"$0.requests\" | tr -d ' ')\n"
          "if [ -f \"$0.hang\" ]; then exec sleep 60; fi\n"
          "cmd=$(printf '%s' \"$line\" | sed -n 's/.*\"cmd\":\"\\([a-z_]*\\)\".*/\\1/p')\n"
          "if [ -n \"$cmd\" ] && [ -f \"$0.cmd.$cmd\" ]; then cat \"$0.cmd.$cmd\"; exit 0; fi\n"
          "if [ -f \"$0.answer.$n\" ]; then cat \"$0.answer.$n\"; else cat \"$0.answer\" 2>/dev/null; fi\n"
          "if [ -f \"$0.linger\" ]; then exec sleep 60; fi\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }

  tovrel::testing::TempDir dir_;
  NativeHelper helpers_;
};

// Whether the process still exists (a reaped child does not).
bool alive(pid_t pid);

}  // namespace tovrel::native::testing
