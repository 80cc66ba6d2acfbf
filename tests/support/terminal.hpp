// A program, or a function in a forked child, run as the owner runs it at a terminal: in a
// new session whose controlling terminal is a new pseudo-terminal. Standard input and
// output are the terminal (or standard input comes from a pipe when asked); standard error
// is captured through a pipe. The test reads what the terminal shows and types into it.
// One test thread per object; the child is killed when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::testing {

struct TerminalOptions {
  bool controlling_terminal = true;  // false: a new session without any terminal
  bool stdin_from_pipe = false;      // standard input is a pipe holding `stdin_text`
  std::string stdin_text;
  std::vector<std::pair<std::string, std::string>> env;  // set in the child
};

class PseudoTerminal {
 public:
  static PseudoTerminal start(const std::filesystem::path& program, const std::vector<std::string>& args,
                              TerminalOptions options = {});
  // Runs `body` in the child; its result is the exit status.
  static PseudoTerminal fork(const std::function<int()>& body, TerminalOptions options = {});

  PseudoTerminal(PseudoTerminal&& other) noexcept;
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  ~PseudoTerminal();

  // Reads the terminal until `text` appears after what earlier calls consumed.
  bool expect(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Types the bytes.
  void type(std::string_view bytes);
  // Closes the typing side as Control-D at the start of a line would: sends EOF.
  void end_of_input();
  // Waits for the child and reads what is left; the exit code, or 128 + signal.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Everything the terminal showed so far, and the child's standard error.
  const std::string& screen() const { return screen_; }
  std::string err();

 private:
  PseudoTerminal() = default;
  static PseudoTerminal launch(const std::function<void()>& exec_or_run, const TerminalOptions& options);
  void pump(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int master_ = -1;
  int err_ = -1;
  std::string screen_;
  std::string err_text_;
  std::size_t consumed_ = 0;
  int status_ = -1;
};

}  // namespace tovrel::testing
