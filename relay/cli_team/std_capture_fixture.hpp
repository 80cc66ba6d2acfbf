// Tests only: stdout and stderr of this process caught in files for the duration of a scope,
// so that what the team command line prints can be compared byte for byte.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

namespace tovrel_relay::cli::testing {

class StdCapture {
 public:
  StdCapture() : out_(catch_fd(STDOUT_FILENO)), err_(catch_fd(STDERR_FILENO)) {}
  ~StdCapture() { release(); }
  StdCapture(const StdCapture&) = delete;
  StdCapture& operator=(const StdCapture&) = delete;

  // Ends the capture and gives what was written.
  std::string out() {
    release();
    return out_.text;
  }
  std::string err() {
    release();
    return err_.text;
  }

 private:
  struct Caught {
    int fd = -1;
    int saved = -1;
    FILE* file = nullptr;
    std::string text;
  };
  static Caught catch_fd(int fd) {
    Caught c{fd, ::dup(fd), ::tmpfile(), {}};
    ::dup2(::fileno(c.file), fd);
    return c;
  }
  static void finish(Caught& c) {
    if (c.saved < 0) return;
    ::dup2(c.saved, c.fd);
    ::close(c.saved);
    c.saved = -1;
    ::rewind(c.file);
    char buffer[4096];
    for (std::size_t n; (n = ::fread(buffer, 1, sizeof buffer, c.file)) > 0;) c.text.append(buffer, n);
    ::fclose(c.file);
  }
  void release() {
    finish(out_);
    finish(err_);
  }
  Caught out_;
  Caught err_;
};

}  // namespace tovrel_relay::cli::testing
