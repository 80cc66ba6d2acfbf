/*
 * Hands the arguments to `sandbox_main` and returns its status.
 */
#include "programs/sandbox_launcher.hpp"

int main(int argc, char** argv) { return tovrel::sandbox::sandbox_main(argc, argv); }
