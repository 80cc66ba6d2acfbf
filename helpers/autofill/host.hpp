// The stand-in for the system around the AutoFill extension: it reads one request shaped
// like the system's entry points as a JSON line, hands it to the provider model, writes
// every screen and the one outcome as JSON lines, and takes the owner's presses from the
// lines that follow. Runs the model of one request; returns when it has finished.
#pragma once

#include <cstdio>
#include <string>

namespace tovrel::helpers::autofill {

// The extension bundle is the folder three levels above the executable's folder.
int run_host(const std::string& executable_path, int in_fd, int out_fd);

}  // namespace tovrel::helpers::autofill
