/*
 * Passes the arguments to `tovrel_app::main` and returns its exit status.
 */
#include "app/modes.hpp"

int main(int argc, char** argv) { return tovrel_app::main(argc, argv); }
