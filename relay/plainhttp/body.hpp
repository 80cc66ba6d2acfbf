// Request body readers, stacked around a request's data source: a length-delimited body,
// the chunked transfer coding with strict framing (no trailer fields, bounded size lines),
// a reader that lets its source go at the first end, and one that records that the body
// was read to its end. Not thread-safe (one reader belongs to one thread at a time).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "relay/plainhttp/stream.hpp"

namespace tovrel_relay::plainhttp {

// The longest chunk size line, and the size of the pieces an abandoned body is drained in.
inline constexpr std::size_t kChunkLineLimit = 8192;
inline constexpr std::size_t kDrainPiece = 8192;

// Exactly `length` bytes of the source; released early, it reads and discards the rest so
// that the next request's head can be read.
class EqualReader final : public Reader {
 public:
  EqualReader(std::unique_ptr<Reader> source, std::uint64_t length) : source_(std::move(source)), left_(length) {}
  EqualReader(const EqualReader&) = delete;
  EqualReader& operator=(const EqualReader&) = delete;
  ~EqualReader() override;
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  std::unique_ptr<Reader> source_;
  std::uint64_t left_;
};

// The chunked transfer coding. Released early, it is not drained.
class ChunkedReader final : public Reader {
 public:
  explicit ChunkedReader(std::unique_ptr<Reader> source) : source_(std::move(source)) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  IoResult<void> read_size_line();
  IoResult<void> expect_line_end();

  std::unique_ptr<Reader> source_;
  std::uint64_t chunk_left_ = 0;
  bool in_chunk_ = false;
  bool finished_ = false;
};

// Forwards reads until its inner reader reports the end, then releases it (an unfinished
// length-delimited body drains here, and the source goes back to the connection).
class FusedReader final : public Reader {
 public:
  explicit FusedReader(std::unique_ptr<Reader> inner) : inner_(std::move(inner)) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  std::unique_ptr<Reader> inner_;
};

// Sets `finished` when a read into a non-empty buffer reports the end.
class UntilEnd final : public Reader {
 public:
  UntilEnd(std::unique_ptr<Reader> inner, std::shared_ptr<std::atomic<bool>> finished)
      : inner_(std::move(inner)), finished_(std::move(finished)) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  std::unique_ptr<Reader> inner_;
  std::shared_ptr<std::atomic<bool>> finished_;
};

}  // namespace tovrel_relay::plainhttp
