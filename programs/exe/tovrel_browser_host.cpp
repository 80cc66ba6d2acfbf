/*
 * Hands the arguments to `browser_host_main` and returns its status.
 */
#include "programs/browser_host.hpp"

int main(int argc, char** argv) { return tovrel::browser::relay::browser_host_main(argc, argv); }
