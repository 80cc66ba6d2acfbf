// The request loop shared by tovrel-helper and TovrelNotify: one line in, the parent check,
// the parse, the handler, one answer line out, until standard input ends. Blank lines get
// no answer. Runs on the calling (main) thread.
#pragma once

#include <functional>
#include <string_view>

#include "helpers/helper_shared/protocol.hpp"

namespace tovrel::helpers {

using Handler = std::function<HelperResult<Json>(const Request&)>;

// Gives the exit status: 0 at the end of input.
int serve_lines(LineReader& reader, int out_fd, const Handler& handle, std::string_view unexpected_message);

// The usage sentence and status 2 when a helper is given arguments.
int refuse_arguments(std::string_view program);

}  // namespace tovrel::helpers
