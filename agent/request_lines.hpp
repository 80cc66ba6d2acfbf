// Reading the request lines of one broker connection: each at most 65,536 bytes with its
// line feed, into one fixed buffer that is wiped before each line, since lines carry the
// agent's token and possibly secret values. Lines sent back to back are read one by one.
// One reader per connection; not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "common/secret.hpp"

namespace tovrel::agent::wire {

class RequestLineReader {
 public:
  enum class Status {
    Line,                 // `line` holds the next request line, without its line feed
    CleanEnd,             // the peer ended between lines
    TooLongOrIncomplete,  // the limit was reached without a line feed, or the peer ended inside a line
    Failed,               // a read error, the socket's read time limit included (`error` is errno)
  };
  struct Read {
    Status status = Status::Failed;
    std::string_view line;  // valid until the next call or the reader's end
    int error = 0;
  };

  // Reads from `fd`, which stays the caller's; its read time limit is the caller's too.
  explicit RequestLineReader(int fd);
  RequestLineReader(const RequestLineReader&) = delete;
  RequestLineReader& operator=(const RequestLineReader&) = delete;

  // With a deadline, the whole line must have come before it; its passing is `Failed` with
  // ETIMEDOUT.
  Read next(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // Wipes the line last returned, once it has been parsed.
  void wipe_line();

 private:
  int fd_;
  SecretBytes buffer_;
  std::size_t filled_ = 0;    // bytes held, the returned line included
  std::size_t consumed_ = 0;  // bytes of the returned line and its line feed
};

}  // namespace tovrel::agent::wire
