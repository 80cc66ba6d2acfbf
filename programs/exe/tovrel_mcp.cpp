/*
 * Runs `mcp_main`, which hardens the process before reading arguments.
 */
#include "programs/mcp_stdio.hpp"

int main(int argc, char** argv) { return tovrel::agent::mcp::mcp_main(argc, argv); }
