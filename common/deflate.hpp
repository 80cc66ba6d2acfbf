// Raw DEFLATE (RFC 1951: no zlib or gzip wrapper) over zlib. Output lives in wiped
// buffers, and zlib's own working memory is wiped before it is freed, because the data
// compressed here is secret. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/secret.hpp"

namespace tovrel::deflate {

// The data compressed at `level` (0 to 9); none when the encoder fails.
std::optional<SecretBytes> raw_deflate(std::span<const std::uint8_t> data, int level);

// The decoded data when the stream is well formed, ends inside `data` and yields exactly
// `size` bytes; none otherwise. At most `size` + 1 bytes are ever produced.
std::optional<SecretBytes> raw_inflate_exact(std::span<const std::uint8_t> data, std::size_t size);

}  // namespace tovrel::deflate
