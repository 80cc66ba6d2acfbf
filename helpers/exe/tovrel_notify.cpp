// TovrelNotify: the app's notifier, started by the app with pipes; one answer per line.
// Clicks arrive on the session bus while it runs and are left in the activation folder.
#include <poll.h>
#include <unistd.h>

#include "common/harden.hpp"
#include "helpers/helper_shared/parent_check.hpp"
#include "helpers/helper_shared/serve.hpp"
#include "helpers/notify/notifier.hpp"

int main(int argc, char**) {
  using namespace tovrel::helpers;
  // Started by the system rather than the app: here the clicks reach the running notifier.
  if (::getppid() == 1) return 0;
  if (argc > 1) return refuse_arguments("TovrelNotify");
  tovrel::harden::harden_process_or_exit("TovrelNotify");
  auto service = notify::make_freedesktop_service();
  notify::Notifier notifier(*service);
  LineReader reader(STDIN_FILENO, kMaxRequestBytes);
  for (;;) {
    if (!reader.has_line()) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {service->event_fd(), POLLIN, 0}};
      if (::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1) < 0) continue;
      notifier.deliver_clicks();
      if (fds[0].revents == 0) continue;
    }
    auto line = reader.next();
    if (!line) return 0;
    if (!line->too_long && is_blank_line(line->text)) continue;
    std::string answer;
    try {
      HelperResult<Json> result = [&]() -> HelperResult<Json> {
        if (auto checked = require_tovrel_parent(); !checked) return std::unexpected(checked.error());
        if (line->too_long)
          return refuse(ErrorCode::invalid_request,
                        "The request is larger than " + std::to_string(kMaxRequestBytes) + " bytes.");
        auto request = Request::parse(line->text);
        if (!request) return std::unexpected(request.error());
        return notifier.handle(*request);
      }();
      answer = result ? answer_line(std::move(*result)) : error_line(result.error());
    } catch (const std::exception&) {
      answer = error_line({ErrorCode::internal_error, "Unexpected notifier error."});
    }
    if (!write_fd_all(STDOUT_FILENO, answer)) return 1;
  }
}
