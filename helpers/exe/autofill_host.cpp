// TovrelAutoFill: the stand-in for the system around the AutoFill extension.
#include <unistd.h>

#include "common/harden.hpp"
#include "helpers/autofill/host.hpp"
#include "helpers/process_identity.hpp"

int main() {
  tovrel::harden::harden_process_or_exit("TovrelAutoFill", tovrel::harden::Recognised::by_its_executable);
  const auto own = tovrel::helpers::process_executable(::getpid());
  return tovrel::helpers::autofill::run_host(own.path, STDIN_FILENO, STDOUT_FILENO);
}
