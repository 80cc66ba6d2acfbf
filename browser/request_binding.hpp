// The binding of one browser request to one connection of the browser host: the request's
// nonce and the host process's connection id. An owner-approved bypass is tied to it.
// Plain values; thread-safe to copy and compare.
#pragma once

#include <string>
#include <string_view>

namespace tovrel::browser::bypass {

struct RequestBinding {
  std::string bypass_nonce;     // a request id: 36 characters, lower-case hex with four "-"
  std::string host_connection;  // the host's process id, "-", nanoseconds since the epoch

  // Whether both texts are well formed (see the field comments; 1 to 100 digits or "-").
  bool valid() const;
  friend bool operator==(const RequestBinding&, const RequestBinding&) = default;
};

// A request id as the extension and the host write them: 36 characters, "-" at positions
// 9, 14, 19 and 24 (counted from 1), lower-case hexadecimal digits elsewhere.
bool is_request_id(std::string_view text);

}  // namespace tovrel::browser::bypass
