// libFuzzer flags: -max_len=140000
// The MCP stream reader on whatever an agent host might write: lines stay within the limit,
// the reader never reads past it, and the stream ends by a defined status.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "programs/mcp_line_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("mcp-stream", 0);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  ::lseek(fd, 0, SEEK_SET);
  tovrel::agent::mcp::McpLineReader reader(fd);
  for (std::size_t lines = 0; lines <= size + 1; ++lines) {
    const auto read = reader.next();
    if (read.status != tovrel::agent::mcp::McpLineReader::Status::Line) break;
    if (read.line.size() >= tovrel::agent::mcp::kMaxMcpLine + 1) std::abort();
  }
  ::close(fd);
  return 0;
}
