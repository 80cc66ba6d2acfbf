/*
 * Hardens the process, or exits, before the guard runs.
 */
#include "common/harden.hpp"
#include "programs/browser_guard.hpp"

int main(int argc, char** argv) {
  tovrel::harden::harden_process_or_exit("tovrel-browser-guard");
  return tovrel::browser::guard::run_guard(argc, argv);
}
