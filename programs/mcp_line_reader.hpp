// Reading the MCP stream that the agent host writes on our standard input: one JSON-RPC
// message per line, each at most 65,536 bytes with its line feed, never more than 65,537
// bytes read for one line. The lines may carry secret values (a credential to save), so
// the one fixed buffer is wiped as each line is let go. One reader per stream; not
// thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/secret.hpp"

namespace tovrel::agent::mcp {

// The longest line, its line feed included.
inline constexpr std::size_t kMaxMcpLine = 65536;

class McpLineReader {
 public:
  enum class Status {
    Line,      // `line` holds the next line, without its line feed
    End,       // the input ended between lines
    TooLarge,  // the line is longer than kMaxMcpLine
    NotUtf8,   // the line is not valid UTF-8
    Failed,    // a read error (`error` is errno)
  };
  struct Read {
    Status status = Status::Failed;
    std::string_view line;  // valid until the next call
    int error = 0;
  };

  // Reads from `fd`, which stays the caller's.
  explicit McpLineReader(int fd);
  McpLineReader(const McpLineReader&) = delete;
  McpLineReader& operator=(const McpLineReader&) = delete;

  Read next();

 private:
  // Wipes the line last returned and moves what follows it to the front.
  void drop_returned();
  Read line_of(std::size_t length, std::size_t consumed);

  int fd_;
  SecretBytes buffer_;
  std::size_t filled_ = 0;
  std::size_t consumed_ = 0;
};

}  // namespace tovrel::agent::mcp
