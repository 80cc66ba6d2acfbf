#include "helpers/helper_shared/serve.hpp"

#include <unistd.h>

#include <exception>

#include "helpers/helper_shared/parent_check.hpp"

namespace tovrel::helpers {

int serve_lines(LineReader& reader, int out_fd, const Handler& handle, std::string_view unexpected_message) {
  while (auto line = reader.next()) {
    if (!line->too_long && is_blank_line(line->text)) continue;
    std::string answer;
    try {
      // The parent is checked before the line is even parsed: a changed parent learns nothing.
      HelperResult<Json> result = [&]() -> HelperResult<Json> {
        // The parent is checked before the line is even parsed: a changed parent learns nothing.
        if (auto checked = require_tovrel_parent(); !checked) return std::unexpected(checked.error());
        if (line->too_long)
          return refuse(ErrorCode::invalid_request,
                        "The request is larger than " + std::to_string(kMaxRequestBytes) + " bytes.");
        auto request = Request::parse(line->text);
        if (!request) return std::unexpected(request.error());
        return handle(*request);
      }();
      answer = result ? answer_line(std::move(*result)) : error_line(result.error());
    } catch (const std::exception&) {
      answer = error_line({ErrorCode::internal_error, std::string(unexpected_message)});
    }
    if (!write_fd_all(out_fd, answer)) return 1;
  }
  return 0;
}

int refuse_arguments(std::string_view program) {
  const std::string text = std::string(program) + " takes no arguments. It reads JSON lines on stdin.\n";
  (void)write_fd_all(STDERR_FILENO, text);  // nothing else can be told
  return 2;
}

}  // namespace tovrel::helpers
