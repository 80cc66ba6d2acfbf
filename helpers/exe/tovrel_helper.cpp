// tovrel-helper: started by the app with pipes, answers one JSON line per request line.
#include <unistd.h>

#include "common/harden.hpp"
#include "helpers/helper_shared/serve.hpp"
#include "helpers/tool/commands.hpp"
#include "helpers/tool/lifecycle.hpp"

int main(int argc, char**) {
  using namespace tovrel::helpers;
  if (argc > 1) return refuse_arguments("tovrel-helper");
  tovrel::harden::harden_process_or_exit("tovrel-helper");
  auto store = tovrel::platform::make_session_secret_service();
  auto session = make_logind_watch();
  auto clipboard = make_x11_clipboard();
  // The three services are declared first, so they are destroyed after the commands object that
  // was given them.
  HelperCommands commands(*store, *session, *clipboard);
  LineReader reader(STDIN_FILENO, kMaxRequestBytes);
  return serve_lines(
      reader, STDOUT_FILENO,
      [&](const Request& request) -> HelperResult<Json> {
        // Gets the loop's own reader, since bytes already read from the pipe wait in its buffer
        // and a second LineReader would miss them.
        if (request.cmd() == "owner_lifecycle") run_owner_lifecycle(reader, *session, STDOUT_FILENO);
        return commands.handle(request);
      },
      "Unexpected helper error.");
}
