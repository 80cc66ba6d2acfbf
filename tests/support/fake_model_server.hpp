// The fake model server for tests of the model server manager: a Python program that
// speaks the model server's HTTP API on loopback (see fake_model_server.py), and a start
// script that runs it as the app's start script would run the real one.
#pragma once

#include <filesystem>

namespace tovrel::testing {

// The Python program in the source tree.
std::filesystem::path fake_model_server_program();
// Writes "tools/basemodel/start.sh" under `root` that runs the fake server; gives its path.
std::filesystem::path write_fake_start_script(const std::filesystem::path& root);

}  // namespace tovrel::testing
