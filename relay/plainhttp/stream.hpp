// Byte streams of the relay's HTTP server: the reader and writer interfaces that bodies,
// answers and upgraded connections pass through, in-memory and file bodies, and the two
// halves of an accepted connection with their buffers. Every read of a connection half asks
// the connection's `Deadline` first. Not thread-safe per object; the halves of one
// connection may be used from different threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/socket.hpp"
#include "common/unique_fd.hpp"
#include "relay/plainhttp/deadline.hpp"

namespace tovrel_relay::plainhttp {

using tovrel::io::IoError;
using tovrel::io::IoKind;
using tovrel::io::IoResult;

class Reader {
 public:
  virtual ~Reader() = default;
  // One read of at most `out.size()` bytes; 0 is the end (also for an empty `out`).
  virtual IoResult<std::size_t> read(std::span<std::uint8_t> out) = 0;

  // Fills `out` completely; an end before that is unexpected end of stream.
  IoResult<void> read_exact(std::span<std::uint8_t> out);
  // Appends everything up to the end to `out`.
  IoResult<void> read_to_end(std::vector<std::uint8_t>& out);
  IoResult<void> read_to_string(std::string& out);
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult<void> write_all(std::span<const std::uint8_t> data) = 0;
  virtual IoResult<void> flush() = 0;

  IoResult<void> write_str(std::string_view text) {
    return write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
};

// A reader that is always at its end.
class EmptyReader final : public Reader {
 public:
  IoResult<std::size_t> read(std::span<std::uint8_t>) override { return 0; }
};

// Bytes in memory with a read position.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  explicit MemoryReader(std::string_view text) : bytes_(text.begin(), text.end()) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// An open file, read from its current position.
class FileReader final : public Reader {
 public:
  explicit FileReader(tovrel::files::UniqueFd fd) : fd_(std::move(fd)) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  tovrel::files::UniqueFd fd_;
};

// One direction of an accepted connection, with its own handle of the socket. Dropping the
// read half shuts reading down, dropping the write half shuts writing down.
class ReadHalf final : public Reader {
 public:
  ReadHalf(tovrel::io::Socket socket, std::shared_ptr<Deadline> deadline)
      : socket_(std::move(socket)), deadline_(std::move(deadline)) {}
  ReadHalf(const ReadHalf&) = delete;
  ReadHalf& operator=(const ReadHalf&) = delete;
  ~ReadHalf() override;
  // A read whose allowance runs out fails with would-block.
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  tovrel::io::Socket socket_;
  std::shared_ptr<Deadline> deadline_;
};

class WriteHalf final : public Writer {
 public:
  WriteHalf(tovrel::io::Socket socket, std::shared_ptr<Deadline> deadline)
      : socket_(std::move(socket)), deadline_(std::move(deadline)) {}
  WriteHalf(const WriteHalf&) = delete;
  WriteHalf& operator=(const WriteHalf&) = delete;
  ~WriteHalf() override;
  IoResult<void> write_all(std::span<const std::uint8_t> data) override { return socket_.write_all(data); }
  IoResult<void> flush() override { return {}; }

 private:
  tovrel::io::Socket socket_;
  std::shared_ptr<Deadline> deadline_;
};

// A connection's input buffer.
inline constexpr std::size_t kInputBuffer = 1024;
// A connection's output buffer.
inline constexpr std::size_t kOutputBuffer = 1024;

class BufferedInput final : public Reader {
 public:
  explicit BufferedInput(std::unique_ptr<Reader> inner) : inner_(std::move(inner)) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;
  // One read of the inner stream into the empty buffer; 0 is the end.
  IoResult<std::size_t> fill();
  std::size_t buffered() const { return end_ - start_; }

 private:
  std::unique_ptr<Reader> inner_;
  std::array<std::uint8_t, kInputBuffer> buffer_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

class BufferedOutput final : public Writer {
 public:
  explicit BufferedOutput(std::unique_ptr<Writer> inner) : inner_(std::move(inner)) {}
  IoResult<void> write_all(std::span<const std::uint8_t> data) override;
  IoResult<void> flush() override;

 private:
  std::unique_ptr<Writer> inner_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace tovrel_relay::plainhttp
