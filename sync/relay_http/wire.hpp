// The HTTP/1.1 wire of the relay client: the request head written in one exact-size buffer,
// the request written to a connection, and the answer read by the shared answer reader
// (common/http_answer) with this client's hard limits: a head of at most 16 KiB, bodies
// framed by length, chunks or the end of the stream, and a whole body of at most 2 MiB.
// Every buffer that holds a bearer token, a body or answer bytes is wiped before its memory
// is released.
//
// Everything runs on the caller's thread and blocks it; each read and write step has its
// own time limit of at most 60 s. Another thread may cut the connection through the
// request's `Cancel`; the blocked step then fails.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_answer.hpp"
#include "common/secret.hpp"
#include "common/unique_fd.hpp"
#include "sync/relay_http/transport.hpp"

namespace tovrel::sync::relay_http {

inline constexpr std::size_t kMaxAnswerHead = 16'384;
inline constexpr std::size_t kReadStep = 8'192;
inline constexpr std::size_t kAnswerBufferCapacity = 65'536;
inline constexpr std::size_t kFileChunk = 65'536;
inline constexpr std::size_t kMaxChunkLine = 1'024;
// The trailer section after the last chunk, all its lines together.
inline constexpr std::size_t kMaxTrailer = 16'384;

// How this client reads its answers. A download streams a body of any size through the
// reader, so only a body read whole has a limit (kMaxAnswerBody); no other limit here says
// TooLarge.
inline constexpr http::AnswerRules kAnswerRules{
    .read_step = kReadStep,
    .buffer_capacity = kAnswerBufferCapacity,
    .max_answer = std::nullopt,
    .max_head = kMaxAnswerHead,
    .min_status = 100,
    .max_status = 599,
    .skip_interim = true,
    .bodiless_204_304 = true,
    .every_framing_header = false,
    .max_content_length = std::numeric_limits<std::uint64_t>::max(),
    .max_chunk_line = kMaxChunkLine,
    .max_chunk = std::nullopt,
    .max_trailer = kMaxTrailer,
    .until_close_needs_clean_end = true,
    .max_body = kMaxAnswerBody,
};

// The complete head, or Invalid for a bad path, token or header value. `close` asks the
// relay to close the connection after its answer.
HttpResult<SecretBytes> request_head(std::string_view origin, const Request& request, bool close);

// Interrupted when the head cannot be written or the body file cannot be read; otherwise
// whether the body and the flush went out too.
HttpResult<bool> write_request(Conn& conn, const SecretBytes& head, const Request& request, const files::UniqueFd* file);

// The reader's buffer over a borrowed connection, and the body read through it.
using Source = http::AnswerSource;
using BodyReader = http::BodyReader;

struct AnswerHead {
  std::uint16_t status = 0;
  std::vector<Header> headers;
  Source source;  // at the first body byte
  bool keep_alive = false;
};

// Invalid when the head breaks the rules or its limit, Interrupted when the connection fails
// or the head deadline passes first.
HttpResult<AnswerHead> read_head(Conn& conn, SecretBytes received, Clock::time_point head_deadline,
                                 std::optional<Clock::time_point> deadline);

using http::BodyFraming;
using http::ChunkedFraming;
using http::LengthFraming;
using http::UntilCloseFraming;

HttpResult<BodyFraming> body_kind(std::uint16_t status, const std::vector<Header>& headers);

// The whole body: Interrupted on any read failure, Invalid past 2 MiB.
HttpResult<SecretBytes> read_limited(BodyReader& reader);

// A "Connection" header asks to close.
bool asks_close(const std::vector<Header>& headers);
// Only a GET or HEAD without a body is sent a second time.
bool repeatable(const Request& request);

}  // namespace tovrel::sync::relay_http
