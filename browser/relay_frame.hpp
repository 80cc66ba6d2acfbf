// The native-messaging frames between the browser and tovrel-browser-host: a 4-byte length
// in the processor's byte order, then that many bytes of UTF-8 JSON. Frames from the
// browser hold at most 65,536 bytes; their buffers are wiped when dropped. Functions on a
// caller's file descriptor; thread-safe for distinct descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "browser/wire.hpp"
#include "common/error.hpp"
#include "common/secret.hpp"

namespace tovrel::browser::relay {

inline constexpr std::size_t kMaxFrameBytes = 65536;

// The input ended cleanly, before the first byte of a frame.
struct EndOfInput {};

// The next frame, the end of the input, or a failure: "unexpected_end" when the input ends
// inside a frame, "invalid_data" with "the message is too long" for a length over
// kMaxFrameBytes (the body is not read), "io" for a read error.
[[nodiscard]] Result<std::variant<SecretBytes, EndOfInput>> read_frame(int fd);

// Writes the length and the text; "invalid_data" with "the message is too long" when the
// text does not fit a 32-bit length, "io" when a write fails.
[[nodiscard]] Status write_frame(int fd, std::string_view text);

// The answer as compact JSON, or, should writing fail, the fixed answer "stopped" with
// "The host failed.".
SecretText encode(const wire::Response& response);

}  // namespace tovrel::browser::relay
