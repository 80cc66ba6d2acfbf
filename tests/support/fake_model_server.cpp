/*
 * Finds the Python server in the source tree and writes a bash launcher for it under a caller's
 * folder.
 */
#include "tests/support/fake_model_server.hpp"

#include <sys/stat.h>

#include <fstream>

namespace tovrel::testing {

std::filesystem::path fake_model_server_program() {
  return std::filesystem::path(TOVREL_TEST_SUPPORT_DIR) / "fake_model_server.py";
}

std::filesystem::path write_fake_start_script(const std::filesystem::path& root) {
  const auto dir = root / "tools" / "basemodel";
  std::filesystem::create_directories(dir);
  const auto script = dir / "start.sh";
  // The unnamed stream closes at the end of this statement, so the text is written out before the
  // mode changes. `exec` lets Python take over the shell's process id, so a signal to the started
  // process reaches the server.
  std::ofstream(script) << "#!/bin/bash\nexec /usr/bin/python3 -u " << fake_model_server_program().string() << "\n";
  ::chmod(script.c_str(), 0700);
  return script;
}

}  // namespace tovrel::testing
