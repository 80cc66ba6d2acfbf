// Answers of the relay's HTTP server: the response object with the rules for the headers
// it may carry, and the framing of an answer on the wire (status line, `Server`, `Date`,
// `Content-Length` or the chunked coding). A response is built on one thread and consumed
// by one write; it is not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "relay/plainhttp/common.hpp"
#include "relay/plainhttp/stream.hpp"

namespace tovrel_relay::plainhttp {

// The product token of the `Server` header.
inline constexpr std::string_view kServerToken = "tovrel-relay";
// A body of at least this many bytes, or of unknown length, is sent chunked unless the
// client's TE header decides.
inline constexpr std::size_t kChunkedThreshold = 32768;
// The most data bytes in one chunk of an answer.
inline constexpr std::size_t kAnswerChunk = 8192;
// The most bytes of an answer of known length copied in one write: a large download then
// costs fewer sends, each of which also runs the loopback peer's receive.
inline constexpr std::size_t kIdentityPiece = 65536;

enum class TransferEncoding : std::uint8_t { identity, chunked, none };

class Response {
 public:
  // Each header passes through `add_header`, in order.
  Response(StatusCode status, Headers headers, std::unique_ptr<Reader> body, std::optional<std::size_t> data_length);
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept = default;

  // 200, "text/plain; charset=UTF-8".
  static Response from_string(std::string_view text);
  // 200 with the file as body; its length from its metadata, none if that cannot be read.
  static Response from_file(tovrel::files::UniqueFd file);
  static Response new_empty(StatusCode status);

  // "Connection" is kept only as "close"; "Trailer", "Transfer-Encoding" and "Upgrade" are
  // dropped; "Content-Length" sets the data length when it is a plain number; a second
  // "Content-Type" replaces the first in place; any other header is appended.
  void add_header(Header header);

  StatusCode status() const { return status_; }
  void set_status(StatusCode status) { status_ = status; }
  void set_chunked_threshold(std::size_t threshold) { chunked_threshold_ = threshold; }
  const Headers& headers() const { return headers_; }
  std::optional<std::size_t> data_length() const { return data_length_; }

  // Writes the whole answer; consumes the body and headers. `no_body` is set for HEAD and
  // interim answers; `upgrade` names the protocol of an upgrade answer.
  IoResult<void> raw_print(Writer& writer, HttpVersion version, const Headers& request_headers, bool no_body,
                           std::optional<std::string_view> upgrade);

 private:
  StatusCode status_;
  Headers headers_;
  std::unique_ptr<Reader> body_;
  std::optional<std::size_t> data_length_;
  std::optional<std::size_t> chunked_threshold_;
};

// The status line and the header block.
IoResult<void> write_message_header(Writer& writer, HttpVersion version, StatusCode status, const Headers& headers);
TransferEncoding choose_transfer_encoding(StatusCode status, const Headers& request_headers, HttpVersion version,
                                          std::optional<std::size_t> data_length, std::size_t threshold);
// The IMF-fixdate form of a time, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point when);
Header build_date_header();

}  // namespace tovrel_relay::plainhttp
