/*
 * Lowers the core file limit for each caller, then clears the dumpable flag unless the program
 * must stay recognisable. The first failing step ends the sequence, and the exiting variant turns
 * that into a message and status 1.
 */
#include "common/harden.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace tovrel::harden {
Status harden_process(Recognised recognised) {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return fail("io", os_error_text(errno));
  if (recognised == Recognised::by_its_executable) return {};
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return fail("io", os_error_text(errno));
  return {};
}

void harden_process_or_exit(std::string_view program, Recognised recognised) {
  auto ok = harden_process(recognised);
  if (ok) return;
  const std::string line =
      fmt::format("{}: cannot harden the process ({}), so it does not start.\n", program, ok.error().message);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  // _Exit skips atexit handlers and static destructors.
  std::_Exit(1);
}

}  // namespace tovrel::harden
