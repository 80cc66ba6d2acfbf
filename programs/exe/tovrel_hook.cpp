/*
 * Runs `hook_main`, which does its own hardening, and returns its status.
 */
#include "programs/hook_program.hpp"

int main(int argc, char** argv) { return tovrel::agent::hook::hook_main(argc, argv); }
