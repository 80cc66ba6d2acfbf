// tovrel-credential-bridge: the socket between the AutoFill extension and the app.
#include "common/harden.hpp"
#include "helpers/bridge/server.hpp"

int main(int argc, char**) {
  if (argc > 1) return tovrel::helpers::bridge::bridge_main(argc);
  tovrel::harden::harden_process_or_exit("tovrel-credential-bridge", tovrel::harden::Recognised::by_its_executable);
  return tovrel::helpers::bridge::bridge_main(argc);
}
